/*
 * Implements the static Tally facade through which an app reports sessions, page views and events.
 * Calls check their arguments and hand records to the shared TallyInternal store, where
 * TallySession flags choose the live or holding list; placements may request a TallyGate upload
 * job. A session starts on the became-active notification, or one second after startWithAppkey, by
 * running appLaunch on a tracked thread. stopSession joins those threads, and appTerminate turns
 * page views, duration and location into a terminate record and saves the cache.
 */
#include "analytics/Tally.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "analytics/TAEvents.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/TallyCrash.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "analytics/TallyThrift.h"
#include "analytics/TallyUpload.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// The notification names the session observers listen for, and the name posted once an app key is
// set.
constexpr char kDidBecomeActive[] = "UIApplicationDidBecomeActiveNotification";
constexpr char kWillResignActive[] = "UIApplicationWillResignActiveNotification";
constexpr char kWillTerminate[] = "UIApplicationWillTerminateNotification";
constexpr char kGotAppkeyNotification[] = "umGotAppkeyNotification";

// True for the empty string too, as find_first_not_of then finds nothing.
bool isBlankText(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }
double tallyNow() { return platform::Clock::current()->now().timeIntervalSince1970; }
using platform::systemLog;

TallyInternal& store() { return TallyInternal::sharedInstance(); }
TallySession& session() { return TallySession::sharedInstance(); }

// Launch threads, so that tests and shutdown can wait for them.
struct LaunchThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;
  // Takes the list under the lock and joins outside it, so startSession can add a thread
  // meanwhile; such a thread waits for the next join.
  void join() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex);
      running.swap(threads);
    }
    for (auto& t : running)
      if (t.joinable()) t.join();
  }
};
LaunchThreads& launchThreads() {
  // Made once and never freed; the reset hook joins whatever launch threads are still tracked.
  static LaunchThreads* t = [] {
    auto* made = new LaunchThreads;
    platform::registerProcessReset([made] { made->join(); });
    return made;
  }();
  return *t;
}

// Page views.
struct PageViews {
  std::mutex mutex;
  // Finished views waiting for the next session end, and the begin time of each page opened by
  // beginLogPageView, keyed by page name.
  std::vector<TAPageView> pageViews;
  std::map<std::string, double> started;
};
PageViews& pages() {
  static PageViews* p = [] {
    auto* made = new PageViews;
    platform::registerProcessReset([made] {
      std::lock_guard lock(made->mutex);
      made->pageViews.clear();
      made->started.clear();
    });
    return made;
  }();
  return *p;
}

bool validEventID(const std::string& eventId) {
  // Accepts a non-blank ID of at most kMaxEventIdBytes bytes; a blank ID gets the same length
  // warning.
  if (!isBlankText(eventId) && eventId.size() <= Tally::kMaxEventIdBytes) return true;
  systemLog("(Warning) Tally event_id (" + eventId + ") max bytes length > " + std::to_string(Tally::kMaxEventIdBytes));
  return false;
}

// Places a counted or timed event: the event list in a running session, the holding list in the
// background or before the first launch (both lists in the foreground before the first launch).
void eventJob(const std::shared_ptr<TAEvent>& record) {
  tally::TALog("event " + record->event_id);
  const bool background = session().appInBackGround();
  const bool launched = session().launchHasBegan();
  store().place(TAList::Events, record, !background, launched);
  if (!background) TallyGate::preparePerformJob(kTallyTriggerEvent);
}

void eventJob(const std::string& eventId, const std::string& label, std::int64_t acc, std::int64_t du) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<TAEvent>();
  record->event_id = eventId;
  record->label = label;
  record->acc = acc;
  record->du = du;
  // A duration at or past kMaxDurationMS drops the event after the record is built.
  if (du >= Tally::kMaxDurationMS) return;
  eventJob(record);
}

void ekvPerformJob() {
  // Upload jobs are requested only in the foreground.
  if (!session().appInBackGround()) TallyGate::preparePerformJob(kTallyTriggerEvent);
}

void placeEkv(const std::shared_ptr<TAEkv>& record) {
  tally::TALog("event " + record->id);
  const bool background = session().appInBackGround();
  const bool launched = session().launchHasBegan();
  store().place(TAList::Ekv, record, !background, launched);
}

