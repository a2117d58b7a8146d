#pragma once

// Property checks that report failures as errors of the "Validators" domain.

#include <cstdint>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr char kValidatorsErrorDomain[] = "Validators";
enum ValidatorsErrorCode : long long {
  kValidatorsErrorEmptyValue = 15,
  kValidatorsErrorDateComparison = 16,
};

class Validators {
 public:
  // `value` nullptr is a missing value and passes; a null Value is the null object ("<null>").
  // Fails (code 15, "<prop> must not be empty") when the value's text, without leading and
  // trailing spaces and tabs, is empty, "<null>" or "0".
  static bool validateNotEmpty(const platform::Value* value, const std::string& propName, platform::Error* error);

  // kind -1: dateOne must not fall on a later local day than dateTwo; kind 1: not on an earlier
  // one; kind 0: the two must be the same instant; any other kind passes. Fails with code 16
  // and a message naming the property and dateTwo (medium date style).
  static bool validateCompareDate(std::int64_t kind, const std::string& propName, platform::Date dateOne,
                                  platform::Date dateTwo, platform::Error* error);

  // Always passes.
  static bool validateRegex(const platform::Value* value, const std::string& regex, const std::string& propName,
                            platform::Error* error);
};
