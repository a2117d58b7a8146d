#pragma once

// The analytics client's toolbox (digests, query strings, URL escaping, typed reads, Base64,
// JSON) and its diagnostics: TALog writes "Tally: <text>" to the system log only while the
// client's logging switch is on, with every registered secret masked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

inline constexpr char kTAUtilsVersion[] = "1.2.4";
// What a secret is replaced by in the log.
inline constexpr char kTAMaskedValue[] = "<masked>";

class TAUtils {
 public:
  // MD5 of the UTF-8 bytes up to the first NUL: 32 upper-case hexadecimal digits.
  static std::string md5Value(const std::string& text);
  // "" unless the value is a dictionary and the key non-empty; strings as they are, null as "",
  // other values by their description, a missing one as "(null)".
  static std::string getStringFromDictionary(const platform::Value& dictionary, const std::string& key);
  // INT64_MAX unless found as a number or a string of a pure integer.
  static std::int64_t getIntergerFromDictionary(const platform::Value& dictionary, const std::string& key);
  static platform::Dictionary getDictionaryFromDictionary(const platform::Value& dictionary, const std::string& key);
  static platform::Dictionary dictionaryWithQueryString(const std::string& query);
  static std::string queryStringWithDictionary(const platform::Dictionary& dictionary);
  // UTF-8 only: nullopt for an empty text; the text itself when n is 0 or it fits; else the
  // longest whole-character prefix of at most n bytes.
  static std::optional<std::string> subString(const std::string& text, std::size_t bytesLength);
  // The same in another encoding (an ICU converter name such as "GB18030", "Big5", "Shift_JIS",
  // "UTF-16LE" or "ISO-8859-1"): nullopt for an empty text; the text itself when bytesLength is 0,
  // when it fits, or when it cannot be converted; else its longest prefix of whole characters
  // whose encoded form fits in bytesLength bytes (returned in UTF-8).
  static std::optional<std::string> subString(const std::string& text, const std::string& encoding,
                                              std::size_t bytesLength);
  static bool isPureInt(const std::string& text);
  static bool isPureFloat(const std::string& text);
  static std::string urlEncode(const std::string& text);
  static std::string urlDecode(const std::string& text);
  static std::string base64Encode(const std::string& text);
  static std::string base64EncodeData(const platform::Data& data);
  // JSON through the client's own writer and parser; failures logged with their trace.
  static std::optional<std::string> JSONFragment(const platform::Value& value);
  static std::optional<platform::Value> JSONValue(const std::string& text);
  static void setOpenLog(bool open);
  static bool openLog();
  static void setPrefix(const std::string& prefix);
  // Prints "[HH:mm:ss.SSS(  tid)] - [prefix ]message \n" to standard output while openLog is on.
  static void outLog(const std::optional<std::string>& message);
  static std::uint32_t getRand(std::uint32_t min, std::uint32_t max);
  // The path of a resource inside a bundle folder of the main bundle's resources.
  static std::optional<std::string> getBundleRes(const std::optional<std::string>& name, const std::string& bundleName);
};

namespace tally {

// The longest prefix of at most n UTF-8 bytes that ends on a character boundary.
std::string utf8Prefix(const std::string& text, std::size_t bytesLength);

// The client's debug logger, on while the client's logging switch is (TallyApp::setLogEnabled).
void TALog(const std::string& message);
void setTALogEnabled(bool enabled);
bool TALogEnabled();
// Values that TALog never prints in the clear (application key, device identifiers). Empty and
// very short values are ignored.
void TALogAddSecret(const std::string& secret);
// The text with every registered secret masked.
std::string TALogMasked(const std::string& text);

}  // namespace tally