// At most ten attributes besides the counter "__ct__".
platform::Dictionary limitedAttributes(const platform::Dictionary& attributes) {
  const bool counter = attributes.contains("__ct__");
  // Example: eleven plain attributes plus "__ct__" make 12, more than 11, so "__ct__" is copied
  // and then the first ten others in iteration order; the eleventh ends the loop through taken++
  // >= 10.
  if (attributes.size() <= (counter ? 11u : 10u)) return attributes;
  platform::Dictionary out;
  if (counter) out.set("__ct__", attributes.get("__ct__"));
  std::size_t taken = 0;
  for (const auto& [k, v] : attributes) {
    if (k == "__ct__") continue;
    if (taken++ >= 10) break;
    out.set(k, v);
  }
  return out;
}

void appLaunch() {
  auto& s = store();
  // The store's queue orders this after any pending save of the last session end.
  s.storeQueue().sync([&s] { s.moveHoldingRecords(); });
  s.loadCache();
  TallyCrash::sharedInstance().recordPendingCrash();
  // Only a launch after the first in this process gets a new session ID, since launchHasBegan
  // turns true just below and is not cleared in this file.
  if (session().launchHasBegan()) s.setSessionID(TAUtil::sessionId());
  s.recordLaunch();
  session().setLaunchHasBegan(true);
  // The upload job is requested only after the launch record is in the store.
  TallyGate::preparePerformJob(kTallyTriggerLaunch);
}

// Ends the session: a terminate record with the page views since the last end, an upload when
// the policy allows (not after a crash), and the records saved to the cache file and cleared.
// A crash saves at once on its own thread, as nothing queued after it would run.
void appTerminate(bool saveNow = false) {
  auto record = std::make_shared<TATerminate>();
  {
    auto& p = pages();
    std::lock_guard lock(p.mutex);
    record->pageViews.swap(p.pageViews);
  }
  // Seconds since the last launch, truncated to whole seconds. Anything over two hours is recorded
  // as one hour, so 9000 s becomes 3600.
  double duration = static_cast<double>(static_cast<std::int64_t>(tallyNow() - store().lastLaunchTime()));
  if (duration > 7200) duration = 3600.0;
  record->duration = duration;
  session().setDuration(duration);
  auto& location = TallyLocation::sharedInstance();
  // A fix is attached only when both coordinates are non-zero. It is then cleared, so the next
  // session end does not repeat it. gps_time goes from seconds to milliseconds.
  if (location.latitude() != 0 && location.longitude() != 0) {
    record->latitude = location.latitude();
    record->longitude = location.longitude();
    record->gps_time = static_cast<std::int64_t>(location.gps_time() * 1000);
    location.set(0, 0, 0);
  }
  store().append(TAList::Terminates, record);
  if (!TallyApp::sharedInstance().appCrashed()) TallyGate::preparePerformJob(kTallyTriggerTerminate);
  if (saveNow) {
    store().saveCacheFile();
  } else {
    store().saveCacheAndClean(true);
  }
}

// Run by the crash handlers once the report is written. A session that already ended is not
// ended again (its record is made); what its end queued is saved now, as the queue will not run.
void endSessionOnCrash() {
  TallyApp::sharedInstance().setAppCrashed(true);
  // Without a launch there is no session to end; only the crashed flag is set.
  if (!session().launchHasBegan()) return;
  const bool ended = session().appInBackGround();
  // Marking the session ended here keeps a later resign-active or terminate notification from
  // ending it again.
  session().setAppInBackGround(true);
  if (ended) {
    store().saveCacheFile();
  } else {
    appTerminate(true);
  }
}

void addObserverForSession() {
  // Observers are added once per process, however often startWithAppkey runs.
  if (session().observerAdded()) return;
  session().setObserverAdded(true);
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserverForName(kDidBecomeActive, platform::Value(), nullptr,
                            [](const platform::Notification&) { Tally::startSession(); });
  center.addObserverForName(kWillResignActive, platform::Value(), nullptr,
                            [](const platform::Notification&) { Tally::stopSession(false); });
  center.addObserverForName(kWillTerminate, platform::Value(), nullptr,
                            [](const platform::Notification&) { Tally::stopSession(true); });
  // The session-end hook is set before crash reporting is switched on from the stored setting, so
  // the handlers it enables find the hook in place.
  TallyCrash::setSessionEndOnCrash(endSessionOnCrash);
  Tally::setCrashReportEnabled(TallyApp::sharedInstance().postCrashReportEnabled());
}

}  // namespace

