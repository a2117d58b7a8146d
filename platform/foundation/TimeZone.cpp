/*
 * Wraps ICU zones in TimeZone values and keeps process-wide system and default zones. Named
 * lookups reject ICU's unknown zone, and fixed offsets become SimpleTimeZone objects named
 * "GMT+hhmm". The system zone is read lazily from TZ, then /etc/localtime, /etc/timezone and ICU
 * host detection, else GMT. It is cached in a mutex-guarded ZoneState that the registered process
 * reset empties. The default zone follows the system zone while it is unset.
 */
#include "platform/foundation/TimeZone.h"

#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/foundation/IcuText.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

// Inclusive bound for fixed offsets: 64800 seconds either side of GMT.
constexpr long kMaxOffsetSeconds = 18 * 3600;

struct ZoneState {
  std::mutex mutex;
  std::optional<TimeZone> system;
  std::optional<TimeZone> defaultZone;
};

// Built on first use. call_once registers the reset hook once, and that hook empties both cached
// zones so the next reads start over.
ZoneState& state() {
  static ZoneState s;
  static std::once_flag registered;
  std::call_once(registered, [] {
    registerProcessReset([] {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.system.reset();
      s.defaultZone.reset();
    });
  });
  return s;
}

// ICU answers an unrecognised ID with its unknown zone rather than null, so a zone counts as found
// only when its ID is non-empty and differs from that one.
bool isUnknown(const icu::TimeZone& zone) {
  icu::UnicodeString id;
  icu::UnicodeString unknownId;
  zone.getID(id);
  icu::TimeZone::getUnknown().getID(unknownId);
  return id.isEmpty() || id == unknownId;
}

// "/usr/share/zoneinfo/Asia/Shanghai" -> "Asia/Shanghai".
std::string zoneNameFromPath(const std::string& path) {
  static const std::string marker = "zoneinfo/";
  // "/usr/share/zoneinfo/posix/Europe/Paris" yields "posix/Europe/Paris" before the prefix is
  // stripped; without the marker, the empty result is later rejected by timeZoneWithName.
  auto at = path.rfind(marker);
  if (at == std::string::npos) return {};
  std::string name = path.substr(at + marker.size());
  for (const char* prefix : {"posix/", "right/"}) {
    if (name.rfind(prefix, 0) == 0) name.erase(0, std::string(prefix).size());
  }
  return name;
}

// An unset TZ gives nullopt so the host is tried, and a set but unknown name also ends in nullopt.
// An absolute path is named by its symlink target, or by the path itself when it is no symlink or
// the target holds no "zoneinfo/".
std::optional<TimeZone> zoneFromEnvironment() {
  const char* tz = std::getenv("TZ");
  if (!tz) return std::nullopt;
  std::string value = tz;
  if (value.empty()) return TimeZone::timeZoneWithName("UTC");  // as the C library reads it
  if (value[0] == ':') value.erase(0, 1);
  if (!value.empty() && value[0] == '/') {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(value, ec);
    std::string name = zoneNameFromPath(ec ? value : target.string());
    if (name.empty()) name = zoneNameFromPath(value);
    return TimeZone::timeZoneWithName(name);
  }
  return TimeZone::timeZoneWithName(value);
}

std::optional<TimeZone> zoneFromHost() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto zone = TimeZone::timeZoneWithName(zoneNameFromPath(target.string()))) return zone;
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    if (auto zone = TimeZone::timeZoneWithName(line)) return zone;
  }
  std::unique_ptr<icu::TimeZone> detected(icu::TimeZone::detectHostTimeZone());
  // ICU's unknown zone counts as no answer.
  if (detected && !isUnknown(*detected)) {
    icu::UnicodeString id;
    std::string name;
    detected->getID(id).toUTF8String(name);
    return TimeZone::timeZoneWithName(name);
  }
  return std::nullopt;
}

TimeZone readSystemZone() {
  if (auto zone = zoneFromEnvironment()) return *zone;
  if (auto zone = zoneFromHost()) return *zone;
  return TimeZone::GMT();
}

}  // namespace

TimeZone::TimeZone(std::string name, std::shared_ptr<const icu::TimeZone> zone)
    : name_(std::move(name)), zone_(std::move(zone)) {}

