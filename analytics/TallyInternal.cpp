#include "analytics/TallyInternal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "analytics/TAJson.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr std::size_t kMinArchiveBytes = 11;

void removeFile(const std::string& path) { std::remove(path.c_str()); }

}  // namespace

TallyJob& TallyJob::sharedInstance() {
  static TallyJob* instance = [] {
    auto* made = new TallyJob;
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

TallyInternal::TallyInternal() : queue_("com.vantor.tally.store"), sendQueue_("com.vantor.tally.send") {
  tally::registerTAEventCoding();
  sessionID_ = TAUtil::sessionId();
}

void TallyInternal::reset() {
  // An upload in flight is not waited for: it may wait on a collector that a test stopped.
  queue_.sync([] {});
  std::lock_guard lock(mutex_);
  launches.clear();
  terminates.clear();
  events.clear();
  ekv.clear();
  errors.clear();
  tmpContainer.clear();
  eventBeginTimes.clear();
  ekvBeginTimes.clear();
  lastLaunchTime = 0;
  wrapperType.reset();
  wrapperVersion.reset();
  error_support_info.clear();
  json_.clear();
  beforeSave_ = nullptr;
  sessionID_ = TAUtil::sessionId();
}

std::string TallyInternal::sessionID() const {
  std::lock_guard lock(mutex_);
  return sessionID_;
}
void TallyInternal::setSessionID(std::string id) {
  std::lock_guard lock(mutex_);
  sessionID_ = std::move(id);
}
std::string TallyInternal::json() const {
  std::lock_guard lock(mutex_);
  return json_;
}

bool TallyInternal::hasJob() const {
  std::lock_guard lock(mutex_);
  return !launches.empty() || !terminates.empty() || !events.empty() || !ekv.empty() || !errors.empty();
}

void TallyInternal::removeInstanceData() {
  std::lock_guard lock(mutex_);
  launches.clear();
  terminates.clear();
  events.clear();
  errors.clear();
  ekv.clear();
  eventBeginTimes.clear();
}

void TallyInternal::clearData() {
  {
    std::lock_guard lock(mutex_);
    json_.clear();
  }
  auto& job = TallyJob::sharedInstance();
  std::lock_guard gate(job.lock());
  if (job.jobRunning) return;
  removeInstanceData();
}

void TallyInternal::removeMarkedRecords() {
  std::lock_guard lock(mutex_);
  for (TARecordList* list : {&launches, &terminates, &events, &errors, &ekv}) {
    std::erase_if(*list, [](const std::shared_ptr<TABaseEvent>& r) { return r->sendingFlag; });
  }
}

std::string TallyInternal::cacheFilePath() {
  return platform::Sandbox::caches() + "/." + TAProtocolData::appPackageNameString() + "_tallyCache.plist";
}

void TallyInternal::setBeforeSaveHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  beforeSave_ = std::move(hook);
}

void TallyInternal::waitForStoreQueue() const {
  queue_.sync([] {});
}

void TallyInternal::saveCacheAndClean(bool clean) {
  if (!hasJob()) return;
  queue_.async([this, clean] { saveRecords(clean); });
}

void TallyInternal::saveCacheFile() { saveRecords(false); }

void TallyInternal::saveRecords(bool clean) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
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
        if (!v || !v->isData() || v->asData()->size() < kMinArchiveBytes) continue;
        if (auto records = tally::unarchiveRecordList(*v->asData())) inFile[key] = std::move(*records);
      }
    }
  }
  // What is saved from memory is exactly what is cleared afterwards: records added meanwhile stay.
  std::set<const TABaseEvent*> saved;
  platform::Dictionary body;
  {
    std::lock_guard lock(mutex_);
    const std::pair<const char*, const TARecordList*> lists[] = {
        {"launch", &launches}, {"terminate", &terminates}, {"event", &events}, {"error", &errors}, {"ekv", &ekv}};
    for (const auto& [key, list] : lists) {
      TARecordList all = std::move(inFile[key]);
      all.insert(all.end(), list->begin(), list->end());
      if (all.empty()) continue;
      if (auto data = tally::archiveRecordList(all)) {
        body.set(key, std::move(*data));
        for (const auto& r : *list) saved.insert(r.get());
      }
    }
  }
  if (body.empty()) {
    removeFile(path);
  } else {
    const auto& session = TallySession::sharedInstance();
    if (!(session.appInBackGround() && session.appBeKilling())) {
      platform::FileManager::defaultManager().createDirectoryAtPath(platform::Sandbox::caches(), true);
      if (!platform::writePropertyListFile(platform::Dictionary{{"body", std::move(body)}}, path,
                                           platform::PropertyListFormat::Binary, true)) {
        tally::TALog("cache file not written");
        return;  // keep the records in memory
      }
    }
  }
  if (!clean) return;
  {
    std::lock_guard lock(mutex_);
    json_.clear();
  }
  auto& job = TallyJob::sharedInstance();
  std::lock_guard gate(job.lock());
  if (job.jobRunning) return;
  std::lock_guard lock(mutex_);
  for (TARecordList* list : {&launches, &terminates, &events, &errors, &ekv}) {
    std::erase_if(*list, [&](const std::shared_ptr<TABaseEvent>& r) { return saved.count(r.get()) > 0; });
  }
  eventBeginTimes.clear();
}

