/*
 * Implements the analytics record types. Each stamped constructor records the clock time, the date
 * and time texts, the session identifier from an installed source and a process-wide sequence
 * number, while the Unstamped constructors used by decode leave those for the archive to fill.
 * Records are written to and read from a keyed archive under "self."-prefixed keys, render a debug
 * description, and build an attributes dictionary with per-type presence rules and byte cuts.
 * registerTAEventCoding maps each archive class name to its decode function; unarchiveRecordList
 * calls it before reading a list back.
 */
#include "analytics/TAEvents.h"

#include <cinttypes>
#include <cstdio>
#include <atomic>
#include <mutex>

#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "platform/foundation/Clock.h"

namespace {

// Seconds since 1970, with fraction, from the platform clock; ts and both du computations use it.
double now() { return platform::Clock::current()->now().timeIntervalSince1970; }

// Installed by setRecordSessionSource and atomic, so it can be set on one thread while records are
// made on another. Until it is set, records get an empty session identifier.
std::atomic<std::string (*)()> g_sessionSource{nullptr};

std::string currentSessionID() {
  const auto source = g_sessionSource.load();
  return source ? source() : std::string();
}

// Formats one value with printf rules into a 64-byte buffer; anything past 63 characters is cut
// off.
std::string fmt(const char* format, auto value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Logged by filteredAttributes for each non-string value it drops.
constexpr char kAttributeWarning[] =
    "(Warning) Tally event's keys and values must be string ,key's max length 128 and value's max length 256";

}  // namespace

TABaseEvent::TABaseEvent(std::string t)
    : type(std::move(t)),
      ts(now()),
      date(TAProtocolData::dateString()),
      time(TAProtocolData::timeString()),
      session_id(currentSessionID()) {
  // A function-local counter shared by every stamped record: the first record in the process gets
  // 1, the next 2, and so on. Decoded records keep 0.
  static std::atomic<std::uint64_t> counter{0};
  sequence = ++counter;
}

bool TABaseEvent::isEqual(const platform::Object& other) const {
  const auto* o = dynamic_cast<const TABaseEvent*>(&other);
  // Compares only the archive class name and ts, so two records of one class made at the same
  // instant are equal whatever their other fields; hashValue truncates ts, so equal records hash
  // alike.
  return o && o->archiveClassName() == archiveClassName() && o->ts == ts;
}

std::string TABaseEvent::description() const {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
  return "<" + archiveClassName() + "(" + addr + "): ts=" + fmt("%f", ts) + ", type=" + type + ", date=" + date +
         ", time=" + time + ", session_id=" + session_id + ", sendingFlag=" + std::to_string(sendingFlag) +
         ownDescription() + ">";
}

void TABaseEvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeString(type, "self.type");
  coder.encodeDouble(ts, "self.ts");
  coder.encodeString(date, "self.date");
  coder.encodeString(time, "self.time");
  coder.encodeString(session_id, "self.session_id");
  // sequence is not written, so a record read back from the cache has sequence 0.
  coder.encodeBool(sendingFlag, "self.sendingFlag");
}

void TABaseEvent::decodeBase(platform::KeyedUnarchiver& coder) {
  // A missing type keeps the one the decoding constructor set; missing strings become empty.
  if (auto s = coder.decodeString("self.type")) type = *s;
  ts = coder.decodeDouble("self.ts");
  date = coder.decodeString("self.date").value_or("");
  time = coder.decodeString("self.time").value_or("");
  session_id = coder.decodeString("self.session_id").value_or("");
  sendingFlag = coder.decodeBool("self.sendingFlag");
}

platform::Dictionary TABaseEvent::attributes() const {
  platform::Dictionary d{{"date", date}, {"time", time}};
  // session_id is left out when empty, as when no session source was installed.
  if (!session_id.empty()) d.set("session_id", session_id);
  return d;
}

// ---------------------------------------------------------------- TALaunch

