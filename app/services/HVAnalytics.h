#pragma once

// The app's only door to the analytics client: starts it at launch and records the four events
// of the screens. Holds no state.

#include <string>

// Event names and their attribute keys.
inline constexpr char kAnalyticsArticleEvent[] = "articles";
inline constexpr char kAnalyticsEPaySlipEvent[] = "epay_slip";
inline constexpr char kAnalyticsRequestEvent[] = "requests";
inline constexpr char kAnalyticsAppUpgradeEvent[] = "app_upgrade";
// Seconds between uploads.
inline constexpr double kAnalyticsSendInterval = 90.0;

class HVAnalytics {
 public:
  // Starts the client with the app key setting, report policy 0 and no channel, reports the
  // version "<short version>.<build>", sends every 90 s, logging on; the screens are timed as
  // its page views.
  static void start();
  // An article shown: "articles" with the title under "articles".
  static void logArticle(const std::string& title);
  // The pay-slip list opened.
  static void logEpaySlip();
  // A certificate request filed: "requests" with the task type under "requests".
  static void logHRToDoList(const std::string& taskType);
  // A start-up message's address is about to be opened.
  static void logAppMessageButtonClick();

  // The version reported with every record.
  static std::string reportedAppVersion();
};
