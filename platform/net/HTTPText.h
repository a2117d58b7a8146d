#pragma once

// Shared between the net sources only; not part of the library's interface. HTTP names and
// values are ASCII-case-insensitive and padded with ASCII white space, whatever the locale.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Date.h"

namespace platform::net_internal {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLowercase(std::string s) {
  for (char& c : s) c = asciiLower(c);
  return s;
}

// Without leading and trailing spaces, tabs, CRs and LFs.
inline std::string_view trimmedHTTPSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}
inline std::string trimHTTPSpace(std::string_view s) { return std::string(trimmedHTTPSpace(s)); }

// An HTTP date in any of its three forms (and the looser forms cookies use); nullopt when the
// text holds no date.
std::optional<Date> parseHTTPDate(const std::string& text);

}  // namespace platform::net_internal
