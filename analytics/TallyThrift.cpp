/*
 * Builds one log entry for upload and, across launches, keeps the server's imprint, the identifier
 * tracking and the activation time in the standard user defaults under fixed keys. The device,
 * app, misc, activation and identifier parts are built once, until a process reset clears them.
 * Each toData call then refreshes the client stats, the sessions and instant messages and the
 * stored imprint before serialising. entityData deflates that result; while the raw or deflated
 * size is over its limit it bumps the serial number, drops the oldest stored record and tries
 * again. The mutex is recursive, so locked methods can call toData and each other.
 */
#include "analytics/TallyThrift.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "analytics/TAEvents.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr char kImprintKey[] = "umImprint";
constexpr char kIdTrackingKey[] = "umIDTracking";
constexpr char kActivateKey[] = "umActivateMsg";
constexpr char kZeroIdfv[] = "00000000-0000-0000-0000-000000000000";

platform::UserDefaults& thriftDefaults() { return platform::UserDefaults::standardUserDefaults(); }
double thriftNow() { return platform::Clock::current()->now().timeIntervalSince1970; }
// Truncates toward zero: 1.9999 s becomes 1999 ms.
std::int64_t ms(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0); }

void logException(const std::exception& e) {
  platform::systemLog(std::string("Exception occurred: ") + e.what() + ", (null)");
}

std::string toString(const platform::Data& d) { return std::string(d.begin(), d.end()); }
platform::Data bytesOf(const std::string& s) { return platform::Data(s.begin(), s.end()); }

// Returns nullopt only when nothing is stored under the key. Otherwise it returns the record after
// logging any exception thrown while deserialising it.
template <typename R>
std::optional<R> readStored(const char* key) {
  const auto data = thriftDefaults().dataForKey(key);
  if (!data) return std::nullopt;
  R record;
  try {
    tally::ttDeserialize(toString(*data), record);
  } catch (const std::exception& e) {
    logException(e);
  }
  return record;
}

// The record is serialised, stored as bytes and synchronised at once. Exceptions are logged and
// swallowed, so callers go on as if the write succeeded.
template <typename R>
void writeStored(const R& record, const char* key) {
  try {
    thriftDefaults().setObject(bytesOf(tally::ttSerialize(record)), key);
    thriftDefaults().synchronize();
  } catch (const std::exception& e) {
    logException(e);
  }
}

// "oid", and any domain not matched above, falls through to the shared UDID.
std::string domainValue(const std::string& domain) {
  if (domain == "mc") return TAUtil::deviceMacAddressString();
  if (domain == "idfa") return TAUtil::idfa();
  // An idfv equal to kZeroIdfv counts as empty, so it is neither snapshotted nor journalled.
  if (domain == "idfv") {
    const std::string v = TAUtil::idfv();
    return v == kZeroIdfv ? "" : v;
  }
  return TAProtocolData::sharedUDIDString();
}

// The order of this array is the order in which journals are appended.
const char* const kDomains[] = {"mc", "idfa", "idfv", "oid"};

// A domain's first value: no old identifier on the wire.
TTIdJournal firstJournal(const std::string& domain, const std::string& value, std::int64_t seconds) {
  TTIdJournal j;
  j.setDomain(domain);
  j.setNew_id(value);
  // ts here is in whole seconds, unlike the millisecond times elsewhere in the entry.
  j.setTs(seconds);
  return j;
}

}  // namespace

// ---------------------------------------------------------------- deflate

std::optional<platform::Data> TADeflated::deflatedData(const platform::Data& source) {
  // A level of -1 is zlib's Z_DEFAULT_COMPRESSION, and the prefix is empty.
  return deflatedDataPrefixedWith({}, -1, source);
}

