#pragma once

#include <string_view>

namespace platform {

// The platform string's number readers: leading whitespace is skipped, then an optional
// sign and digits are read up to the first character that does not fit; no digits gives 0.
// intValue/longLongValue saturate at the type's limits.
int stringIntValue(std::string_view s);
long long stringLongLongValue(std::string_view s);
// Decimal notation with optional fraction and exponent ("1.5e3", ".5", "-2."); no
// hexadecimal, no "inf"/"nan".
double stringDoubleValue(std::string_view s);
float stringFloatValue(std::string_view s);
// True when the text starts (after whitespace) with "Y", "y", "T" or "t", or, after an
// optional sign and leading zeros, with a digit 1-9 ("yes", "true", "1", "-5", "007").
bool stringBoolValue(std::string_view s);

}  // namespace platform
