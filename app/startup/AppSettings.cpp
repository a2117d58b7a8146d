#include "app/startup/AppSettings.h"

#include <cstdlib>
#include <filesystem>

#include "platform/foundation/Bundle.h"

#ifndef TOLLIVANCE_SEED_DATABASE
#define TOLLIVANCE_SEED_DATABASE ""
#endif

namespace {

std::string setting(const char* environmentName, const char* infoKey) {
  if (const char* value = std::getenv(environmentName); value && *value) return value;
  const platform::Value fromBundle = platform::Bundle::mainBundle().objectForInfoDictionaryKey(infoKey);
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

std::string AppSettings::analyticsURL() { return setting(kAnalyticsURLEnvironment, kAnalyticsURLInfoKey); }
std::string AppSettings::analyticsFallbackURL() {
  return setting(kAnalyticsFallbackURLEnvironment, kAnalyticsFallbackURLInfoKey);
}

std::string AppSettings::seedDatabasePath() {
  if (auto inBundle = platform::Bundle::mainBundle().pathForResource(kSeedDatabaseName, kSeedDatabaseType))
    return *inBundle;
  std::error_code error;
  const std::string built = TOLLIVANCE_SEED_DATABASE;
  if (!built.empty() && std::filesystem::is_regular_file(built, error)) return built;
  return "";
}
