#pragma once

// Shared between the foundation sources only; not part of the library's interface.
// Conversions between our UTF-8 strings and ICU's UTF-16 strings.

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::foundation_internal {

inline icu::UnicodeString toUnicodeString(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

inline std::string toUTF8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace platform::foundation_internal
