/*
 * Keeps the process's analytics records in five lists plus a holding list, and the session
 * identifier, behind one mutex, and moves the records between memory, a binary property-list cache
 * file in Caches and the upload path. Records enter through append or place, takeForEntry hands
 * copies to an upload and flags each with sendingFlag, and removeSentRecords drops the flagged
 * ones from memory and from the file once the upload is accepted. Saves and loads run on the
 * serial store queue: a save merges what the file already holds with the records in memory, and
 * with clean removes exactly what it wrote. TallyJob's lock and jobRunning flag tell saves and
 * clears whether an upload is in flight; they take the job lock before mutex_. The file also
 * builds the upload header, a masked JSON text for the log, and request counters in user defaults.
 */
#include "analytics/TallyInternal.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "analytics/TAJson.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Archive data shorter than this is skipped rather than unarchived.
constexpr std::size_t kMinArchiveBytes = 11;

void removeFile(const std::string& path) { std::remove(path.c_str()); }

std::string internalSessionID() { return TallyInternal::sharedInstance().sessionID(); }
// The comma expression runs the registration while this file's statics are initialized; the source
// reads the session identifier lazily at each call.
[[maybe_unused]] const bool kSessionSourceInstalled = (tally::setRecordSessionSource(&internalSessionID), true);

}  // namespace

TallyJob& TallyJob::sharedInstance() {
  static TallyJob* instance = [] {
    auto* made = new TallyJob;
    // A process reset clears the upload flag under the job lock.
    platform::registerProcessReset([made] {
      std::lock_guard lock(made->lock());
      made->jobRunning = false;
    });
    return made;
  }();
  return *instance;
}