void Tally::startWithAppkey(const std::string& appKey) { startWithAppkey(appKey, 1, std::nullopt); }

void Tally::startWithAppkey(const std::string& appKey, int reportPolicy, const std::optional<std::string>& channelId) {
  auto& app = TallyApp::sharedInstance();
  tally::TALog(std::string("analytics sdk version ") + kSdkVersion + " , app version " + TAUtil::appVersionString());
  if (isBlankText(appKey)) {
    systemLog(
        "Tally: appkey can not be found or not valid. Tally methods must be called after [Tally startWithAppkey:]!");
    return;
  }
  // Registered as a secret so later log lines mask it.
  tally::TALogAddSecret(appKey);
  // What an earlier process's save, cut short, left beside the cache file.
  store().removeLeftoverCacheFiles();
  app.setAppid(appKey);
  platform::NotificationCenter::defaultCenter().post(kGotAppkeyNotification);
  // A blank channel is ignored, leaving any channel set earlier.
  if (channelId && !isBlankText(*channelId)) app.setChannel(*channelId);
  // A policy saved in the user defaults under "report_policy" overrides the one passed in.
  const platform::Value stored = platform::UserDefaults::standardUserDefaults().objectForKey("report_policy");
  app.setReportPolicy(stored.isNull() ? reportPolicy : stored.intValue());
  const std::string deviceId = TAProtocolData::sharedUDIDString();
  tally::TALogAddSecret(deviceId);
  addObserverForSession();
  // If no became-active notification has started a session within one second, the main queue
  // starts one.
  platform::DispatchQueue::main().after(1.0, [] {
    if (!session().firstStartSessionHasFinished()) startSession();
  });
}

void Tally::startSession() {
  // The flags are set before the launch thread starts. Events logged while it runs therefore count
  // as foreground events, and as pre-launch ones until appLaunch marks the launch.
  session().setAppInBackGround(false);
  session().setFirstStartSessionHasFinished(true);
  auto& threads = launchThreads();
  // The lock covers the push, so a concurrent join never swaps out a list in the middle of an
  // update.
  std::lock_guard lock(threads.mutex);
  threads.threads.emplace_back(appLaunch);
}

void Tally::stopSession(bool terminating) {
  if (terminating) session().setAppBeKilling(true);
  // A session ends once. The quit's will-terminate follows its will-resign-active within
  // milliseconds: a second record of the same session, without its pages, would reach the cache
  // file whenever the first end's save ran after it.
  const bool ended = session().appInBackGround();
  session().setAppInBackGround(true);
  // The launch record of this session is made before it ends.
  launchThreads().join();
  if (!ended) appTerminate();
  // The process ends after this notification: the saves queued by this and the last session end
  // finish first.
  if (terminating) store().waitForStoreQueue();
}

void Tally::setAppVersion(const std::string& version) { TallyApp::setAppVersion(version); }
void Tally::setCrashReportEnabled(bool enabled) { TallyCrash::setCrashReportEnabled(enabled); }
void Tally::setLogEnabled(bool enabled) { TallyApp::setLogEnabled(enabled); }
void Tally::setLogSendInterval(double seconds) { TallyApp::setLogSendInterval(seconds); }

void Tally::setLatitude(double latitude, double longitude) {
  // A zero in either coordinate rejects the fix, matching appTerminate, which treats zero as no
  // fix.
  if (latitude == 0.0 || longitude == 0.0) {
    tally::TALog("Latitude or longitude may be wrong.");
    return;
  }
  TallyLocation::sharedInstance().set(latitude, longitude, tallyNow());
}

void Tally::setLocation(const TallyLocationFix& location) { setLatitude(location.latitude, location.longitude); }

void Tally::setWrapperType(const std::string& type) {
  if (type.empty()) return;
  store().setWrapperType(type);
}
void Tally::setWrapperVersion(const std::string& version) {
  if (version.empty()) return;
  store().setWrapperVersion(version);
}

void Tally::setWrapperType(const std::string& type, const std::string& version) {
  setWrapperType(type);
  setWrapperVersion(version);
}