std::optional<platform::Data> TADeflated::deflatedDataPrefixedWith(const platform::Data& prefix, int level,
                                                                   const platform::Data& source) {
  // compressBound gives the worst-case size. compress2 writes after the space kept for the prefix
  // and sets bound to the real compressed length, so the resize below trims the unused tail. The
  // prefix is copied in only after compression succeeds.
  uLongf bound = compressBound(static_cast<uLong>(source.size()));
  platform::Data out(prefix.size() + bound);
  if (compress2(out.data() + prefix.size(), &bound, source.data(), static_cast<uLong>(source.size()), level) != Z_OK)
    return std::nullopt;
  std::copy(prefix.begin(), prefix.end(), out.begin());
  out.resize(prefix.size() + bound);
  return out;
}

// ---------------------------------------------------------------- singleton

TallyThrift& TallyThrift::sharedInstance() {
  // The instance is created on the first call and never destroyed. Its reset is hooked to the
  // process reset so that the next locked call rebuilds everything.
  static TallyThrift* instance = [] {
    auto* made = new TallyThrift;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  return *instance;
}

TallyThrift::TallyThrift() = default;

// Clearing initialised_ makes the next ensureBuilt run build again, which rereads the defaults.
void TallyThrift::reset() {
  std::lock_guard lock(mutex_);
  entry_ = TTUALogEntry();
  activateMsg_.reset();
  idTracking_ = TTIdTracking();
  length_ = 0;
  initialised_ = false;
}

// Every caller holds mutex_ before calling this.
void TallyThrift::ensureBuilt() {
  if (!initialised_) build();
}

// Device, app and misc values are captured only here, so a later change such as a new access type
// is not seen until a reset. Sessions and instant messages start empty and are refilled on each
// toData. Client stats stay unset until buildClientStats finds a stored counter.
void TallyThrift::build() {
  initialised_ = true;
  entry_ = TTUALogEntry();
  entry_.unsetClient_stats();
  buildDeviceInfo();
  buildAppInfo();
  buildMiscInfo();
  buildActivateMsg();
  buildIdTracking();
  entry_.setSessions({});
  entry_.setInstant_msgs({});
}

void TallyThrift::buildDeviceInfo() {
  TTDeviceInfo d;
  d.setDevice_id(TAProtocolData::sharedUDIDString());
  d.setMac_address(TAUtil::deviceMacAddressString());
  d.setModel(TAProtocolData::deviceModelString());
  d.setOs(TAProtocolData::osString());
  d.setOs_version(TAProtocolData::osVersionString());
  d.setIs_jailbroken(TAProtocolData::isDeviceJailBreak());
  d.setResolution(TTResolution(TAUtil::resolutionHeight(), TAUtil::resolutionWidth()));
  entry_.setDevice_info(std::move(d));
}

void TallyThrift::buildAppInfo() {
  auto& app = TallyApp::sharedInstance();
  TTAppInfo a;
  a.setKey(app.appid().value_or(""));
  a.setVersion(TAUtil::appVersionString());
  a.setPackage_name(TAProtocolData::appPackageNameString());
  a.setSdk_type(1);
  a.setSdk_version(TAUtil::sdkVersionString());
  a.setChannel(app.channel());
  entry_.setApp_info(std::move(a));
}

void TallyThrift::buildMiscInfo() {
  TTMiscInfo m;
  m.setTime_zone(TAUtil::timezone());
  m.setLanguage(TAProtocolData::languageString());
  m.setCountry(TAProtocolData::countryString());
  m.setCarrier(TAProtocolData::carrierString());
  m.setDisplay_name(TAProtocolData::appDisplayNameString());
  const std::string access = TAProtocolData::accessString();
  // "WiFi" maps to 2, "CellNetwork" to 1, and anything else, empty included, to 0.
  m.setAccess_type(access == "WiFi" ? 2 : access == "CellNetwork" ? 1 : 0);
  entry_.setMisc_info(std::move(m));
}

void TallyThrift::buildActivateMsg() {
  // An activation message is created only while kActivateKey is absent. setActivateMsgFlag writes
  // that key after the server accepts an upload, so every entry carries the message until then.
  if (!thriftDefaults().objectForKey(kActivateKey).isNull()) return;
  activateMsg_ = TTActivateMsg(ms(thriftNow()));
  entry_.setActivate_msg(*activateMsg_);
}

// Runs when no tracking has been stored yet. Each domain with a non-empty value gets a version-1
// snapshot and a first journal, and the record is persisted before it is kept in idTracking_.
void TallyThrift::writeIdTracking() {
  TTIdTracking t;
  std::map<std::string, TTIdSnapshot> snapshots;
  std::vector<TTIdJournal> journals;
  const auto seconds = static_cast<std::int64_t>(thriftNow());
  for (const char* domain : kDomains) {
    const std::string v = domainValue(domain);
    if (v.empty()) continue;
    snapshots.emplace(domain, TTIdSnapshot(v, seconds, 1));
    journals.push_back(firstJournal(domain, v, seconds));
  }
  t.setSnapshots(std::move(snapshots));
  t.setJournals(std::move(journals));
  t.setChecksum("checksum");
  writeStored(t, kIdTrackingKey);
  idTracking_ = t;
}

// When stored tracking exists, its old journals are dropped and each domain is compared with its
// current value. The counter key is "um<domain>VersionNum", for example "umidfaVersionNum". An
// absent counter (0) counts as 1, and a domain whose counter is above 19 is skipped. For example,
// with stored idfa "A" at version 1 and no counter, a current "B" adds a journal A→B, makes the
// snapshot B at version 2 and stores a counter of 2. The result is persisted later, by
// saveIdTracking.
void TallyThrift::buildIdTracking() {
  if (thriftDefaults().objectForKey(kIdTrackingKey).isNull()) {
    writeIdTracking();
    entry_.setId_tracking(idTracking_);
    return;
  }
  idTracking_ = readStored<TTIdTracking>(kIdTrackingKey).value_or(TTIdTracking());
  idTracking_.setJournals({});
  // Snapshots can be unset when the stored bytes lacked them or failed to deserialise.
  if (!idTracking_.snapshotsIsSet()) idTracking_.setSnapshots({});
  auto snapshots = idTracking_.snapshots();
  auto journals = idTracking_.journals();
  const auto seconds = static_cast<std::int64_t>(thriftNow());
  for (const char* domain : kDomains) {
    const std::string counterKey = std::string("um") + domain + "VersionNum";
    long long n = thriftDefaults().integerForKey(counterKey);
    if (n == 0) n = 1;
    if (n > 19) continue;
    const std::string v = domainValue(domain);
    auto it = snapshots.find(domain);
    if (it != snapshots.end()) {
      // An empty current value leaves the existing snapshot untouched, and so does an unchanged
      // one.
      if (v.empty() || v == it->second.identity()) continue;
      journals.push_back(TTIdJournal(domain, it->second.identity(), v, seconds));
      it->second.setIdentity(v);
      it->second.setVersion(it->second.version() + 1);
      it->second.setTs(seconds);
      thriftDefaults().setObject(static_cast<long long>(n + 1), counterKey);
    } else if (!v.empty()) {
      // A domain seen for the first time takes its counter as its starting version.
      snapshots.emplace(domain, TTIdSnapshot(v, seconds, static_cast<std::int32_t>(n)));
      journals.push_back(firstJournal(domain, v, seconds));
    }
  }
  idTracking_.setSnapshots(std::move(snapshots));
  idTracking_.setJournals(std::move(journals));
  idTracking_.setChecksum("checksum");
  entry_.setId_tracking(idTracking_);
}

// The constructor's three zeros are unset again, so that only counters present in the defaults
// reach the wire. If none is stored, client_stats is left out entirely. The table pairs each
// defaults key with the setter that fills it.
void TallyThrift::buildClientStats() {
  TTClientStats stats(0, 0, 0);
  stats.unsetSuccessful_requests();
  stats.unsetFailed_requests();
  stats.unsetLast_request_spent_ms();
  const std::pair<const char*, void (TTClientStats::*)(std::int32_t)> keys[] = {
      {"umSuccessfulRequests", &TTClientStats::setSuccessful_requests},
      {"umFailedRequests", &TTClientStats::setFailed_requests},
      {"umLastRequestSpentMS", &TTClientStats::setLast_request_spent_ms}};
  bool any = false;
  for (const auto& [key, setter] : keys) {
    const platform::Value v = thriftDefaults().objectForKey(key);
    if (v.isNull()) continue;
    (stats.*setter)(v.intValue());
    any = true;
  }
  if (any) {
    entry_.setClient_stats(std::move(stats));
  } else {
    entry_.unsetClient_stats();
  }
}

// The store hands over its pending records, and the wire structs are filled directly. Records of
// an unexpected dynamic type are skipped. Each terminate becomes a Session whose start is end
// minus duration, all in ms. For example, ts 1000.5 and duration 30 give end 1000500, start 970500
// and duration 30000.
void TallyThrift::buildSessionsAndInstantMessages() {
  auto& store = TallyInternal::sharedInstance();
  auto [terminates, events, errors, ekv] = store.takeForEntry();
  auto& raw = entry_.raw();
  raw.sessions.clear();
  for (const auto& r : terminates) {
    const auto* t = dynamic_cast<const TATerminate*>(r.get());
    if (!t) continue;
    tally_wire::Session s;
    s.__set_id(t->session_id);
    s.__set_end_time(ms(t->ts));
    s.__set_start_time(ms(t->ts - t->duration));
    s.__set_duration(ms(t->duration));
    if (!t->pageViews.empty()) {
      s.__isset.pages = true;
      for (const auto& [name, seconds] : t->pageViews) {
        tally_wire::Page p;
        // Seconds are truncated before scaling, so 2.7 s becomes 2000 ms.
        p.__set_page_name(name);
        // 32-bit arithmetic, then widened.
        p.__set_duration(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(seconds)) * 1000u));
        s.pages.push_back(std::move(p));
      }
    }
    if (t->hasGPSInfo()) {
      s.__isset.locations = true;
      // gps_time is scaled to ms in the same way, here without any truncation cast.
      s.locations.push_back(std::move(TTLocation(t->latitude, t->longitude, t->gps_time * 1000)).takeRaw());
    }
    raw.sessions.push_back(std::move(s));
  }
  raw.__isset.sessions = true;

  raw.instant_msgs.clear();
  // Searches from the newest message back for the same session id and appends a new message when
  // none is found. The returned reference is used at once, before the next push_back could move
  // the vector's storage.
  auto messageFor = [&raw](const std::string& sessionId) -> tally_wire::InstantMsg& {
    for (auto it = raw.instant_msgs.rbegin(); it != raw.instant_msgs.rend(); ++it)
      if (it->id == sessionId) return *it;
    tally_wire::InstantMsg m;
    m.__set_id(sessionId);
    raw.instant_msgs.push_back(std::move(m));
    return raw.instant_msgs.back();
  };
  for (const auto& r : events) {
    const auto* e = dynamic_cast<const TAEvent*>(r.get());
    if (!e) continue;
    tally_wire::Event ev;
    ev.__set_name(e->event_id);
    tally_wire::PropertyValue pv;
    pv.__set_string_value(e->label);
    // The event's label is stored under a property keyed by the event's own id.
    ev.properties.emplace(e->event_id, std::move(pv));
    ev.__isset.properties = true;
    ev.__set_duration(e->du);
    ev.__set_acc(static_cast<std::int32_t>(e->acc));
    ev.__set_ts(ms(e->ts));
    auto& m = messageFor(e->session_id);
    m.events.push_back(std::move(ev));
    m.__isset.events = true;
  }
  for (const auto& r : errors) {
    const auto* e = dynamic_cast<const TAError*>(r.get());
    if (!e) continue;
    // Unlike events, each error always gets a message of its own, even when one already exists for
    // its session.
    tally_wire::InstantMsg m;
    m.__set_id(e->session_id);
    tally_wire::Error err;
    err.__set_ts(ms(e->ts));
    err.__set_context(e->context);
    m.errors.push_back(std::move(err));
    m.__isset.errors = true;
    raw.instant_msgs.push_back(std::move(m));
  }
  for (const auto& r : ekv) {
    const auto* e = dynamic_cast<const TAEkv*>(r.get());
    if (!e) continue;
    tally_wire::Event ev;
    ev.__set_name(e->id);
    // Strings become string_value, and numbers and decimals become long_value. A value of any
    // other kind leaves an empty PropertyValue under its key.
    for (const auto& [key, value] : e->values) {
      tally_wire::PropertyValue pv;
      if (value.isString()) {
        pv.__set_string_value(*value.asString());
      } else if (value.isNumber() || value.isDecimal()) {
        pv.__set_long_value(value.longLongValue());
      }
      ev.properties.emplace(key, std::move(pv));
    }
    ev.__isset.properties = true;
    ev.__set_duration(e->du);
    ev.__set_ts(ms(e->ts));
    auto& m = messageFor(e->session_id);
    m.events.push_back(std::move(ev));
    m.__isset.events = true;
  }
  raw.__isset.instant_msgs = true;
}