TallyInternal& TallyInternal::sharedInstance() {
  static TallyInternal* instance = [] {
    auto* made = new TallyInternal;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  return *instance;
}

TallyInternal::TallyInternal() : queue_("com.vantor.tally.store") {
  // Registers the event coding before any record list is archived or unarchived here.
  tally::registerTAEventCoding();
  sessionID_ = TAUtil::sessionId();
}

void TallyInternal::reset() {
  // An upload in flight is not waited for: it may wait on a collector that a test stopped.
  queue_.sync([] {});
  std::lock_guard lock(mutex_);
  launches_.clear();
  terminates_.clear();
  events_.clear();
  ekv_.clear();
  errors_.clear();
  holding_.clear();
  eventBeginTimes_.clear();
  ekvBeginTimes_.clear();
  lastLaunchTime_ = 0;
  wrapperType_.reset();
  wrapperVersion_.reset();
  errorSupportInfo_.clear();
  json_.clear();
  beforeSave_ = nullptr;
  sessionID_ = TAUtil::sessionId();
  // The observer is called with a new identifier while mutex_ is held.
  if (sessionIDObserver_) sessionIDObserver_(sessionID_);
}

TARecordList& TallyInternal::listOf(TAList list) {
  switch (list) {
    case TAList::Launches: return launches_;
    case TAList::Terminates: return terminates_;
    case TAList::Events: return events_;
    case TAList::Ekv: return ekv_;
    case TAList::Errors: return errors_;
    // Holding, and any value not listed, selects holding_.
    case TAList::Holding: break;
  }
  return holding_;
}
const TARecordList& TallyInternal::listOf(TAList list) const { return const_cast<TallyInternal*>(this)->listOf(list); }

void TallyInternal::append(TAList list, std::shared_ptr<TABaseEvent> record) {
  std::lock_guard lock(mutex_);
  listOf(list).push_back(std::move(record));
}

void TallyInternal::place(TAList list, const std::shared_ptr<TABaseEvent>& record, bool foreground, bool launched) {
  std::lock_guard lock(mutex_);
  // A record made in the foreground before the first launch goes to both its list and holding_; a
  // background record goes to holding_ alone.
  if (foreground) listOf(list).push_back(record);
  if (!foreground || !launched) holding_.push_back(record);
}

void TallyInternal::moveHoldingRecords() {
  std::lock_guard lock(mutex_);
  // Records placed in both lists before the first launch are moved once.
  for (const auto& r : holding_) {
    // "event" records go to events_, "ekv" and "gkv" to ekv_; records of any other type are
    // dropped when holding_ is cleared.
    TARecordList* list = r->type == "event" ? &events_ : (r->type == "ekv" || r->type == "gkv") ? &ekv_ : nullptr;
    if (!list) continue;
    // Compares pointers, so a record placed in both lists is not added twice.
    if (std::find(list->begin(), list->end(), r) == list->end()) list->push_back(r);
  }
  holding_.clear();
}

TARecordList TallyInternal::records(TAList list) const {
  std::lock_guard lock(mutex_);
  return listOf(list);
}

void TallyInternal::beginRunning(TAList list, const std::string& key, std::shared_ptr<TABaseEvent> record) {
  std::lock_guard lock(mutex_);
  // Ekv uses its own table; any other list shares eventBeginTimes_.
  auto& running = (list == TAList::Ekv ? ekvBeginTimes_ : eventBeginTimes_)[key];
  // The newest begin goes first, so endRunning pairs an end with the latest begin of the same key:
  // begin r1, begin r2, end gives r2.
  running.insert(running.begin(), std::move(record));
}

std::shared_ptr<TABaseEvent> TallyInternal::endRunning(TAList list, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& table = list == TAList::Ekv ? ekvBeginTimes_ : eventBeginTimes_;
  auto it = table.find(key);
  if (it == table.end() || it->second.empty()) return nullptr;
  auto record = it->second.front();
  it->second.erase(it->second.begin());
  return record;
}

void TallyInternal::recordLaunch() {
  std::lock_guard lock(mutex_);
  // Seconds since 1970.
  lastLaunchTime_ = platform::Clock::current()->now().timeIntervalSince1970;
  launches_.push_back(std::make_shared<TALaunch>());
}

double TallyInternal::lastLaunchTime() const {
  std::lock_guard lock(mutex_);
  return lastLaunchTime_;
}
std::optional<std::string> TallyInternal::wrapperType() const {
  std::lock_guard lock(mutex_);
  return wrapperType_;
}
std::optional<std::string> TallyInternal::wrapperVersion() const {
  std::lock_guard lock(mutex_);
  return wrapperVersion_;
}
void TallyInternal::setWrapperType(std::string type) {
  std::lock_guard lock(mutex_);
  wrapperType_ = std::move(type);
}
void TallyInternal::setWrapperVersion(std::string version) {
  std::lock_guard lock(mutex_);
  wrapperVersion_ = std::move(version);
}
platform::Dictionary TallyInternal::errorSupportInfo() const {
  std::lock_guard lock(mutex_);
  return errorSupportInfo_;
}
void TallyInternal::setErrorSupportInfo(platform::Dictionary info) {
  std::lock_guard lock(mutex_);
  errorSupportInfo_ = std::move(info);
}

TallyInternal::EntryRecords TallyInternal::takeForEntry() {
  std::lock_guard lock(mutex_);
  // The copies share the record objects, so the flags set below show in the lists in memory too;
  // launches are not handed over and leave memory here.
  EntryRecords taken{terminates_, events_, errors_, ekv_};
  for (const auto* list : {&taken.terminates, &taken.events, &taken.errors, &taken.ekv})
    for (const auto& r : *list) r->sendingFlag = true;
  launches_.clear();
  return taken;
}

bool TallyInternal::dropOldestRecord() {
  std::lock_guard lock(mutex_);
  TARecordList* oldestList = nullptr;
  // Launches are never dropped here. Only the front of each list is compared; on equal times the
  // earlier list in this order wins.
  for (TARecordList* list : {&terminates_, &events_, &ekv_, &errors_}) {
    if (list->empty()) continue;
    if (!oldestList || list->front()->ts < oldestList->front()->ts) oldestList = list;
  }
  // False when all four lists are empty.
  if (!oldestList) return false;
  oldestList->erase(oldestList->begin());
  return true;
}

std::string TallyInternal::sessionID() const {
  std::lock_guard lock(mutex_);
  return sessionID_;
}
void TallyInternal::setSessionID(std::string id) {
  std::lock_guard lock(mutex_);
  sessionID_ = std::move(id);
  if (sessionIDObserver_) sessionIDObserver_(sessionID_);
}
void TallyInternal::setSessionIDObserver(void (*observer)(const std::string&)) {
  std::lock_guard lock(mutex_);
  sessionIDObserver_ = observer;
  // Called at once with the current identifier, so a new observer starts in step; nullptr removes
  // the observer.
  if (observer) observer(sessionID_);
}
std::string TallyInternal::json() const {
  std::lock_guard lock(mutex_);
  return json_;
}

bool TallyInternal::hasJob() const {
  std::lock_guard lock(mutex_);
  // Launches count, unlike in dropOldestRecord.
  return !launches_.empty() || !terminates_.empty() || !events_.empty() || !ekv_.empty() || !errors_.empty();
}

void TallyInternal::removeInstanceData() {
  std::lock_guard lock(mutex_);
  launches_.clear();
  terminates_.clear();
  events_.clear();
  errors_.clear();
  ekv_.clear();
  // The holding list and ekv begin times stay.
  eventBeginTimes_.clear();
}

void TallyInternal::clearData() {
  {
    std::lock_guard lock(mutex_);
    json_.clear();
  }
  auto& job = TallyJob::sharedInstance();
  // The job lock is taken after mutex_ is released, keeping the order used by saveRecords; with an
  // upload in flight the records stay.
  std::lock_guard gate(job.lock());
  if (job.jobRunning) return;
  removeInstanceData();
}

void TallyInternal::removeMarkedRecords() {
  std::lock_guard lock(mutex_);
  for (TARecordList* list : {&launches_, &terminates_, &events_, &errors_, &ekv_}) {
    // Removes what a finished upload carried, from all five lists.
    std::erase_if(*list, [](const std::shared_ptr<TABaseEvent>& r) { return r->sendingFlag; });
  }
}

std::string TallyInternal::cacheFilePath() {
  return platform::Sandbox::caches() + "/." + TAProtocolData::appPackageNameString() + "_tallyCache.plist";
}

void TallyInternal::removeLeftoverCacheFiles() {
  // Runs on the store queue, so it cannot race this process's own saves of the cache file.
  queue_.async([] {
    const std::string path = cacheFilePath();
    auto entries = platform::FileManager::defaultManager().contentsOfDirectoryAtPath(platform::Sandbox::caches());
    for (const std::string& entry : entries ? *entries : std::vector<std::string>{}) {
      // A pid is returned only for an entry that is a leftover atomic write of the cache file.
      const auto writer = platform::FileManager::atomicWriteProcess(path, entry);
      // Only a name a process of this system can have written, and not this one's.
      if (!writer || *writer <= 0 || *writer > std::numeric_limits<pid_t>::max() || *writer == getpid()) continue;
      // kill with signal 0 only probes: 0 means the process exists, EPERM means it exists under
      // another user; only ESRCH, no such process, lets the file go.
      if (kill(static_cast<pid_t>(*writer), 0) == 0 || errno != ESRCH) continue;  // still writing
      removeFile(platform::Sandbox::caches() + "/" + entry);
    }
  });
}

void TallyInternal::setBeforeSaveHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  beforeSave_ = std::move(hook);
}