std::shared_ptr<TALaunch> TALaunch::decode(platform::KeyedUnarchiver& coder) {
  // Unstamped construction reads no clock and takes no sequence number; every stamped field comes
  // from the archive.
  std::shared_ptr<TALaunch> r(new TALaunch(Unstamped{}));
  r->decodeBase(coder);
  return r;
}

// ---------------------------------------------------------------- TATerminate

void TATerminate::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TABaseEvent::encodeWithCoder(coder);
  coder.encodeDouble(duration, "self.duration");
  platform::Array pages;
  // Each page view becomes a two-element array [name, seconds]; decode expects exactly this shape.
  for (const auto& [name, seconds] : pageViews) pages.push_back(platform::Array{name, platform::Value::int64(seconds)});
  coder.encodeObject(platform::Value(std::move(pages)), "self.pageViews");
  coder.encodeDouble(latitude, "self.latitude");
  coder.encodeDouble(longitude, "self.longitude");
  coder.encodeInt64(gps_time, "self.gps_time");
}

std::shared_ptr<TATerminate> TATerminate::decode(platform::KeyedUnarchiver& coder) {
  std::shared_ptr<TATerminate> r(new TATerminate(Unstamped{}));
  r->decodeBase(coder);
  r->duration = coder.decodeDouble("self.duration");
  const platform::Value pages = coder.decodeObject("self.pageViews");
  if (const auto* a = pages.asArray()) {
    for (const auto& entry : *a) {
      const auto* pair = entry.asArray();
      // Entries that are not two-element arrays with a string name are skipped rather than failing
      // the whole record.
      if (pair && pair->size() == 2 && (*pair)[0].isString())
        r->pageViews.emplace_back((*pair)[0].stringValue(), (*pair)[1].longLongValue());
    }
  }
  r->latitude = coder.decodeDouble("self.latitude");
  r->longitude = coder.decodeDouble("self.longitude");
  r->gps_time = coder.decodeInt64("self.gps_time");
  return r;
}

std::string TATerminate::ownDescription() const {
  return ", duration=" + fmt("%f", duration) + ", pageViews=" + std::to_string(pageViews.size()) +
         ", latitude=" + fmt("%f", latitude) + ", longitude=" + fmt("%f", longitude) +
         ", gps_time=" + std::to_string(gps_time);
}

platform::Dictionary TATerminate::attributes() const {
  platform::Dictionary d = TABaseEvent::attributes();
  // duration is cut toward zero: 12.9 becomes 12.
  d.set("duration", platform::Value::int64(static_cast<std::int64_t>(duration)));
  if (!pageViews.empty()) {
    platform::Array pages;
    for (const auto& [name, seconds] : pageViews)
      pages.push_back(platform::Array{name, platform::Value::int64(seconds)});
    d.set("activities", std::move(pages));
  }
  // Coordinates are added only as a pair and only when both are nonzero; gps_time is checked on
  // its own, while hasGPSInfo needs all three.
  if (latitude != 0 && longitude != 0) {
    d.set("lat", latitude);
    d.set("lng", longitude);
  }
  if (gps_time >= 1) d.set("gps_time", platform::Value::int64(gps_time));
  return d;
}

// ---------------------------------------------------------------- TAEvent

void TAEvent::updateDu() { du = static_cast<std::int64_t>((now() - ts) * 1000); }

void TAEvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TABaseEvent::encodeWithCoder(coder);
  coder.encodeString(event_id, "self.event_id");
  coder.encodeString(label, "self.label");
  // acc and du are narrowed to 32 bits in the archive.
  coder.encodeInt32(static_cast<std::int32_t>(acc), "self.acc");
  coder.encodeInt32(static_cast<std::int32_t>(du), "self.du");
  coder.encodeObject(platform::Value(values), "self.values");
}

std::shared_ptr<TAEvent> TAEvent::decode(platform::KeyedUnarchiver& coder) {
  std::shared_ptr<TAEvent> r(new TAEvent(Unstamped{}));
  r->decodeBase(coder);
  r->event_id = coder.decodeString("self.event_id").value_or("");
  r->label = coder.decodeString("self.label").value_or("");
  r->acc = coder.decodeInt32("self.acc");
  r->du = coder.decodeInt32("self.du");
  const platform::Value v = coder.decodeObject("self.values");
  if (const auto* d = v.asDictionary()) r->values = *d;
  return r;
}

