/*
 * Implements the update check. One shared instance, created once and reset when the process
 * resets, keeps the alert titles, the optional handler and selector, and the last reply under one
 * mutex. When an application key is known, checkUpdate queues checkAppUpdateResult on the
 * instance's concurrent queue; otherwise it waits once for the key notification.
 * checkAppUpdateResult posts the form to the log server, then to the fallback, and stores the
 * parsed reply. It then hands the reply to the handler on the main queue or, when "update" is
 * "YES", builds an alert for the installed presenter.
 */
#include "analytics/TallyCheckUpdate.h"

#include <algorithm>
#include <cstdio>

#include "analytics/TAJson.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/Tally.h"
#include "analytics/TallyOnlineConfig.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"

namespace {

std::string localized(const char* key, const char* fallback) {
  return platform::Bundle::mainBundle().localizedStringForKey(key, fallback);
}

// A key that is set but empty counts as no key, so the check waits for the notification instead.
bool hasKey() {
  const auto key = TallyApp::sharedInstance().appid();
  return key && !key->empty();
}

// Download addresses come from outside: only web pages are opened.
bool isWebURL(const std::string& text) {
  // The scheme is compared after lowercasing, so HTTPS in any case passes. A URL without a host,
  // or with any scheme other than http or https, is refused.
  if (text.empty()) return false;
  const auto url = platform::Url::URLWithString(text);
  if (!url || !url->scheme() || !url->host() || url->host()->empty()) return false;
  const std::string scheme = platform::lowercase(*url->scheme());
  return scheme == "http" || scheme == "https";
}

// Function-local statics exist before first use, whatever order statics are initialised in.
// setAlertPresenter and checkAppUpdateResult both take this mutex around the presenter.
std::mutex& presenterMutex() {
  static std::mutex m;
  return m;
}
TallyCheckUpdate::AlertPresenter& presenter() {
  static TallyCheckUpdate::AlertPresenter p;
  return p;
}

}  // namespace

void TallyCheckUpdate::setAlertPresenter(AlertPresenter p) {
  std::lock_guard lock(presenterMutex());
  presenter() = std::move(p);
}

// The reset callback captures a raw pointer, not the shared pointer. The static shared pointer
// keeps the object alive.
std::shared_ptr<TallyCheckUpdate> TallyCheckUpdate::sharedInstance() {
  static std::shared_ptr<TallyCheckUpdate> instance = [] {
    auto made = std::make_shared<TallyCheckUpdate>();
    platform::registerProcessReset([raw = made.get()] { raw->reset(); });
    return made;
  }();
  return instance;
}

TallyCheckUpdate::TallyCheckUpdate()
    : queue_("com.vantor.tally.update", platform::DispatchQueue::Attribute::Concurrent) {
  updateTitle_ = localized("umUpdateTitle", "有可用的新版本");
  updateCancelButtonTitle_ = localized("umUpdateCancel", "忽略此版本");
  updateOtherButtonTitles_ = localized("umUpdateOK", "访问 Store");
}

// Waits for queued checks first, so none of them writes state after it is cleared. Clearing the
// flag also makes a key observer that is still registered do nothing when it fires.
void TallyCheckUpdate::reset() {
  waitUntilIdle();
  std::lock_guard lock(mutex_);
  updateTitle_ = localized("umUpdateTitle", "有可用的新版本");
  updateCancelButtonTitle_ = localized("umUpdateCancel", "忽略此版本");
  updateOtherButtonTitles_ = localized("umUpdateOK", "访问 Store");
  appHomeUrl_.clear();
  selector_.clear();
  handler_ = nullptr;
  updateInfo_.reset();
  checkUpdateJobFlag_ = false;
}

void TallyCheckUpdate::waitUntilIdle() const {
  // An empty barrier block on the concurrent queue runs only after every block queued before it
  // has finished.
  queue_.barrierSync([] {});
}