void TallyInternal::waitForStoreQueue() const {
  // Returns once everything queued before it has run.
  queue_.sync([] {});
}

namespace {
// An app being killed writes no cache file.
bool cacheFileWanted() {
  const auto& session = TallySession::sharedInstance();
  return !(session.appInBackGround() && session.appBeKilling());
}
}  // namespace

void TallyInternal::saveCacheAndClean(bool clean) {
  if (!hasJob()) return;
  // Whether to write is decided now, from the app's state at the call, and not when the save runs.
  queue_.async([this, clean, write = cacheFileWanted()] { saveRecords(clean, write); });
}

// Runs on the calling thread instead of the store queue, and never clears memory.
void TallyInternal::saveCacheFile() { saveRecords(false, cacheFileWanted()); }

void TallyInternal::saveRecords(bool clean, bool writeFile) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under mutex_ and run outside it, so it may call back into this object.
    hook = beforeSave_;
  }
  if (hook) hook();
  const std::string path = cacheFilePath();
  // Records an earlier save moved out of memory are in the file until a load takes them back: a
  // later save keeps them beside the ones in memory instead of writing over them.
  std::map<std::string, TARecordList> inFile;
  if (auto plist = platform::readPropertyListFile(path); plist && plist->isDictionary()) {
    if (const auto* old = plist->asDictionary()->get("body").asDictionary()) {
      for (const char* key : {"launch", "terminate", "event", "error", "ekv"}) {
        const platform::Value* v = old->find(key);
        // An entry that is missing, too short or fails to unarchive is left out of the merge.
        if (!v || !v->isData() || v->asData()->size() < kMinArchiveBytes) continue;
        if (auto records = tally::unarchiveRecordList(*v->asData())) inFile[key] = std::move(*records);
      }
    }
  }
  // What is saved from memory is exactly what is cleared afterwards: records added meanwhile stay.
  // Records an upload in flight carries stay out of the file: the envelope file keeps them, and
  // once the envelope is accepted they are gone; were they in the cache file too, the next launch
  // would send them again.
  std::set<const TABaseEvent*> saved;
  platform::Dictionary body;
  {
    auto& job = TallyJob::sharedInstance();
    std::lock_guard gate(job.lock());
    const bool inFlight = job.jobRunning;
    // The job lock before mutex_, the same order as clearData and the cleanup below.
    std::lock_guard lock(mutex_);
    const std::pair<const char*, const TARecordList*> lists[] = {
        {"launch", &launches_}, {"terminate", &terminates_}, {"event", &events_}, {"error", &errors_}, {"ekv", &ekv_}};
    for (const auto& [key, list] : lists) {
      // File records come before those in memory, keeping the oldest first; a key absent from the
      // file starts empty.
      TARecordList all = std::move(inFile[key]);
      std::vector<const TABaseEvent*> taken;
      for (const auto& r : *list) {
        // Without an upload in flight, flagged records of a failed upload are saved like any
        // other.
        if (inFlight && r->sendingFlag) continue;
        all.push_back(r);
        taken.push_back(r.get());
      }
      if (all.empty()) continue;
      if (auto data = tally::archiveRecordList(all)) {
        body.set(key, std::move(*data));
        // Only records whose list was archived count as saved, so with clean a failed archive
        // keeps its records in memory.
        saved.insert(taken.begin(), taken.end());
      }
    }
  }
  if (body.empty()) {
    // Nothing in memory or the file: the file goes too.
    removeFile(path);
  } else {
    // When an app in the background is being killed, nothing is written and the old file stays,
    // yet with clean the records still leave memory.
    if (writeFile) {
      platform::FileManager::defaultManager().createDirectoryAtPath(platform::Sandbox::caches(), true);
      if (!platform::writePropertyListFile(platform::Dictionary{{"body", std::move(body)}}, path,
                                           platform::PropertyListFormat::Binary, true)) {
        tally::TALog("cache file not written");
        return;  // keep the records in memory
      }
    }
  }
  // Without clean, memory is left as it was.
  if (!clean) return;
  auto& job = TallyJob::sharedInstance();
  std::lock_guard gate(job.lock());
  std::lock_guard lock(mutex_);
  json_.clear();
  // What the file holds leaves memory; an upload in flight keeps its own records.
  for (TARecordList* list : {&launches_, &terminates_, &events_, &errors_, &ekv_}) {
    // Matches by pointer, so records added while the file was being written stay.
    std::erase_if(*list, [&](const std::shared_ptr<TABaseEvent>& r) { return saved.count(r.get()) > 0; });
  }
  // Begin times stay while an upload runs.
  if (!job.jobRunning) eventBeginTimes_.clear();
}