std::string TAEvent::ownDescription() const {
  // Attribute values and labels stay out of the log.
  return ", event_id=" + event_id + ", acc=" + std::to_string(acc) + ", du=" + std::to_string(du);
}

platform::Dictionary TAEvent::attributes() const {
  platform::Dictionary d = TABaseEvent::attributes();
  if (!label.empty()) {
    std::string shown = label;
    // A label over 256 bytes is logged in full and then cut with TAUtil::getString to 256 for the
    // dictionary; the stored label stays whole.
    if (label.size() > 256) {
      tally::TALog("(Warning) Tally event label (" + label + ") max bytes length > 256");
      shown = TAUtil::getString(label, 256);
    }
    d.set("label", shown);
  }
  if (!values.empty()) d.set("values", values);
  // ts is given in whole seconds and only when nonzero; tag is always present, even when event_id
  // is empty.
  if (ts != 0) d.set("ts", platform::Value::int64(static_cast<std::int64_t>(ts)));
  d.set("tag", event_id);
  // acc and du appear only when positive.
  if (acc >= 1) d.set("acc", platform::Value::int64(acc));
  if (du >= 1) d.set("du", platform::Value::int64(du));
  return d;
}

// ---------------------------------------------------------------- TAEkv

TAEkv::TAEkv(std::string i, std::optional<std::string> k, const platform::Dictionary& v)
    : TABaseEvent("ekv"), id(std::move(i)), key(std::move(k)), values(filteredAttributes(v)) {}

platform::Dictionary TAEkv::filteredAttributes(const platform::Dictionary& input, bool stringsOnly) {
  const std::size_t limit = input.contains("__ct__") ? 11 : 10;
  platform::Dictionary out;
  std::size_t looked = 0;
  for (const auto& [k, v] : input) {
    // Counts entries examined, not entries kept: with 12 entries where 3 of the first 10 are
    // non-strings, stringsOnly drops those 3, keeps 7 and never looks at the last 2.
    if (looked++ >= limit) break;
    if (!v.isString() && stringsOnly) {
      tally::TALog(kAttributeWarning);
      continue;
    }
    // Keys are cut with TAUtil::getString to 128 and string values to 256; non-string values are
    // kept only when stringsOnly is false.
    const std::string key = TAUtil::getString(k, 128);
    if (v.isString()) {
      out.set(key, TAUtil::getString(*v.asString(), 256));
    } else {
      out.set(key, v);
    }
  }
  return out;
}

void TAEkv::updateDu() { du = static_cast<std::int64_t>((now() - ts) * 1000); }

void TAEkv::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TABaseEvent::encodeWithCoder(coder);
  coder.encodeString(id, "self.id");
  // key is written only when it holds a value; decode assigns decodeString's optional result to it
  // directly.
  if (key) coder.encodeString(*key, "self.key");
  coder.encodeObject(platform::Value(values), "self.values");
  coder.encodeInt32(static_cast<std::int32_t>(du), "self.du");
}

std::shared_ptr<TAEkv> TAEkv::decode(platform::KeyedUnarchiver& coder) {
  std::shared_ptr<TAEkv> r(new TAEkv(Unstamped{}));
  r->decodeBase(coder);
  r->id = coder.decodeString("self.id").value_or("");
  r->key = coder.decodeString("self.key");
  const platform::Value v = coder.decodeObject("self.values");
  if (const auto* d = v.asDictionary()) r->values = *d;
  r->du = coder.decodeInt32("self.du");
  return r;
}

std::string TAEkv::ownDescription() const {
  return ", id=" + id + ", values=" + std::to_string(values.size()) + ", du=" + std::to_string(du);
}

