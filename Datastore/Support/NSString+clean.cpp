/*
 * Trims by moving two indices inward over spaces and tabs; for an all-blank string they meet and
 * the result is empty.
 */
#include "Datastore/Support/NSString+clean.h"

namespace datastore {

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

}  // namespace datastore
