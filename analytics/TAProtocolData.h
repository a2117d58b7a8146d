#pragma once

// Device and app facts the analytics records carry, asked again at every call (nothing is
// cached). TAProtocolData asks the platform; TAUtil is the facade the rest of the client uses,
// with the client's fixed values, digests, the session identifier and the byte-bounded prefix.
// A probe that finds nothing answers "".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

class TAProtocolData {
 public:
  static std::string dateString();  // "yyyy-MM-dd", default time zone
  static std::string timeString();  // "HH:mm:ss"
  static std::string dateString(platform::Date date);
  static std::string timeString(platform::Date date);
  static std::string timeMSString();  // "HH:mm:ss.SSS"
  static std::string latString() { return ""; }
  static std::string lngString() { return ""; }
  static std::string cpuString() { return ""; }
  // The kernel's name and release (uname).
  static std::string osString();
  static std::string osVersionString();
  // The machine's hardware name (uname), e.g. "x86_64".
  static std::string deviceModelString();
  // "<height> x <width>" in pixels of the host's screen.
  static std::string resolutionString();
  static std::string orientationString() { return "0"; }
  static bool isDeviceJailBreak() { return false; }
  static std::string deviceJailBreakString() { return isDeviceJailBreak() ? "YES" : "NO"; }
  static bool isPad();
  // "WiFi" when a wireless interface has an IPv4 address, "CellNetwork" when another non-loopback
  // interface that is up has one, else "".
  static std::string accessString();
  // Test hook: answer this instead of asking the interfaces (nullopt: ask again).
  static void setAccessStringOverride(std::optional<std::string> access);
  // Classifies interfaces (name, wireless) that are up with an IPv4 address and not loopback.
  struct Interface {
    std::string name;
    bool wireless = false;
  };
  static std::string accessStringForInterfaces(const std::vector<Interface>& interfaces);
  // No telephony here.
  static std::string carrierString() { return ""; }
  static std::string appPackageNameString();
  static std::string appDisplayNameString();
  static std::string appBundleVersionString();
  static std::string appShortVersionString();
  static std::string countryString();
  static std::string languageString();
  // Whole hours of the system time zone's offset, truncated toward zero ("-3" for GMT-3:30).
  static std::string timezoneString();
  // No vendor or advertising identifier on this platform.
  static std::string deviceIDVendorString() { return ""; }
  static std::string sharedUDIDString();
  static std::string UUIDString();
  static std::string UUIDMD5String();
  static std::string md5Value(const std::string& text);
};

class TAUtil {
 public:
  static std::string deviceMacAddressString() { return "02:00:00:00:00:00"; }
  static std::string sdkVersionString() { return "3.1.8"; }
  static std::string sdkTypeString() { return "iOS"; }
  static bool isDebugging() { return false; }
  // The version set through the client, else the bundle's build version.
  static std::string appVersionString();
  static int timezone();
  static int resolutionHeight();
  static int resolutionWidth();
  static std::string idfa() { return ""; }
  static std::string idfv() { return TAProtocolData::deviceIDVendorString(); }
  static std::string md5(const std::string& text);  // upper case
  static platform::Data md5DataWithData(const platform::Data& data);
  static platform::Data md5BytesWithString(const std::string& text);
  // "%02x" per byte; an empty input gives "".
  static std::string bytesToHexString(const std::uint8_t* bytes, std::size_t length);
  static std::string bytesToHexString(const platform::Data& data) { return bytesToHexString(data.data(), data.size()); }
  static std::string sha1WithData(const platform::Data& data);  // lower case
  static std::string sha1WithString(const std::string& text);
  // A new session identifier: MD5 of the time, the key and two random numbers.
  static std::string sessionId();
  // The longest prefix of at most n UTF-8 bytes that ends on a character boundary.
  static std::string getString(const std::string& text, std::size_t bytesLength);
  // Every UTF-16 unit one below (0 wraps to 65535).
  static std::string umStringDecode(const std::string& text);
};