platform::Dictionary TAEkv::attributes() const {
  platform::Dictionary d = TABaseEvent::attributes();
  d.set("id", id);
  std::size_t taken = 0;
  for (const auto& [k, v] : values) {
    // Decoded values never pass through filteredAttributes, so the ten-entry cap and the byte cuts
    // are applied again here; as in the filter, skipped non-strings still use up a slot.
    if (taken++ >= 10) break;
    // Non-string values are dropped only while type is "ekv"; a decoded record whose archived type
    // differs keeps them.
    if (type == "ekv" && !v.isString()) continue;
    d.set(TAUtil::getString(k, 128), v.isString() ? platform::Value(TAUtil::getString(*v.asString(), 256)) : v);
  }
  if (du >= 1) d.set("du", platform::Value::int64(du));
  // Unlike TAEvent, ts is always present here, in whole seconds.
  d.set("ts", platform::Value::int64(static_cast<std::int64_t>(ts)));
  return d;
}

// ---------------------------------------------------------------- TAError

void TAError::encodeWithCoder(platform::KeyedArchiver& coder) const {
  TABaseEvent::encodeWithCoder(coder);
  coder.encodeString(context, "self.context");
}

std::shared_ptr<TAError> TAError::decode(platform::KeyedUnarchiver& coder) {
  std::shared_ptr<TAError> r(new TAError(Unstamped{}));
  r->decodeBase(coder);
  r->context = coder.decodeString("self.context").value_or("");
  return r;
}

// Only the context's length is logged, never its text.
std::string TAError::ownDescription() const { return ", context=" + std::to_string(context.size()) + " bytes"; }

platform::Dictionary TAError::attributes() const {
  platform::Dictionary d = TABaseEvent::attributes();
  d.set("message_type", "error");
  d.set("context", context);
  // Replaces the stored session_id from the base attributes with the session current when the
  // dictionary is built.
  d.set("session_id", currentSessionID());
  return d;
}

// ---------------------------------------------------------------- lists

void tally::registerTAEventCoding() {
  // call_once makes repeated or concurrent calls register each class a single time; each name
  // matches that class's archiveClassName.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerCodingClass("TALaunch", [](platform::KeyedUnarchiver& c) -> std::shared_ptr<platform::Coding> {
      return TALaunch::decode(c);
    });
    platform::registerCodingClass("TATerminate", [](platform::KeyedUnarchiver& c) -> std::shared_ptr<platform::Coding> {
      return TATerminate::decode(c);
    });
    platform::registerCodingClass("TAEvent", [](platform::KeyedUnarchiver& c) -> std::shared_ptr<platform::Coding> {
      return TAEvent::decode(c);
    });
    platform::registerCodingClass(
        "TAEkv", [](platform::KeyedUnarchiver& c) -> std::shared_ptr<platform::Coding> { return TAEkv::decode(c); });
    platform::registerCodingClass("TAError", [](platform::KeyedUnarchiver& c) -> std::shared_ptr<platform::Coding> {
      return TAError::decode(c);
    });
  });
}

std::optional<platform::Data> tally::archiveRecordList(const TARecordList& list) {
  platform::Array items;
  items.reserve(list.size());
  for (const auto& r : list) items.emplace_back(std::static_pointer_cast<platform::Object>(r));
  return platform::KeyedArchiver::archivedDataWithRootObject(platform::Value(std::move(items)));
}

std::optional<TARecordList> tally::unarchiveRecordList(const platform::Data& data) {
  // Registration comes first so the unarchiver can build the record classes by name.
  tally::registerTAEventCoding();
  auto value = platform::KeyedUnarchiver::unarchiveObjectWithData(data);
  if (!value || !value->isArray()) return std::nullopt;
  TARecordList out;
  for (const auto& item : *value->asArray()) {
    auto record = item.asObject<TABaseEvent>();
    // One item that is not a record fails the whole list rather than returning part of it.
    if (!record) return std::nullopt;
    out.push_back(std::move(record));
  }
  return out;
}

// Records made before this runs carry an empty session identifier.
void tally::setRecordSessionSource(std::string (*source)()) { g_sessionSource = source; }