// The keys are sorted case-insensitively; the stable sort keeps map order for keys that differ
// only in case. For each key the text is key + value + ts + guid, with the version added at the
// end. For example, {"a": value "x", ts 5, guid "g"} at version 2 gives "ax5g2", which is then
// MD5-hashed and hex-encoded.
std::string TallyThrift::generateImprintChecksum(const TTImprint& imprint) {
  const auto& property = imprint.raw().property;
  std::vector<std::string> keys;
  for (const auto& [k, v] : property) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return platform::caseInsensitiveCompare(a, b) < 0;
  });
  std::string text;
  for (const auto& k : keys) {
    const auto& v = property.at(k);
    text += k + v.value + std::to_string(v.ts) + v.guid;
  }
  text += std::to_string(imprint.version());
  return platform::hexString(platform::md5(std::string_view(text)), false);
}

bool TallyThrift::validateImprintChecksum(const std::optional<TTImprint>& imprint) {
  // An absent imprint, or one without a property map, never validates.
  if (!imprint || !imprint->raw().__isset.property) return false;
  return generateImprintChecksum(*imprint) == imprint->checksum();
}

void TallyThrift::buildImprint() {
  // Only a stored imprint whose checksum still matches is attached. Otherwise the entry keeps
  // whatever imprint it already carried.
  if (thriftDefaults().objectForKey(kImprintKey).isNull()) return;
  auto stored = readStored<TTImprint>(kImprintKey);
  if (validateImprintChecksum(stored)) entry_.setImprint(*stored);
}

