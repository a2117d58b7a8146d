/*
 * Answers device and app facts by asking the platform at each call: uname fields, the screen size
 * in pixels, the main bundle's info keys, the locale, the network interfaces and the shared
 * identifier. Dates and times go through a new formatter fixed to the POSIX locale and the default
 * time zone, so the patterns keep their digits and field order. accessString first checks a
 * process-wide override under a mutex and only then walks the interface list; a process reset
 * clears the override. The TAUtil part builds digests, hex strings and the session identifier on
 * top of these helpers.
 */
#include "analytics/TAProtocolData.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "analytics/TASharedUDID.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Random.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/TimeZone.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"

namespace {

std::string format(const char* pattern, platform::Date date) {
  // The POSIX locale keeps the pattern's fields literal whatever the user's region; a formatter is
  // built on every call.
  platform::DateFormatter formatter(pattern, platform::Locale("en_US_POSIX"), platform::TimeZone::defaultTimeZone());
  return formatter.stringFromDate(date);
}
std::string formatNow(const char* pattern) { return format(pattern, platform::Clock::current()->now()); }

std::string infoString(const char* key) {
  const platform::Value v = platform::Bundle::mainBundle().objectForInfoDictionaryKey(key);
  // A missing key and a non-string value both give "".
  return v.isString() ? v.stringValue() : "";
}

utsname machineName() {
  utsname u{};
  // On failure the zeroed struct is answered, so every name field reads as "".
  if (uname(&u) != 0) return utsname{};
  return u;
}

bool isWireless(const std::string& name) {
  // The kernel lists wireless devices under /sys/class/net/<name>/wireless.
  std::error_code ec;
  // A name starting with "wl" also counts as wireless when the sysfs entry is absent; the
  // error_code overload keeps a failing check from throwing.
  return std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec) || name.rfind("wl", 0) == 0;
}

}  // namespace

std::string TAProtocolData::dateString() { return formatNow("yyyy-MM-dd"); }
std::string TAProtocolData::timeString() { return formatNow("HH:mm:ss"); }
std::string TAProtocolData::dateString(platform::Date date) { return format("yyyy-MM-dd", date); }
std::string TAProtocolData::timeString(platform::Date date) { return format("HH:mm:ss", date); }
std::string TAProtocolData::timeMSString() { return formatNow("HH:mm:ss.SSS"); }

std::string TAProtocolData::osString() { return machineName().sysname; }
std::string TAProtocolData::osVersionString() { return machineName().release; }
std::string TAProtocolData::deviceModelString() { return machineName().machine; }

std::string TAProtocolData::resolutionString() {
  char buf[64];
  // Height comes first: a 390 by 844 point screen at scale 3 gives "2532 x 1170".
  std::snprintf(buf, sizeof buf, "%d x %d", TAUtil::resolutionHeight(), TAUtil::resolutionWidth());
  return buf;
}

bool TAProtocolData::isPad() {
  return platform::UIDevice::currentDevice().userInterfaceIdiom() == platform::UIUserInterfaceIdiom::Pad;
}

std::string TAProtocolData::accessStringForInterfaces(const std::vector<Interface>& interfaces) {
  // Any wireless interface wins whatever its position, e.g. {eth0, wlan0} gives "WiFi", {eth0}
  // gives "CellNetwork" and an empty list gives "".
  for (const auto& i : interfaces)
    if (i.wireless) return "WiFi";
  return interfaces.empty() ? "" : "CellNetwork";
}

namespace {
std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& accessOverride() {
  // Allocated once and never freed, so it outlives static destruction; the reset hook clears it
  // under the same mutex the setters use.
  static std::optional<std::string>* o = [] {
    auto* made = new std::optional<std::string>;
    platform::registerProcessReset([made] {
      std::lock_guard lock(overrideMutex());
      made->reset();
    });
    return made;
  }();
  return *o;
}
}  // namespace

void TAProtocolData::setAccessStringOverride(std::optional<std::string> access) {
  // Touches accessOverride before locking so its one-time setup, which registers a hook that takes
  // this mutex, never runs while the lock is held.
  accessOverride();
  std::lock_guard lock(overrideMutex());
  accessOverride() = std::move(access);
}

