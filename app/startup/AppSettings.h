#pragma once

// Settings of a deployment that the original built into the code: each is a key of the bundle's
// Info.plist (holding the shipped value) that an environment variable overrides.

#include <string>

// Info.plist keys and the environment variables that override them.
inline constexpr char kAccessKeyInfoKey[] = "Access key";
inline constexpr char kAccessKeyEnvironment[] = "TOLLIVANCE_ACCESS_KEY";
inline constexpr char kAppOAuthClientIdInfoKey[] = "OAuth client id";
inline constexpr char kAppOAuthClientIdEnvironment[] = "TOLLIVANCE_OAUTH_CLIENT_ID";
inline constexpr char kAppOAuthClientSecretInfoKey[] = "OAuth client secret";
inline constexpr char kAppOAuthClientSecretEnvironment[] = "TOLLIVANCE_OAUTH_CLIENT_SECRET";
// The service's addresses (deployment data): Info.plist keys and their environment overrides.
inline constexpr char kResourceURLInfoKey[] = "URL dev";
inline constexpr char kResourceURLEnvironment[] = "TOLLIVANCE_URL_DEV";
inline constexpr char kAuthorizationURLInfoKey[] = "URL dev auth";
inline constexpr char kAuthorizationURLEnvironment[] = "TOLLIVANCE_URL_DEV_AUTH";
inline constexpr char kRevocationURLInfoKey[] = "URL dev revoke token";
inline constexpr char kRevocationURLEnvironment[] = "TOLLIVANCE_URL_DEV_REVOKE_TOKEN";
inline constexpr char kDownloadDatabaseURLInfoKey[] = "URL download DB";
inline constexpr char kDownloadDatabaseURLEnvironment[] = "TOLLIVANCE_URL_DOWNLOAD_DB";
inline constexpr char kConfigurationURLInfoKey[] = "URL config";
inline constexpr char kConfigurationURLEnvironment[] = "TOLLIVANCE_URL_CONFIG";
// The key that identifies the app to the analytics service.
inline constexpr char kAnalyticsAppKeyInfoKey[] = "Analytics app key";
inline constexpr char kAnalyticsAppKeyEnvironment[] = "TOLLIVANCE_ANALYTICS_APP_KEY";
// The analytics collector: primary and fallback base addresses.
inline constexpr char kAnalyticsURLInfoKey[] = "URL analytics";
inline constexpr char kAnalyticsURLEnvironment[] = "TOLLIVANCE_URL_ANALYTICS";
inline constexpr char kAnalyticsFallbackURLInfoKey[] = "URL analytics fallback";
inline constexpr char kAnalyticsFallbackURLEnvironment[] = "TOLLIVANCE_URL_ANALYTICS_FALLBACK";
inline constexpr char kSeedDatabaseName[] = "tollivance";
inline constexpr char kSeedDatabaseType[] = "db";

class AppSettings {
 public:
  // The fixed access key sent as "key" with the user-information and pay-slip queries.
  static std::string accessKey();
  // The app's OAuth client for the REST store.
  static std::string oauthClientId();
  static std::string oauthClientSecret();
  // The analytics application key.
  static std::string analyticsAppKey();
  // The service's addresses: resources, token endpoint, revocation, content database, and the
  // base address of the configuration document (ends with "/").
  static std::string resourceURL();
  static std::string authorizationURL();
  static std::string revocationURL();
  static std::string downloadDatabaseURL();
  static std::string configurationBaseURL();
  // An address the service gives relative to itself (the stand-in's configuration document and
  // content database say "/api/", "/images/..."): resolved against the configuration's base
  // address, the service this start of the app was pointed at, wherever that one listens now.
  // Absolute addresses, empty text and text that is no address come back unchanged.
  static std::string serviceAddress(const std::string& text);
  // The analytics collector's base addresses (uploads go to "<base>/app_logs").
  static std::string analyticsURL();
  static std::string analyticsFallbackURL();
  // The seed content database: "tollivance.db" of the main bundle, else the one the build made.
  // "" when neither exists.
  static std::string seedDatabasePath();
};