// Incoming keys overwrite stored ones, and stored keys missing from the incoming imprint are kept.
// The version comes from the incoming imprint. The checksum is recomputed over the merged map, so
// it validates again in buildImprint.
void TallyThrift::updateImprint(const TTImprint& imprint) {
  std::lock_guard lock(mutex_);
  TTImprint stored = readStored<TTImprint>(kImprintKey).value_or(TTImprint());
  auto merged = stored.raw().property;
  for (const auto& [k, v] : imprint.raw().property) merged[k] = v;
  stored.raw().property = std::move(merged);
  stored.raw().__isset.property = true;
  stored.setVersion(imprint.version());
  stored.setChecksum(generateImprintChecksum(stored));
  writeStored(stored, kImprintKey);
}

bool TallyThrift::isResponseOK(const platform::Data& reply) {
  TTResponse response;
  try {
    tally::ttDeserialize(toString(reply), response);
  } catch (const std::exception& e) {
    logException(e);
  }
  // Acceptance needs resp_code to be set and equal to 1. An imprint is merged only on acceptance
  // and only when its own checksum validates.
  const bool ok = response.resp_codeIsSet() && response.resp_code() == 1;
  if (ok && response.imprintIsSet()) {
    const TTImprint imprint = response.imprint();
    if (validateImprintChecksum(imprint)) updateImprint(imprint);
  }
  return ok;
}