void TallyInternal::loadCache() {
  queue_.sync([this] {
    const std::string path = cacheFilePath();
    auto plist = platform::readPropertyListFile(path);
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
      {"launch", &launches}, {"terminate", &terminates}, {"event", &events}, {"ekv", &ekv}};
  auto append = [](TARecordList& list, const TARecordList& records) {
    list.insert(list.end(), records.begin(), records.end());
  };
  for (const auto& [key, list] : lists) {
    if (auto records = entry(key)) append(*list, *records);
  }
  // Errors only come back into the same app version that recorded them.
  const auto stored = platform::UserDefaults::standardUserDefaults().stringForKey("TAAppVersion");
  if (!stored) {
    errors.clear();
  } else if (platform::caseInsensitiveCompare(*stored, TAUtil::appVersionString()) == 0) {
    if (auto records = entry("error")) append(errors, *records);
  }
}

platform::Dictionary TallyInternal::header(bool masked) const {
  auto& app = TallyApp::sharedInstance();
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
  std::lock_guard lock(mutex_);
  if (wrapperType) h.set("wrapper_type", *wrapperType);
  if (wrapperVersion) h.set("wrapper_version", *wrapperVersion);
  return h;
}

namespace {

// Attribute values and labels of events do not reach the log in the clear.
platform::Dictionary maskedAttributes(const TABaseEvent& record) {
  platform::Dictionary d = record.attributes();
  static const std::set<std::string> kPlain = {"date",     "time",       "session_id", "ts",           "tag",
                                               "acc",      "du",         "id",         "message_type", "context",
                                               "duration", "activities", "lat",        "lng",          "gps_time"};
  for (auto& [key, value] : d) {
    if (!kPlain.count(key)) value = kTAMaskedValue;
  }
  return d;
}

}  // namespace

void TallyInternal::updateJson() {
  platform::Dictionary body;
  {
    std::lock_guard lock(mutex_);
    const std::pair<const char*, const TARecordList*> lists[] = {
        {"launch", &launches}, {"terminate", &terminates}, {"event", &events}, {"error", &errors}};
    for (const auto& [key, list] : lists) {
      if (list->empty()) continue;
      platform::Array items;
      for (const auto& r : *list) items.push_back(maskedAttributes(*r));
      body.set(key, std::move(items));
    }
    platform::Dictionary ekvBySession, gkvBySession;
    for (const auto& r : ekv) {
      platform::Dictionary& target = r->type == "gkv" ? gkvBySession : ekvBySession;
      platform::Value* list = target.find(r->session_id);
      if (!list) {
        target.set(r->session_id, platform::Array{});
        list = target.find(r->session_id);
      }
      list->asArray()->push_back(maskedAttributes(*r));
    }
    if (!ekvBySession.empty()) body.set("ekv", platform::Array{ekvBySession});
    if (!gkvBySession.empty()) body.set("gkv", platform::Array{gkvBySession});
  }
  if (body.empty()) return;
  TAJsonWriter writer;
  auto text = writer.stringWithObject(platform::Dictionary{{"header", header(true)}, {"body", std::move(body)}});
  std::lock_guard lock(mutex_);
  json_ = text.value_or("");
}