void TallyInternal::dropSentFromCacheFile() {
  // Rewrites the file without the records unarchived with sendingFlag set, on the store queue.
  queue_.async([] {
    const std::string path = cacheFilePath();
    auto plist = platform::readPropertyListFile(path);
    if (!plist || !plist->isDictionary()) return;
    const auto* old = plist->asDictionary()->get("body").asDictionary();
    if (!old) return;
    platform::Dictionary body;
    bool dropped = false;
    // An entry that is not data, is too short or fails to unarchive is left out of a rewritten
    // file.
    for (const auto& [key, value] : *old) {
      if (!value.isData() || value.asData()->size() < kMinArchiveBytes) continue;
      auto records = tally::unarchiveRecordList(*value.asData());
      if (!records) continue;
      dropped =
          std::erase_if(*records, [](const std::shared_ptr<TABaseEvent>& r) { return r->sendingFlag; }) > 0 || dropped;
      if (records->empty()) continue;
      if (auto data = tally::archiveRecordList(*records)) body.set(key, std::move(*data));
    }
    // Nothing flagged: the file stays untouched.
    if (!dropped) return;
    if (body.empty()) {
      removeFile(path);
    } else if (!platform::writePropertyListFile(platform::Dictionary{{"body", std::move(body)}}, path,
                                                platform::PropertyListFormat::Binary, true)) {
      tally::TALog("cache file not written");
    }
  });
}