void TallyCheckUpdate::checkUpdate() {
  if (hasKey()) {
    auto self = shared_from_this();
    // Capturing the shared pointer keeps the instance alive until the queued check has run.
    queue_.async([self] { self->checkAppUpdateResult(); });
    return;
  }
  runWhenKeyArrives();
}

// Requests made before the key share one check once it arrives (a flag that only turns on, so
// two early requests do not cancel each other).
void TallyCheckUpdate::runWhenKeyArrives() {
  std::lock_guard lock(mutex_);
  if (checkUpdateJobFlag_) return;
  checkUpdateJobFlag_ = true;
  // The token is shared so that the observer can remove itself. The weak pointer stops the
  // notification center from keeping the instance alive.
  auto token = std::make_shared<platform::NotificationToken>();
  std::weak_ptr<TallyCheckUpdate> weak = shared_from_this();
  *token = platform::NotificationCenter::defaultCenter().addObserverForName(
      "umGotAppkeyNotification", platform::Value(), nullptr, [weak, token](const platform::Notification&) {
        platform::NotificationCenter::defaultCenter().removeObserver(*token);
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard inner(self->mutex_);
          // The flag is checked and cleared again under the lock: after a reset, the arriving key
          // runs nothing. Clearing it before checkUpdate lets a later request without a key
          // register again.
          if (!self->checkUpdateJobFlag_) return;
          self->checkUpdateJobFlag_ = false;
        }
        self->checkUpdate();
      });
}

void TallyCheckUpdate::checkUpdate(const std::string& title, const std::string& cancelButtonTitle,
                                   const std::string& otherButtonTitles) {
  {
    std::lock_guard lock(mutex_);
    // The given titles replace the stored ones for this check and for later ones.
    updateTitle_ = title;
    updateCancelButtonTitle_ = cancelButtonTitle;
    updateOtherButtonTitles_ = otherButtonTitles;
  }
  checkUpdate();
}

bool TallyCheckUpdate::checkUpdateWithDelegate(const std::string& selector, Handler handler) {
  // Exactly one colon is needed: "name:" passes, while "name" and "a:b:" are refused. An empty
  // handler is refused as well.
  if (std::count(selector.begin(), selector.end(), ':') != 1 || !handler) {
    platform::systemLog("[Tally checkUpdate:selector] selector must have one parameter of NSDictionary * !");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    selector_ = selector;
    handler_ = std::move(handler);
  }
  checkUpdate();
  return true;
}

