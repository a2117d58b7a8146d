/*
 * Rewrites each diagnostic line so that the query after any "user_info" or "pay_slip" resource
 * becomes the network layer's mask marker, then hands the result to NetLog.
 */
#include "app/startup/AppLog.h"

#include <array>

#include "network/http/NetLog.h"

namespace {

constexpr std::array<std::string_view, 2> kCredentialResources = {"user_info", "pay_slip"};

bool endsQuery(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\'' || c == '>' || c == ','; }

}  // namespace

std::string AppMaskCredentialQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool masked = false;
    for (std::string_view resource : kCredentialResources) {
      if (text.compare(i, resource.size(), resource) != 0) continue;
      // The resource name, an optional trailing slash, then the query.
      std::size_t j = i + resource.size();
      if (j < text.size() && text[j] == '/') ++j;
      // A query counts only when "?" comes right after the name or its single slash, so
      // "user_info/7?pw=x" or a bare "user_info" is copied through unchanged.
      if (j >= text.size() || text[j] != '?') continue;
      out.append(text.substr(i, j + 1 - i));
      out += kNetMaskedValue;
      std::size_t end = j + 1;
      while (end < text.size() && !endsQuery(text[end])) ++end;
      i = end;
      masked = true;
      break;
    }
    if (!masked) out += text[i++];
  }
  return out;
}

void AppLog(const std::string& line) { NetLog(AppMaskCredentialQueries(line)); }
