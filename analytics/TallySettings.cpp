/*
 * Holds the analytics client's settings and state in three singletons that last for the process.
 * Each singleton guards its fields with its own mutex, so every getter and setter is a short
 * locked copy. TallyApp carries the key, channel, report policy, switches, send interval, version
 * and collector addresses. TallySession carries the session controller's flags and duration, and
 * TallyLocation carries the last fix. Each one is built on first use and registers a process-reset
 * hook that restores its defaults; reading the report policy merges a stored user default with the
 * field, and setting a version tells one registered observer outside the lock.
 */
#include "analytics/TallySettings.h"

#include <sys/utsname.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "analytics/TAUtils.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// True for an empty string or one of only whitespace, so a key or version of "  " counts as
// absent.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// Atomic so a version set on one thread and an observer registered on another need no lock;
// nullptr means nobody is told.
std::atomic<void (*)()> g_appVersionObserver{nullptr};

// The kernel's release, as the records report the system's version.
double osVersion() {
  utsname u{};
  // Parses the release's leading number, e.g. "20.6.0" gives 20.6; a failed uname yields 0, which
  // the policy check treats as a system older than 4.0.
  return uname(&u) == 0 ? std::strtod(u.release, nullptr) : 0;
}

}  // namespace

TallyApp& TallyApp::sharedInstance() {
  // Built once on the heap and never deleted, so the reference stays valid for the whole process;
  // the reset hook is registered inside the same one-time initialiser, so only once.
  static TallyApp* instance = [] {
    auto* made = new TallyApp;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  return *instance;
}

// Restores each field to the same default its member initialiser gives, all under one lock.
void TallyApp::reset() {
  std::lock_guard lock(mutex_);
  appid_.reset();
  channel_ = kDefaultChannel;
  reportPolicy_ = 0;
  postCrashReportEnabled_ = true;
  logSendInterval_ = kDefaultLogSendInterval;
  appVersion_.reset();
  appCrashed_ = false;
  appCrashedHandlerInstalled_ = false;
  logServerURL_.clear();
  logFallbackURL_.clear();
}

std::string TallyApp::logServerURL() const {
  std::lock_guard lock(mutex_);
  return logServerURL_;
}
std::string TallyApp::logFallbackURL() const {
  std::lock_guard lock(mutex_);
  return logFallbackURL_;
}
void TallyApp::setLogServerURLs(std::string primary, std::string fallback) {
  std::lock_guard lock(mutex_);
  logServerURL_ = std::move(primary);
  logFallbackURL_ = std::move(fallback);
}

void TallyApp::setLogEnabled(bool enabled) { tally::setTALogEnabled(enabled); }

void TallyApp::setLogSendInterval(double seconds) {
  auto& app = sharedInstance();
  std::lock_guard lock(app.mutex_);
  // Out-of-range values fall back to 90 rather than to the nearest bound: 60 and 100000 both
  // become 90 and 3600 stays; a NaN fails both comparisons and also becomes 90.
  app.logSendInterval_ = (seconds >= 90 && seconds <= 86400) ? seconds : kDefaultLogSendInterval;
}

void TallyApp::setAppVersion(const std::string& version) {
  if (isBlank(version)) return;
  auto& app = sharedInstance();
  {
    std::lock_guard lock(app.mutex_);
    app.appVersion_ = version;
  }
  // The observer runs after the lock is released, so it can call appVersion() without blocking on
  // this non-recursive mutex.
  if (const auto observer = g_appVersionObserver.load()) observer();
}

void TallyApp::setAppVersionObserver(void (*observer)()) { g_appVersionObserver = observer; }

std::optional<std::string> TallyApp::appid() const {
  std::lock_guard lock(mutex_);
  return appid_;
}
void TallyApp::setAppid(std::optional<std::string> appid) {
  std::lock_guard lock(mutex_);
  appid_ = std::move(appid);
}
std::string TallyApp::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}
void TallyApp::setChannel(std::string channel) {
  std::lock_guard lock(mutex_);
  channel_ = std::move(channel);
}

int TallyApp::reportPolicy() const {
  // A stored user default wins over the field and is returned unnormalised, so a stored 4 reads as
  // 4 here while setReportPolicy(4) stores 3.
  const platform::Value stored = platform::UserDefaults::standardUserDefaults().objectForKey("report_policy");
  if (!stored.isNull()) return stored.intValue();
  std::lock_guard lock(mutex_);
  return reportPolicy_;
}

int TallyApp::storedReportPolicy() const {
  std::lock_guard lock(mutex_);
  return reportPolicy_;
}

int TallyApp::normalisedReportPolicy(int policy) {
  switch (policy) {
    case 1:
    case 6: return policy;
    case 4: return 3;
    // Policy 7 survives only when the kernel release parses to 4.0 or more; e.g. 20.6 keeps 7,
    // while a failed uname (0) turns it into 1.
    case 7: return osVersion() < 4.0 ? 1 : 7;
    // Any other value, including 0, 2, 3 and 5, collapses to 1; 3 is reached only through 4.
    default: return 1;
  }
}

void TallyApp::setReportPolicy(int policy) {
  // Normalised before the lock is taken, which keeps the uname call for policy 7 out of the
  // critical section.
  const int normalised = normalisedReportPolicy(policy);
  std::lock_guard lock(mutex_);
  reportPolicy_ = normalised;
}