std::string TAProtocolData::accessString() {
  {
    accessOverride();
    std::lock_guard lock(overrideMutex());
    // A set override, even "", is answered without looking at any interface.
    if (accessOverride()) return *accessOverride();
  }
  std::vector<Interface> found;
  ifaddrs* list = nullptr;
  // If the list can't be read the answer is "", the same as having no connection.
  if (getifaddrs(&list) != 0) return "";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Only IPv4 entries count, so an interface with only IPv6 addresses is never seen.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    // An interface with several IPv4 addresses is added once per address; the classification
    // doesn't mind duplicates.
    found.push_back({a->ifa_name, isWireless(a->ifa_name)});
  }
  // Freed before classifying, since the names were copied into found.
  freeifaddrs(list);
  return accessStringForInterfaces(found);
}

std::string TAProtocolData::appPackageNameString() { return infoString("CFBundleIdentifier"); }
std::string TAProtocolData::appDisplayNameString() { return infoString("CFBundleDisplayName"); }
std::string TAProtocolData::appBundleVersionString() { return infoString("CFBundleVersion"); }
std::string TAProtocolData::appShortVersionString() { return infoString("CFBundleShortVersionString"); }
std::string TAProtocolData::countryString() { return platform::Locale::currentLocale().countryCode(); }
std::string TAProtocolData::languageString() {
  const auto languages = platform::Locale::preferredLanguages();
  return languages.empty() ? "" : languages.front();
}
std::string TAProtocolData::timezoneString() { return std::to_string(TAUtil::timezone()); }

std::string TAProtocolData::sharedUDIDString() {
  // A std::exception from the identifier is logged and turned into "".
  try {
    return TASharedUDID::value();
  } catch (const std::exception& e) {
    platform::systemLog(std::string("Exception occurred: ") + e.what() + ", (null)");
    return "";
  }
}

std::string TAProtocolData::UUIDString() { return platform::makeUUIDString(); }
std::string TAProtocolData::UUIDMD5String() { return md5Value(UUIDString()); }
std::string TAProtocolData::md5Value(const std::string& text) { return TAUtils::md5Value(text); }

// ---------------------------------------------------------------- TAUtil

std::string TAUtil::appVersionString() {
  const std::string set = TallyApp::sharedInstance().appVersion();
  // An empty version set on the client falls back to the bundle's build version.
  return set.empty() ? TAProtocolData::appBundleVersionString() : set;
}

// Integer division truncates toward zero: -12600 seconds gives -3, +19800 gives 5.
int TAUtil::timezone() { return static_cast<int>(platform::TimeZone::systemTimeZone().secondsFromGMT() / 3600); }

int TAUtil::resolutionHeight() {
  const auto& screen = platform::UIScreen::mainScreen();
  // Points times scale; the cast drops any fraction.
  return static_cast<int>(screen.bounds().size.height * screen.scale());
}
int TAUtil::resolutionWidth() {
  const auto& screen = platform::UIScreen::mainScreen();
  return static_cast<int>(screen.bounds().size.width * screen.scale());
}

std::string TAUtil::md5(const std::string& text) { return TAUtils::md5Value(text); }
platform::Data TAUtil::md5DataWithData(const platform::Data& data) { return platform::md5(data); }
platform::Data TAUtil::md5BytesWithString(const std::string& text) { return platform::md5(std::string_view(text)); }

std::string TAUtil::bytesToHexString(const std::uint8_t* bytes, std::size_t length) {
  // A null pointer or zero length answers "" before any data is built.
  if (!bytes || length < 1) return "";
  return platform::hexString(platform::Data(bytes, bytes + length), false);
}

std::string TAUtil::sha1WithData(const platform::Data& data) {
  return platform::hexString(platform::sha1(data), false);
}
std::string TAUtil::sha1WithString(const std::string& text) {
  return platform::hexString(platform::sha1(std::string_view(text)), false);
}

std::string TAUtil::sessionId() {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%f", platform::Clock::current()->now().timeIntervalSince1970);
  // Without an app id the text "(null)" is hashed in its place.
  const std::string key = TallyApp::sharedInstance().appid().value_or("(null)");
  // Two random numbers make identifiers built in the same microsecond differ; the digest fixes the
  // length.
  return md5(std::string(buf) + key + std::to_string(platform::random32()) + std::to_string(platform::random32()));
}

std::string TAUtil::getString(const std::string& text, std::size_t bytesLength) {
  return tally::utf8Prefix(text, bytesLength);
}

std::string TAUtil::umStringDecode(const std::string& text) {
  std::u16string units = platform::toUTF16(text);
  // Each UTF-16 unit is lowered by one, e.g. "Ifmmp" becomes "Hello".
  for (auto& u : units) u = static_cast<char16_t>(u - 1);
  return platform::fromUTF16(units);
}