void TallyInternal::loadCache() {
  // Synchronous on the store queue, so it runs after every save queued before it.
  queue_.sync([this] {
    const std::string path = cacheFilePath();
    auto plist = platform::readPropertyListFile(path);
    // The file is removed before merging, so its records come back into memory only once.
    removeFile(path);
    if (!plist || !plist->isDictionary()) return;
    const platform::Value& body = plist->asDictionary()->get("body");
    if (const auto* d = body.asDictionary()) mergeCache(*d);
  });
}

void TallyInternal::mergeCache(const platform::Dictionary& body) {
  auto entry = [&](const char* key) -> std::optional<TARecordList> {
    const platform::Value* v = body.find(key);
    if (!v || !v->isData() || v->asData()->size() < kMinArchiveBytes) return std::nullopt;
    return tally::unarchiveRecordList(*v->asData());
  };
  std::lock_guard lock(mutex_);
  const std::pair<const char*, TARecordList*> lists[] = {
      {"launch", &launches_}, {"terminate", &terminates_}, {"event", &events_}, {"ekv", &ekv_}};
  auto append = [](TARecordList& list, const TARecordList& records) {
    list.insert(list.end(), records.begin(), records.end());
  };
  for (const auto& [key, list] : lists) {
    // File records go after those already in memory.
    if (auto records = entry(key)) append(*list, *records);
  }
  // Errors only come back into the same app version that recorded them.
  const auto stored = platform::UserDefaults::standardUserDefaults().stringForKey("TAAppVersion");
  if (!stored) {
    // With no stored version, errors already in memory are cleared as well.
    errors_.clear();
  } else if (platform::caseInsensitiveCompare(*stored, TAUtil::appVersionString()) == 0) {
    if (auto records = entry("error")) append(errors_, *records);
  }
}

platform::Dictionary TallyInternal::header(bool masked) const {
  auto& app = TallyApp::sharedInstance();
  // When masked, a non-empty value becomes kTAMaskedValue; an empty one stays empty.
  auto secret = [masked](const std::string& v) { return masked && !v.empty() ? std::string(kTAMaskedValue) : v; };
  platform::Dictionary h;
  h.set("appkey", secret(app.appid().value_or("")));
  h.set("channel", app.channel());
  h.set("sdk_type", TAUtil::sdkTypeString());
  h.set("os", TAProtocolData::osString());
  h.set("os_version", TAProtocolData::osVersionString());
  h.set("sdk_version", TAUtil::sdkVersionString());
  h.set("app_version", TAUtil::appVersionString());
  h.set("sv", TAProtocolData::appShortVersionString());
  h.set("device_model", TAProtocolData::deviceModelString());
  h.set("mc", TAUtil::deviceMacAddressString());
  h.set("device_id", secret(TAProtocolData::sharedUDIDString()));
  if (const auto idfa = TAUtil::idfa(); !idfa.empty()) h.set("idfa", secret(idfa));
  // An all-zero idfv is left out.
  if (const auto idfv = TAUtil::idfv(); !idfv.empty() && idfv != "00000000-0000-0000-0000-000000000000")
    h.set("idfv", secret(idfv));
  h.set("resolution", TAProtocolData::resolutionString());
  h.set("access", TAProtocolData::accessString());
  h.set("is_jailbroken", TAProtocolData::isDeviceJailBreak());
  h.set("carrier", TAProtocolData::carrierString());
  h.set("country", TAProtocolData::countryString());
  h.set("timezone", TAProtocolData::timezoneString());
  h.set("language", TAProtocolData::languageString());
  h.set("package_name", TAProtocolData::appPackageNameString());
  h.set("display_name", TAProtocolData::appDisplayNameString());
  // Only the wrapper fields are read under mutex_.
  std::lock_guard lock(mutex_);
  if (wrapperType_) h.set("wrapper_type", *wrapperType_);
  if (wrapperVersion_) h.set("wrapper_version", *wrapperVersion_);
  return h;
}