void TallyCheckUpdate::checkAppUpdateResult() {
  auto& app = TallyApp::sharedInstance();
  const std::string version = TAUtil::appVersionString();
  const platform::Dictionary parameters{{"package", TAProtocolData::appPackageNameString()},
                                        {"current_version", version},
                                        {"appkey", app.appid().value_or("")},
                                        {"sdk_type", TAUtil::sdkTypeString()},
                                        {"sdk_version", TAUtil::sdkVersionString()},
                                        {"type", "update"},
                                        {"time", TAProtocolData::timeString()},
                                        {"channel", app.channel()}};
  std::optional<platform::Dictionary> reply;
  // The fallback is tried only when the first post returns no data. A reply that is not a
  // dictionary still ends the loop, with no reply.
  for (const std::string& base : {app.logServerURL(), app.logFallbackURL()}) {
    const auto data = tally::tallyFormPost(base, "/api/check_app_update", parameters, "checkAppUpdate");
    if (!data) continue;
    const std::string text(data->begin(), data->end());
    tally::TALog("(Response checkAppUpdate) " + text);
    TAJsonParser parser;
    const auto parsed = parser.objectWithString(text);
    if (parsed && parsed->isDictionary()) reply = *parsed->asDictionary();
    break;
  }
  if (!reply) return;
  // The version that was sent overwrites whatever the reply gave, so the handler and updateInfo
  // see it.
  reply->set("current_version", version);

  Handler handler;
  std::string title, cancel, other;
  {
    std::lock_guard lock(mutex_);
    updateInfo_ = reply;
    handler = handler_;
    title = updateTitle_;
    cancel = updateCancelButtonTitle_;
    other = updateOtherButtonTitles_;
  }
  // With a handler, the reply goes to the handler whatever "update" says. No alert is built and
  // appHomeUrl is left as it was.
  if (handler) {
    platform::DispatchQueue::main().async([handler, info = *reply] { handler(info); });
    return;
  }
  const platform::Value update = reply->get("update");
  // Only the exact string "YES" leads to an alert.
  if (!update.isString() || update.stringValue() != "YES") return;
  {
    std::lock_guard lock(mutex_);
    appHomeUrl_ = reply->get("path").isString() ? reply->get("path").stringValue() : "";
  }
  // Strings are used as they are and null becomes empty. Any other value, such as a number, is
  // shown by its description.
  const auto text = [&](const char* key) {
    const platform::Value v = reply->get(key);
    return v.isString() ? v.stringValue() : v.isNull() ? std::string() : v.description();
  };
  // appHomeUrl keeps the reply's path unchecked; only the alert's copy is checked, and an address
  // that fails becomes empty.
  std::string address = appHomeUrl();
  if (!isWebURL(address)) {
    if (!address.empty()) tally::TALog("(checkAppUpdate) not a web address, not opened");
    address.clear();
  }
  AlertPresenter show;
  {
    std::lock_guard lock(presenterMutex());
    show = presenter();
  }
  // Without a presenter the reply and the path are still stored.
  if (!show) return;
  // The stored title is followed directly by the reply's version, with no separator added.
  TallyUpdateAlert alert{title + text("version"), text("update_log"), cancel, other, address};
  platform::DispatchQueue::main().async([show, alert] { show(alert); });
}

std::string TallyCheckUpdate::updateTitle() const {
  std::lock_guard lock(mutex_);
  return updateTitle_;
}
std::string TallyCheckUpdate::updateCancelButtonTitle() const {
  std::lock_guard lock(mutex_);
  return updateCancelButtonTitle_;
}
std::string TallyCheckUpdate::updateOtherButtonTitles() const {
  std::lock_guard lock(mutex_);
  return updateOtherButtonTitles_;
}
std::string TallyCheckUpdate::appHomeUrl() const {
  std::lock_guard lock(mutex_);
  return appHomeUrl_;
}
std::optional<platform::Dictionary> TallyCheckUpdate::updateInfo() const {
  std::lock_guard lock(mutex_);
  return updateInfo_;
}

std::string TallyCheckUpdate::description() const {
  std::lock_guard lock(mutex_);
  // The handler is reported only as set or "(null)"; it cannot be printed.
  return "<TallyCheckUpdate: updateTitle=" + updateTitle_ + ", updateCancelButtonTitle=" + updateCancelButtonTitle_ +
         ", updateOtherButtonTitles=" + updateOtherButtonTitles_ + ", appHomeUrl=" + appHomeUrl_ +
         ", updateDelegate=" + (handler_ ? "set" : "(null)") + ", appUpdateSelector=" + selector_ + ">";
}

// ---------------------------------------------------------------- the facade's entries

void Tally::checkUpdate() { TallyCheckUpdate::sharedInstance()->checkUpdate(); }

void Tally::checkUpdate(const std::string& title, const std::string& cancelButtonTitle,
                        const std::string& otherButtonTitles) {
  // Like the other facade entries, this forwards to the shared instance, so stored titles and
  // handlers outlive the call.
  TallyCheckUpdate::sharedInstance()->checkUpdate(title, cancelButtonTitle, otherButtonTitles);
}

bool Tally::checkUpdateWithDelegate(const std::string& selector,
                                    std::function<void(const platform::Dictionary&)> handler) {
  return TallyCheckUpdate::sharedInstance()->checkUpdateWithDelegate(selector, std::move(handler));
}
