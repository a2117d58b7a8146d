#pragma once

#include <unicode/uversion.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

U_NAMESPACE_BEGIN
class Locale;
U_NAMESPACE_END

namespace platform {

// A locale by identifier: "en_US", "zh_CN", "en_US_POSIX", "zh-Hans_CN".
class Locale {
 public:
  explicit Locale(std::string identifier);

  // The user's locale: set explicitly (tests, the app's settings) or read once from
  // LC_ALL / LC_TIME / LANG ("zh_CN.UTF-8" -> "zh_CN"); en_US when none names one.
  static Locale currentLocale();
  static void setCurrentLocale(const Locale& locale);
  static void resetCurrentLocale();

  // The user's preferred languages, most preferred first ("en", "zh-Hans"): set explicitly,
  // else the current locale's language (with its script for Chinese).
  static std::vector<std::string> preferredLanguages();
  static void setPreferredLanguages(std::vector<std::string> languages);

  const std::string& identifier() const { return identifier_; }
  std::string languageCode() const;  // "zh"
  std::string countryCode() const;   // "CN"; "" when the identifier names none
  std::string scriptCode() const;    // "Hans"; "" when none

  icu::Locale icuLocale() const;

  friend bool operator==(const Locale& a, const Locale& b) { return a.identifier_ == b.identifier_; }

 private:
  std::string identifier_;
};

}  // namespace platform