void Tally::logPageView(const std::string& page, int seconds) {
  tally::TALog("(logPageView) " + page + " " + std::to_string(seconds) + " ");
  // The call is logged before the check; blank pages and views under one second are dropped.
  if (isBlankText(page) || seconds < 1) return;
  auto& p = pages();
  std::lock_guard lock(p.mutex);
  p.pageViews.emplace_back(page, seconds);
}

void Tally::beginLogPageView(const std::string& page) {
  if (page.empty()) return;
  auto& p = pages();
  std::lock_guard lock(p.mutex);
  // Beginning a page again replaces its start time.
  p.started[page] = tallyNow();
}

void Tally::endLogPageView(const std::string& page) {
  double start;
  {
    auto& p = pages();
    std::lock_guard lock(p.mutex);
    auto it = p.started.find(page);
    // An end without a matching begin records nothing.
    if (it == p.started.end()) return;
    start = it->second;
    p.started.erase(it);
  }
  // Elapsed time is truncated to whole seconds, so a view shorter than one second becomes 0 and
  // logPageView drops it.
  logPageView(page, static_cast<int>(tallyNow() - start));
}

void Tally::event(const std::string& eventId) { eventJob(eventId, "", 1, 0); }
void Tally::event(const std::string& eventId, const std::string& label) { eventJob(eventId, label, 1, 0); }
void Tally::eventAcc(const std::string& eventId, std::int64_t count) { eventJob(eventId, "", count, 0); }
void Tally::event(const std::string& eventId, const std::string& label, std::int64_t count) {
  eventJob(eventId, label, count, 0);
}
// ms 0 passes eventJob's limit and records a duration of 0; eventLabelDurations, by contrast,
// needs at least 1 ms.
void Tally::eventDurations(const std::string& eventId, std::int64_t ms) { eventJob(eventId, "", 1, ms); }
void Tally::eventLabelDurations(const std::string& eventId, const std::string& label, std::int64_t ms) {
  if (ms < 1 || ms >= kMaxDurationMS) return;
  eventJob(eventId, label, 1, ms);
}

// The key of a running record: the event ID followed directly by the label or primary key.
static std::string timedKey(const std::string& a, const std::string& b) { return a + b; }

void Tally::beginEvent(const std::string& eventId, const std::string& label) {
  if (!validEventID(eventId)) return;
  auto record = std::make_shared<TAEvent>();
  record->event_id = eventId;
  record->label = label;
  // A timed event carries acc 0. endEvent removes it from the running list, fills in its duration
  // and places it like a counted one.
  record->acc = 0;
  store().beginRunning(TAList::Events, timedKey(eventId, label), record);
}

void Tally::endEvent(const std::string& eventId, const std::string& label) {
  if (!validEventID(eventId)) return;
  // In this file only beginEvent starts running records in the Events list, and it always makes a
  // TAEvent.
  const auto record = std::static_pointer_cast<TAEvent>(store().endRunning(TAList::Events, timedKey(eventId, label)));
  if (!record) return;
  record->updateDu();
  if (record->du < kMaxDurationMS) eventJob(record);
}

namespace {

// A key-value event; 0 ms means no duration.
void keyValueEvent(const std::string& eventId, const platform::Dictionary& attributes, std::int64_t ms) {
  // Empty attribute dictionaries are refused along with bad IDs.
  if (!validEventID(eventId) || attributes.empty()) return;
  auto record = std::make_shared<TAEkv>(eventId, std::nullopt, limitedAttributes(attributes));
  // A value of 0 leaves du unset.
  if (ms >= 1) record->du = ms;
  placeEkv(record);
  ekvPerformJob();
}

}  // namespace

void Tally::event(const std::string& eventId, const platform::Dictionary& attributes) {
  keyValueEvent(eventId, attributes, 0);
}

// A duration is passed on only when it is between 1 ms and just under two hours.
void Tally::eventAttributesDurations(const std::string& eventId, const platform::Dictionary& attributes,
                                     std::int64_t ms) {
  if (ms < 1 || ms >= kMaxDurationMS) return;
  keyValueEvent(eventId, attributes, ms);
}

void Tally::eventAttributesCounter(const std::string& eventId, const platform::Dictionary& attributes, int counter) {
  // A zero counter sends the attributes unchanged. Otherwise "__ct__" carries the counter as text,
  // and limitedAttributes keeps it beyond the ten.
  if (counter == 0) return event(eventId, attributes);
  platform::Dictionary copy = attributes;
  copy.set("__ct__", std::to_string(counter));
  event(eventId, copy);
}