bool TallyApp::logEnabled() const { return tally::TALogEnabled(); }
bool TallyApp::postCrashReportEnabled() const {
  std::lock_guard lock(mutex_);
  return postCrashReportEnabled_;
}
void TallyApp::setPostCrashReportEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  postCrashReportEnabled_ = enabled;
}
double TallyApp::logSendInterval() const {
  std::lock_guard lock(mutex_);
  return logSendInterval_;
}
void TallyApp::storeLogSendInterval(double seconds) {
  std::lock_guard lock(mutex_);
  logSendInterval_ = seconds;
}
std::string TallyApp::appVersion() const {
  {
    std::lock_guard lock(mutex_);
    // An explicitly set version takes priority; the bundle is read only when none was set, and
    // after the lock is released.
    if (appVersion_) return *appVersion_;
  }
  const platform::Value v = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
  // A missing or non-string bundle entry gives "" rather than a placeholder.
  return v.isString() ? v.stringValue() : "";
}
bool TallyApp::appCrashed() const {
  std::lock_guard lock(mutex_);
  return appCrashed_;
}
void TallyApp::setAppCrashed(bool crashed) {
  std::lock_guard lock(mutex_);
  appCrashed_ = crashed;
}
bool TallyApp::appCrashedHandlerInstalled() const {
  std::lock_guard lock(mutex_);
  return appCrashedHandlerInstalled_;
}
void TallyApp::setAppCrashedHandlerInstalled(bool installed) {
  std::lock_guard lock(mutex_);
  appCrashedHandlerInstalled_ = installed;
}

bool TallyApp::noAppKeyException() const {
  const auto key = appid();
  // An unset key and a whitespace-only key both count as missing, and each call logs the warning
  // again.
  if (key && !isBlank(*key)) return false;
  platform::systemLog(
      "Tally: appkey can not be found or not valid. Tally methods must be called after [Tally startWithAppkey:]!");
  return true;
}

std::string TallyApp::description() const {
  // Read before locking, because logEnabled goes through tally::TALogEnabled and not this mutex.
  const bool logging = logEnabled();
  std::lock_guard lock(mutex_);
  char interval[64];
  // %f prints six decimals, so the default interval appears as 90.000000.
  std::snprintf(interval, sizeof interval, "%f", logSendInterval_);
  // The key is not printed in the clear.
  return "<TallyApp: logEnabled=" + std::to_string(logging) +
         ", postCrashReportEnabled=" + std::to_string(postCrashReportEnabled_) + ", logSendInterval=" + interval +
         ", reportPolicy=" + std::to_string(reportPolicy_) + ", appVersion=" + appVersion_.value_or("(null)") +
         ", appid=" + (appid_ ? std::string("<set>") : std::string("(null)")) + ", channel=" + channel_ + ">";
}

// ---------------------------------------------------------------- TallySession

TallySession& TallySession::sharedInstance() {
  static TallySession* instance = [] {
    auto* made = new TallySession;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  return *instance;
}

void TallySession::reset() {
  std::lock_guard lock(mutex_);
  // The duration is cleared along with all five flags.
  observerAdded_ = firstStartSessionHasFinished_ = launchHasBegan_ = appInBackGround_ = appBeKilling_ = false;
  duration_ = 0;
}

// Gives each flag a getter and a setter that lock the session mutex for a single read or write;
// the macro is undefined right after its uses.
#define TALLY_SESSION_FLAG(getter, setter, field) \
  bool TallySession::getter() const {             \
    std::lock_guard lock(mutex_);                 \
    return field;                                 \
  }                                               \
  void TallySession::setter(bool v) {             \
    std::lock_guard lock(mutex_);                 \
    field = v;                                    \
  }
TALLY_SESSION_FLAG(observerAdded, setObserverAdded, observerAdded_)
TALLY_SESSION_FLAG(firstStartSessionHasFinished, setFirstStartSessionHasFinished, firstStartSessionHasFinished_)
TALLY_SESSION_FLAG(launchHasBegan, setLaunchHasBegan, launchHasBegan_)
TALLY_SESSION_FLAG(appInBackGround, setAppInBackGround, appInBackGround_)
TALLY_SESSION_FLAG(appBeKilling, setAppBeKilling, appBeKilling_)
#undef TALLY_SESSION_FLAG

double TallySession::duration() const {
  std::lock_guard lock(mutex_);
  return duration_;
}
void TallySession::setDuration(double seconds) {
  std::lock_guard lock(mutex_);
  duration_ = seconds;
}
std::string TallySession::description() const {
  std::lock_guard lock(mutex_);
  // Only three of the five flags appear, and the duration is left out.
  return "<TallySession:   observerAdded=" + std::to_string(observerAdded_) +
         ", firstStartSessionHasFinished=" + std::to_string(firstStartSessionHasFinished_) +
         ", launchHasBegan=" + std::to_string(launchHasBegan_) + ">";
}

// ---------------------------------------------------------------- TallyLocation

TallyLocation& TallyLocation::sharedInstance() {
  static TallyLocation* instance = [] {
    auto* made = new TallyLocation;
    // A reset writes zeros through set(), which the header treats as no known location.
    platform::registerProcessReset([made] { made->set(0, 0, 0); });
    return made;
  }();
  return *instance;
}
double TallyLocation::latitude() const {
  std::lock_guard lock(mutex_);
  return latitude_;
}
double TallyLocation::longitude() const {
  std::lock_guard lock(mutex_);
  return longitude_;
}
double TallyLocation::gps_time() const {
  std::lock_guard lock(mutex_);
  return gpsTime_;
}
// All three values change under one lock, but callers read them through separate getters, so two
// reads can straddle a set.
void TallyLocation::set(double latitude, double longitude, double gpsTime) {
  std::lock_guard lock(mutex_);
  latitude_ = latitude;
  longitude_ = longitude;
  gpsTime_ = gpsTime;
}