namespace {

// Attribute values and labels of events do not reach the log in the clear.
platform::Dictionary maskedAttributes(const TABaseEvent& record) {
  platform::Dictionary d = record.attributes();
  // Keys in this set keep their values; every other value is replaced.
  static const std::set<std::string> kPlain = {"date",     "time",       "session_id", "ts",           "tag",
                                               "acc",      "du",         "id",         "message_type", "context",
                                               "duration", "activities", "lat",        "lng",          "gps_time"};
  for (auto& [key, value] : d) {
    if (!kPlain.count(key)) value = kTAMaskedValue;
  }
  return d;
}

}  // namespace

// Builds the log text: launch, terminate, event and error lists become arrays of masked
// attributes, and ekv records are grouped by session. Example: two ekv records of session "s1" and
// a gkv of "s2" give "ekv": [{"s1": [a, b]}] and "gkv": [{"s2": [c]}].
void TallyInternal::updateJson() {
  platform::Dictionary body;
  {
    std::lock_guard lock(mutex_);
    const std::pair<const char*, const TARecordList*> lists[] = {
        {"launch", &launches_}, {"terminate", &terminates_}, {"event", &events_}, {"error", &errors_}};
    for (const auto& [key, list] : lists) {
      if (list->empty()) continue;
      platform::Array items;
      for (const auto& r : *list) items.push_back(maskedAttributes(*r));
      body.set(key, std::move(items));
    }
    platform::Dictionary ekvBySession, gkvBySession;
    for (const auto& r : ekv_) {
      platform::Dictionary& target = r->type == "gkv" ? gkvBySession : ekvBySession;
      platform::Value* list = target.find(r->session_id);
      if (!list) {
        // The list is looked up again after set, which may have stored a new value.
        target.set(r->session_id, platform::Array{});
        list = target.find(r->session_id);
      }
      list->asArray()->push_back(maskedAttributes(*r));
    }
    if (!ekvBySession.empty()) body.set("ekv", platform::Array{ekvBySession});
    if (!gkvBySession.empty()) body.set("gkv", platform::Array{gkvBySession});
  }
  // With no records json_ keeps its last text.
  if (body.empty()) return;
  TAJsonWriter writer;
  // header takes mutex_ itself, so it is built after the lock above is released.
  auto text = writer.stringWithObject(platform::Dictionary{{"header", header(true)}, {"body", std::move(body)}});
  std::lock_guard lock(mutex_);
  // A text that cannot be written leaves json_ empty.
  json_ = text.value_or("");
}

// ---------------------------------------------------------------- upload bookkeeping

void TallyInternal::updateSerialNum(int delta) {
  auto& d = platform::UserDefaults::standardUserDefaults();
  // Read, add and write back, then flushed to disk.
  d.setObject(static_cast<long long>(d.integerForKey("umSerialNum") + delta), "umSerialNum");
  d.synchronize();
}

void TallyInternal::setLastPostDate() {
  platform::UserDefaults::standardUserDefaults().setObject(TAProtocolData::dateString(), "lastPostDate");
  // Stores both a date string and seconds since 1970.
  platform::UserDefaults::standardUserDefaults().setObject(platform::Clock::current()->now().timeIntervalSince1970,
                                                           "lastPostInterval");
  platform::UserDefaults::standardUserDefaults().synchronize();
}

void TallyInternal::incrementRequest(bool success, std::int64_t usedMS) {
  auto& d = platform::UserDefaults::standardUserDefaults();
  const char* key = success ? "umSuccessfulRequests" : "umFailedRequests";
  d.setObject(static_cast<long long>(d.integerForKey(key) + 1), key);
  // A time under 1 ms leaves the last stored time as it was.
  if (usedMS >= 1) d.setObject(static_cast<long long>(usedMS), "umLastRequestSpentMS");
  d.synchronize();
}

void TallyInternal::removeSentRecords() {
  // Runs after an upload is accepted: flagged records leave memory now and the file later on the
  // store queue.
  removeMarkedRecords();
  dropSentFromCacheFile();
  std::lock_guard lock(mutex_);
  json_.clear();
}
