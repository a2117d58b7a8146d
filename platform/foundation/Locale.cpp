/*
 * Keeps one process-wide current locale and preferred-language list behind a single mutex; the
 * process reset hook clears both. currentLocale reads the environment on first use and falls back
 * to en_US. preferredLanguages answers the explicit list when one is set, else builds one tag from
 * the current locale.
 */
#include "platform/foundation/Locale.h"

#include <unicode/locid.h>

#include <cstdlib>
#include <mutex>

#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

struct LocaleState {
  std::mutex mutex;
  std::optional<Locale> current;
  std::optional<std::vector<std::string>> languages;
};

// The reset hook is registered once, on first access, so after a reset the next currentLocale
// reads the environment again.
LocaleState& state() {
  static LocaleState s;
  static std::once_flag registered;
  std::call_once(registered, [] {
    registerProcessReset([] {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.current.reset();
      s.languages.reset();
    });
  });
  return s;
}

// "zh_CN.UTF-8@euro" -> "zh_CN"; "C", "POSIX" and empty name no locale.
std::optional<std::string> identifierFromEnvironment() {
  // The first variable that is set and non-empty decides: a "C" or "POSIX" value there ends the
  // search instead of trying the next variable.
  for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(var);
    if (!value || !*value) continue;
    std::string id = value;
    auto cut = id.find_first_of(".@");
    if (cut != std::string::npos) id.erase(cut);
    if (id.empty() || id == "C" || id == "POSIX") return std::nullopt;
    return id;
  }
  return std::nullopt;
}

}  // namespace

Locale::Locale(std::string identifier) : identifier_(std::move(identifier)) {}

Locale Locale::currentLocale() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.current) s.current = Locale(identifierFromEnvironment().value_or("en_US"));
  return *s.current;
}

void Locale::setCurrentLocale(const Locale& locale) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.current = locale;
}

void Locale::resetCurrentLocale() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.current.reset();
}

std::vector<std::string> Locale::preferredLanguages() {
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The lock is released before currentLocale, which takes the same non-recursive mutex. The
    // derived list below is not cached.
    if (s.languages) return *s.languages;
  }
  Locale current = currentLocale();
  std::string language = current.languageCode();
  if (language.empty()) return {};
  std::string script = current.scriptCode();
  if (script.empty() && language == "zh") {
    // Chinese is named with its script ("zh-Hans", "zh-Hant").
    icu::Locale likely = current.icuLocale();
    UErrorCode status = U_ZERO_ERROR;
    // For example "zh_CN" gains the script "Hans" and answers "zh-Hans"; if this fails the bare
    // "zh" is answered.
    likely.addLikelySubtags(status);
    if (U_SUCCESS(status)) script = likely.getScript();
  }
  return {script.empty() ? language : language + "-" + script};
}

void Locale::setPreferredLanguages(std::vector<std::string> languages) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.languages = std::move(languages);
}

std::string Locale::languageCode() const { return icuLocale().getLanguage(); }
std::string Locale::countryCode() const { return icuLocale().getCountry(); }
std::string Locale::scriptCode() const { return icuLocale().getScript(); }

icu::Locale Locale::icuLocale() const {
  std::string id = identifier_;
  // Hyphens become underscores for ICU, so "zh-Hans_CN" is parsed as "zh_Hans_CN".
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  return icu::Locale(id.c_str());
}

}  // namespace platform
