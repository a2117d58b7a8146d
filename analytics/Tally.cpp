#include "analytics/Tally.h"

#include <cstdio>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"

namespace {

struct TallyState {
  std::string appKey;
  std::string channel = Tally::kDefaultChannel;
  int reportPolicy = 0;
  bool logEnabled = false;
  double logSendInterval = 90.0;
  std::optional<std::string> appVersion;  // unset: the bundle's build number
  std::vector<TallyEvent> events;
};

std::mutex& stateLock() {
  static std::mutex m;
  return m;
}

TallyState& state() {
  static TallyState* s = new TallyState;  // never destroyed: threads may log events at exit
  static std::once_flag registered;
  std::call_once(registered, [] {
    platform::registerProcessReset([] {
      std::lock_guard lock(stateLock());
      *s = TallyState{};
    });
  });
  return *s;
}

bool isBlank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

void systemLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string currentAppVersion(const TallyState& s) {
  if (s.appVersion) return *s.appVersion;
  const platform::Value v = platform::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
  return v.isNull() ? "" : v.stringValue();
}

// The client's diagnostics, only while its logging switch is on. No line carries the key.
void debugLog(const TallyState& s, const std::string& text) {
  if (s.logEnabled) systemLog("Tally: " + text);
}

void record(const std::string& eventId, const platform::Dictionary& attributes) {
  if (isBlank(eventId) || eventId.size() > Tally::kMaxEventIdBytes) {
    systemLog("(Warning) Tally event_id (" + eventId + ") max bytes length > " + std::to_string(Tally::kMaxEventIdBytes));
    return;
  }
  auto& s = state();
  std::lock_guard lock(stateLock());
  TallyEvent e{eventId, attributes, platform::Clock::current()->now(), currentAppVersion(s)};
  debugLog(s, "event " + eventId + (attributes.empty() ? "" : " " + platform::Value(attributes).description()));
  s.events.push_back(std::move(e));
}

}  // namespace

void Tally::startWithAppkey(const std::string& appKey) { startWithAppkey(appKey, 1, std::nullopt); }

void Tally::startWithAppkey(const std::string& appKey, int reportPolicy, const std::optional<std::string>& channelId) {
  auto& s = state();
  std::lock_guard lock(stateLock());
  debugLog(s, std::string("analytics sdk version ") + kSdkVersion + " , app version " + currentAppVersion(s));
  if (isBlank(appKey)) {
    systemLog(
        "Tally: appkey can not be found or not valid. Tally methods must be called after [Tally startWithAppkey:]!");
    return;
  }
  s.appKey = appKey;
  if (channelId && !isBlank(*channelId)) s.channel = *channelId;
  const platform::Value stored = platform::UserDefaults::standardUserDefaults().objectForKey("report_policy");
  s.reportPolicy = normalisedReportPolicy(stored.isNull() ? reportPolicy : stored.intValue());
  debugLog(s, "started, channel " + s.channel + ", report policy " + std::to_string(s.reportPolicy));
}

int Tally::normalisedReportPolicy(int policy) {
  switch (policy) {
    case 1:
    case 6:
    case 7:  // the OS-version test of policy 7 holds on every supported system
      return policy;
    case 4:
      return 3;
    default:
      return 1;
  }
}

void Tally::setAppVersion(const std::string& version) {
  if (isBlank(version)) return;
  std::lock_guard lock(stateLock());
  state().appVersion = version;
}

void Tally::setLogSendInterval(double seconds) {
  std::lock_guard lock(stateLock());
  state().logSendInterval = (seconds >= 90 && seconds <= 86400) ? seconds : 90.0;
}

void Tally::setLogEnabled(bool enabled) {
  std::lock_guard lock(stateLock());
  state().logEnabled = enabled;
}

void Tally::event(const std::string& eventId) { record(eventId, {}); }

void Tally::event(const std::string& eventId, const platform::Dictionary& attributes) { record(eventId, attributes); }

bool Tally::isStarted() {
  std::lock_guard lock(stateLock());
  return !state().appKey.empty();
}

std::string Tally::appKey() {
  std::lock_guard lock(stateLock());
  return state().appKey;
}

std::string Tally::channel() {
  std::lock_guard lock(stateLock());
  return state().channel;
}

int Tally::reportPolicy() {
  std::lock_guard lock(stateLock());
  return state().reportPolicy;
}

std::string Tally::appVersion() {
  std::lock_guard lock(stateLock());
  return currentAppVersion(state());
}

double Tally::logSendInterval() {
  std::lock_guard lock(stateLock());
  return state().logSendInterval;
}

bool Tally::logEnabled() {
  std::lock_guard lock(stateLock());
  return state().logEnabled;
}

std::vector<TallyEvent> Tally::recordedEvents() {
  std::lock_guard lock(stateLock());
  return state().events;
}