// The name is kept as given, not as ICU's canonical ID, and equality compares names, so "UTC" and
// "Etc/UTC" are unequal.
std::optional<TimeZone> TimeZone::timeZoneWithName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::shared_ptr<const icu::TimeZone> zone(icu::TimeZone::createTimeZone(foundation_internal::toUnicodeString(name)));
  if (!zone || isUnknown(*zone)) return std::nullopt;
  return TimeZone(std::string(name), std::move(zone));
}

std::optional<TimeZone> TimeZone::timeZoneForSecondsFromGMT(long seconds) {
  if (seconds < -kMaxOffsetSeconds || seconds > kMaxOffsetSeconds) return std::nullopt;
  std::string name = "GMT";
  if (seconds != 0) {
    // Leftover seconds are dropped from the name only: -19800 gives 5 hours 30 minutes, so
    // "GMT-0530", while ICU gets the exact offset in milliseconds.
    long magnitude = seconds < 0 ? -seconds : seconds;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", seconds < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    name += buf;
  }
  auto zone =
      std::make_shared<icu::SimpleTimeZone>(static_cast<int32_t>(seconds * 1000), icu::UnicodeString::fromUTF8(name));
  return TimeZone(name, std::move(zone));
}

TimeZone TimeZone::GMT() {
  static const TimeZone gmt = *timeZoneForSecondsFromGMT(0);
  return gmt;
}

TimeZone TimeZone::systemTimeZone() {
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.system) return *s.system;
  }
  // Read outside the lock so file and ICU work blocks no one; if two threads race, the first
  // stored zone wins and both return it.
  TimeZone zone = readSystemZone();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.system) s.system = zone;
  return *s.system;
}

void TimeZone::setSystemTimeZone(const TimeZone& zone) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.system = zone;
}

void TimeZone::resetSystemTimeZone() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.system.reset();
}

TimeZone TimeZone::defaultTimeZone() {
  auto& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.defaultZone) return *s.defaultZone;
  }
  // Called after the lock is released because systemTimeZone takes the same non-recursive mutex.
  return systemTimeZone();
}

void TimeZone::setDefaultTimeZone(const TimeZone& zone) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaultZone = zone;
}

void TimeZone::resetDefaultTimeZone() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.defaultZone.reset();
}

long TimeZone::secondsFromGMT() const { return secondsFromGMTForDate(Date::now()); }

long TimeZone::secondsFromGMTForDate(Date date) const {
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  // local=false reads the date as UTC. Raw and daylight offsets are in milliseconds, so New York
  // in summer gives -18000000 + 3600000, which is -14400 seconds. Failure gives 0.
  zone_->getOffset(date.timeIntervalSince1970 * 1000.0, false, raw, dst, status);
  if (U_FAILURE(status)) return 0;
  return (static_cast<long>(raw) + dst) / 1000;
}

bool TimeZone::isDaylightSavingTimeForDate(Date date) const {
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  zone_->getOffset(date.timeIntervalSince1970 * 1000.0, false, raw, dst, status);
  return U_SUCCESS(status) && dst != 0;
}

std::string TimeZone::abbreviation() const { return abbreviationForDate(Date::now()); }

std::string TimeZone::abbreviationForDate(Date date) const {
  UErrorCode status = U_ZERO_ERROR;
  // The "z" pattern in en_US gives the short specific name; failure or empty output falls back to
  // the zone's name.
  icu::SimpleDateFormat format(icu::UnicodeString("z", ""), icu::Locale("en_US"), status);
  if (U_FAILURE(status)) return name_;
  format.adoptTimeZone(makeICUTimeZone().release());
  icu::UnicodeString text;
  format.format(date.timeIntervalSince1970 * 1000.0, text);
  std::string out = foundation_internal::toUTF8(text);
  return out.empty() ? name_ : out;
}

std::unique_ptr<icu::TimeZone> TimeZone::makeICUTimeZone() const {
  // A clone per caller, since adopters take ownership and delete it; the shared zone_ stays
  // untouched.
  return std::unique_ptr<icu::TimeZone>(zone_->clone());
}

}  // namespace platform