// Stores the activation time only once, then removes the message from the entry. Because the key
// now exists, a rebuild after a reset does not create the message again.
void TallyThrift::setActivateMsgFlag() {
  std::lock_guard lock(mutex_);
  ensureBuilt();
  if (!entry_.activate_msgIsSet()) return;
  if (thriftDefaults().objectForKey(kActivateKey).isNull()) {
    thriftDefaults().setObject(platform::Value::int64(entry_.activate_msg().ts()), kActivateKey);
    thriftDefaults().synchronize();
  }
  entry_.unsetActivate_msg();
  activateMsg_.reset();
}

void TallyThrift::saveIdTracking() {
  std::lock_guard lock(mutex_);
  ensureBuilt();
  // With no snapshots there is nothing to persist.
  if (!idTracking_.snapshotsIsSet() || idTracking_.raw().snapshots.empty()) return;
  // Clearing the journals means the next entry carries only the changes made since this save.
  idTracking_.setJournals({});
  entry_.setId_tracking(idTracking_);
  writeStored(idTracking_, kIdTrackingKey);
}

std::string TallyThrift::serialize() {
  try {
    return tally::ttSerialize(entry_);
  } catch (const std::exception& e) {
    logException(e);
    // A failed serialisation returns an empty string, which toData passes on as empty data.
    return "";
  }
}

