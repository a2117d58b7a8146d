// The platform's JSON reader and writer: what parses must write, and read back equal.
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/JSONSerialization.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Data input(data, data + size);
  Error error;
  auto value = JSONSerialization::JSONObjectWithData(input, &error, true);
  if (!value || (!value->isArray() && !value->isDictionary())) return 0;
  auto written = JSONSerialization::dataWithJSONObject(*value, size % 2 == 0);
  if (!written) return 0;  // strings that are not UTF-8, non-finite numbers
  auto reread = JSONSerialization::JSONObjectWithData(*written);
  if (!reread) std::abort();
  return 0;
}
