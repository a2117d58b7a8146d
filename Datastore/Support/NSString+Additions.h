#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace datastore {

bool containsSubstring(std::string_view receiver, std::string_view other);  // ignoring case
// The whole string reads as a number (en_US, fractions allowed).
bool isNumeric(std::string_view text);
// NO for null and for the empty string.
bool hasValue(const platform::Value& value);
// The first character capitalized, the rest unchanged.
std::string capitalizedStringSpecial(std::string_view text);
// A new random UUID: 36 upper-case hexadecimal characters in groups 8-4-4-4-12.
std::string createUUID();
// The elements' descriptions joined with ", ".
std::string arrayToString(const platform::Array& array);

}  // namespace datastore