void Tally::beginEventPrimarykey(const std::string& eventId, const std::string& primaryKey,
                                 const platform::Dictionary& attributes) {
  if (!validEventID(eventId) || primaryKey.empty() || attributes.empty()) return;
  auto record = std::make_shared<TAEkv>(eventId, primaryKey, limitedAttributes(attributes));
  store().beginRunning(TAList::Ekv, timedKey(eventId, primaryKey), record);
}

void Tally::endEventPrimarykey(const std::string& eventId, const std::string& primaryKey) {
  if (!validEventID(eventId) || primaryKey.empty()) return;
  const auto record = std::static_pointer_cast<TAEkv>(store().endRunning(TAList::Ekv, timedKey(eventId, primaryKey)));
  if (!record) return;
  record->updateDu();
  // Appended straight to the Ekv list instead of being placed by session state; the upload request
  // follows even when the duration was too long.
  if (record->du < kMaxDurationMS) store().append(TAList::Ekv, record);
  ekvPerformJob();
}

void Tally::gameEvent(const std::string& eventId, const platform::Dictionary& attributes, std::int64_t ms) {
  // 0 means no duration; any other value must be at least 1 ms and under kMaxDurationMS.
  if (ms != 0 && (ms < 1 || ms >= kMaxDurationMS)) return;
  if (!validEventID(eventId) || attributes.empty()) return;
  platform::Dictionary first;
  for (const auto& [k, v] : attributes) {
    // The first ten attributes in iteration order are kept, then passed through
    // filteredAttributes; here "__ct__" gets no exception.
    if (first.size() >= 10) break;
    first.set(k, v);
  }
  auto record = std::make_shared<TAEkv>(eventId, std::nullopt, platform::Dictionary{});
  record->type = "gkv";
  record->values = TAEkv::filteredAttributes(first, false);
  if (ms >= 1) record->du = ms;
  tally::TALog("event " + eventId);
  // Appended directly, like the end of a primary-key event, whatever the session state.
  store().append(TAList::Ekv, record);
  ekvPerformJob();
}

bool Tally::isStarted() {
  // Started means an app key is set and non-empty; it says nothing about a running session.
  const auto key = TallyApp::sharedInstance().appid();
  return key && !key->empty();
}
std::string Tally::appKey() { return TallyApp::sharedInstance().appid().value_or(""); }
std::string Tally::channel() { return TallyApp::sharedInstance().channel(); }
int Tally::reportPolicy() { return TallyApp::sharedInstance().reportPolicy(); }
std::string Tally::appVersion() { return TAUtil::appVersionString(); }
double Tally::logSendInterval() { return TallyApp::sharedInstance().logSendInterval(); }
bool Tally::logEnabled() { return TallyApp::sharedInstance().logEnabled(); }
int Tally::normalisedReportPolicy(int policy) { return TallyApp::normalisedReportPolicy(policy); }

std::vector<TallyEvent> Tally::recordedEvents() {
  // A record may sit in more than one list, as eventJob's comment allows, so pointers are
  // deduplicated.
  std::vector<std::shared_ptr<TABaseEvent>> all;
  for (TAList list : {TAList::Events, TAList::Ekv, TAList::Holding})
    for (const auto& r : store().records(list))
      if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
  // Ordered by timestamp, with the sequence number breaking ties.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a->ts != b->ts ? a->ts < b->ts : a->sequence < b->sequence;
  });
  std::vector<TallyEvent> out;
  const std::string version = TAUtil::appVersionString();
  // Only counted and key-value events are reported, and other record kinds are skipped. Every
  // entry carries the current app version.
  for (const auto& r : all) {
    if (const auto* e = dynamic_cast<const TAEvent*>(r.get())) {
      out.push_back({e->event_id, {}, platform::Date{e->ts}, version});
    } else if (const auto* k = dynamic_cast<const TAEkv*>(r.get())) {
      out.push_back({k->id, k->values, platform::Date{k->ts}, version});
    }
  }
  return out;
}

void Tally::waitUntilIdle() {
  // Launch threads come first, as they queue store work. Then the store queue drains, then the
  // send queue, and then the store queue again for anything sending queued.
  launchThreads().join();
  store().waitForStoreQueue();
  TallySender::sharedInstance().waitForSendQueue();
  store().waitForStoreQueue();
}
