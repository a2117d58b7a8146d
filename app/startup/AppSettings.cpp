/*
 * Resolves each deployment setting from an environment variable first and then from the main
 * bundle's info dictionary, and answers empty text when neither has one. The configuration base
 * address always gets a trailing slash so that relative service addresses resolve beneath it.
 * serviceAddress uses that base to turn a relative address into an absolute one. The seed database
 * is looked up in the bundle first, then at a path fixed when the program was built.
 */
#include "app/startup/AppSettings.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Url.h"

#ifndef TOLLIVANCE_SEED_DATABASE
// Empty when the build defines no path, so seedDatabasePath skips the build-time lookup.
#define TOLLIVANCE_SEED_DATABASE ""
#endif

namespace {

std::string setting(const char* environmentName, const char* infoKey) {
  // A variable that is set but empty does not override, so the bundle's value is used instead.
  if (const char* value = std::getenv(environmentName); value && *value) return value;
  const platform::Value fromBundle = platform::Bundle::mainBundle().objectForInfoDictionaryKey(infoKey);
  // A bundle value that is not text, a number for example, counts as absent and gives empty text.
  if (const std::string* text = fromBundle.asString()) return *text;
  return "";
}

}  // namespace

std::string AppSettings::analyticsAppKey() { return setting(kAnalyticsAppKeyEnvironment, kAnalyticsAppKeyInfoKey); }

std::string AppSettings::accessKey() { return setting(kAccessKeyEnvironment, kAccessKeyInfoKey); }

std::string AppSettings::oauthClientId() { return setting(kAppOAuthClientIdEnvironment, kAppOAuthClientIdInfoKey); }

std::string AppSettings::oauthClientSecret() {
  return setting(kAppOAuthClientSecretEnvironment, kAppOAuthClientSecretInfoKey);
}

std::string AppSettings::resourceURL() { return setting(kResourceURLEnvironment, kResourceURLInfoKey); }

std::string AppSettings::authorizationURL() { return setting(kAuthorizationURLEnvironment, kAuthorizationURLInfoKey); }

std::string AppSettings::revocationURL() { return setting(kRevocationURLEnvironment, kRevocationURLInfoKey); }

std::string AppSettings::downloadDatabaseURL() {
  return setting(kDownloadDatabaseURLEnvironment, kDownloadDatabaseURLInfoKey);
}

std::string AppSettings::configurationBaseURL() {
  std::string base = setting(kConfigurationURLEnvironment, kConfigurationURLInfoKey);
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

namespace {

// Whether the text begins with a URL scheme and its colon (RFC 3986: a letter, then letters,
// digits, "+", "-" or ".").
bool hasScheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  // Text made only of scheme characters and no colon, such as "images", has no scheme.
  return false;
}

}  // namespace

std::string AppSettings::serviceAddress(const std::string& text) {
  if (text.empty() || hasScheme(text)) return text;
  const auto base = platform::Url::URLWithString(configurationBaseURL());
  // A base without a scheme cannot anchor the resolution, so the text comes back as given.
  if (!base || !base->scheme()) return text;
  const auto resolved = platform::Url::URLWithString(text, *base);
  return resolved ? resolved->absoluteString() : text;
}

std::string AppSettings::analyticsURL() { return setting(kAnalyticsURLEnvironment, kAnalyticsURLInfoKey); }
std::string AppSettings::analyticsFallbackURL() {
  return setting(kAnalyticsFallbackURLEnvironment, kAnalyticsFallbackURLInfoKey);
}

std::string AppSettings::seedDatabasePath() {
  if (auto inBundle = platform::Bundle::mainBundle().pathForResource(kSeedDatabaseName, kSeedDatabaseType))
    return *inBundle;
  std::error_code error;
  const std::string built = TOLLIVANCE_SEED_DATABASE;
  // The error_code overload keeps a missing or unreadable path from throwing; it just yields
  // false.
  if (!built.empty() && std::filesystem::is_regular_file(built, error)) return built;
  return "";
}
