/*
 * String helpers: case-insensitive search, an ICU check that a whole string parses as an en_US
 * number, a presence test for values, capitalisation of the first UTF-8 code point, UUID creation
 * and joining of array descriptions.
 */
#include "Datastore/Support/NSString+Additions.h"

#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/parsepos.h>
#include <unicode/unistr.h>

#include <memory>

#include "platform/crypto/Random.h"
#include "platform/foundation/Strings.h"

namespace datastore {

bool containsSubstring(std::string_view receiver, std::string_view other) {
  return platform::lowercase(receiver).find(platform::lowercase(other)) != std::string::npos;
}

bool isNumeric(std::string_view text) {
  if (text.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  // A new ICU formatter is created and freed on every call.
  std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale("en_US"), status));
  if (U_FAILURE(status) || !format) return false;
  format->setParseIntegerOnly(false);
  // With grouping off, "1,000" parses only up to the comma, so index 1 against length 5 gives
  // false.
  format->setGroupingUsed(false);
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::Formattable result;
  icu::ParsePosition position(0);
  format->parse(input, result, position);
  // True only when parsing reported no error and consumed every UTF-16 unit; "12abc" stops at
  // index 2 and fails.
  return position.getErrorIndex() < 0 && position.getIndex() == input.length();
}

bool hasValue(const platform::Value& value) {
  if (value.isNull()) return false;
  // A string of only spaces still counts as a value.
  if (const auto* s = value.asString()) return !s->empty();
  return true;
}

std::string capitalizedStringSpecial(std::string_view text) {
  if (text.empty()) return {};
  // The first code point, as UTF-8.
  std::size_t length = 1;
  unsigned char lead = static_cast<unsigned char>(text[0]);
  // The lead byte sets the sequence length: 0xF0 and above means 4 bytes, 0xE0 means 3, 0xC0 means
  // 2, and anything else means 1.
  if (lead >= 0xF0) length = 4;
  else if (lead >= 0xE0) length = 3;
  else if (lead >= 0xC0) length = 2;
  // A sequence cut off by the end of the text is clamped to what remains.
  if (length > text.size()) length = text.size();
  return platform::capitalized(text.substr(0, length)) + std::string(text.substr(length));
}

std::string createUUID() { return platform::makeUUIDString(); }

std::string arrayToString(const platform::Array& array) {
  std::string out;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i) out += ", ";
    out += array[i].description();
  }
  return out;
}

}  // namespace datastore