// The oldest terminate, event, key-value event or error leaves the store.
bool TallyThrift::dropOldestRecord() { return TallyInternal::sharedInstance().dropOldestRecord(); }

// Only the per-upload parts are rebuilt on each call. The raw limit is 4 MiB, and length_ is
// updated only for an entry under it.
std::optional<platform::Data> TallyThrift::toData() {
  std::lock_guard lock(mutex_);
  ensureBuilt();
  buildClientStats();
  buildSessionsAndInstantMessages();
  buildImprint();
  const std::string bytes = serialize();
  if (bytes.size() >= kMaxRawBytes) return std::nullopt;
  length_ = static_cast<std::int32_t>(bytes.size());
  return bytesOf(bytes);
}

// For example, a raw entry that fits but deflates to 210,000 bytes gives 205 whole KiB, which is
// not under the limit. The serial number is then bumped, the oldest record dropped, and the loop
// retried. When nothing is left to drop, the result is nullopt. The dropped count is logged only
// once an entry fits.
std::optional<platform::Data> TallyThrift::entityData() {
  std::lock_guard lock(mutex_);
  int dropped = 0;
  for (;;) {
    auto raw = toData();
    if (raw) {
      auto deflated = TADeflated::deflatedData(*raw);
      if (deflated && deflatedSizeFits(deflated->size())) {
        if (dropped) tally::TALog("entry over its size limits: " + std::to_string(dropped) + " oldest records dropped");
        return deflated;
      }
    }
    // Over a limit: a different envelope next time, and the backlog shrinks until it fits.
    TallyInternal::sharedInstance().updateSerialNum(1);
    if (!dropOldestRecord()) return std::nullopt;
    ++dropped;
  }
}

// Deserialisation failures are logged, and the entry is returned as far as it was filled.
TTUALogEntry TallyThrift::fromData(const platform::Data& data) const {
  TTUALogEntry entry;
  try {
    tally::ttDeserialize(toString(data), entry);
  } catch (const std::exception& e) {
    logException(e);
  }
  return entry;
}

std::string TallyThrift::description() const {
  std::lock_guard lock(mutex_);
  // The entry's text is passed through TALogMasked before it is embedded.
  return "<TallyThrift: _UALogEntry=" + tally::TALogMasked(entry_.description()) + ">";
}

std::int32_t TallyThrift::lastLength() const {
  std::lock_guard lock(mutex_);
  return length_;
}

TTUALogEntry TallyThrift::logEntry() const {
  std::lock_guard lock(mutex_);
  return entry_;
}
