/*
 * Starts the analytics client and sends the screens' events through its static calls, with no
 * state kept between calls. start installs the update alert view and page tracking before the
 * client starts. It then points the client at the configured log servers, starts it, and sets the
 * version, send interval and logging.
 */
#include "app/services/HVAnalytics.h"

#include "analytics/Tally.h"
#include "analytics/TallySettings.h"
#include "analytics/ui/TallyPageTracking.h"
#include "analytics/ui/TallyUpdateAlertView.h"
#include "app/startup/AppSettings.h"
#include "app/startup/Util.h"
#include "platform/foundation/Bundle.h"

std::string HVAnalytics::reportedAppVersion() {
  const platform::Value shortVersion =
      platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
  // A missing short version is shown as "(null)". For short version 2.3 and a
  // DeviceUtil::appVersion() of 45, the reported value is "2.3.45".
  return (shortVersion.isNull() ? "(null)" : shortVersion.stringValue()) + "." + DeviceUtil::appVersion();
}

void HVAnalytics::start() {
  tally::installUpdateAlertView();
  // Before the client starts: pages end before its session does.
  tally::installPageViewTracking();
  TallyApp::sharedInstance().setLogServerURLs(AppSettings::analyticsURL(), AppSettings::analyticsFallbackURL());
  Tally::startWithAppkey(AppSettings::analyticsAppKey(), 0, std::nullopt);
  Tally::setAppVersion(reportedAppVersion());
  Tally::setLogSendInterval(kAnalyticsSendInterval);
  Tally::setLogEnabled(true);
}

void HVAnalytics::logArticle(const std::string& title) {
  Tally::event(kAnalyticsArticleEvent, platform::Dictionary{{kAnalyticsArticleEvent, title}});
}

void HVAnalytics::logEpaySlip() { Tally::event(kAnalyticsEPaySlipEvent); }

void HVAnalytics::logHRToDoList(const std::string& taskType) {
  Tally::event(kAnalyticsRequestEvent, platform::Dictionary{{kAnalyticsRequestEvent, taskType}});
}

void HVAnalytics::logAppMessageButtonClick() { Tally::event(kAnalyticsAppUpgradeEvent); }
