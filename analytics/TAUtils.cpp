/*
 * Implements the client's helper routines and its two loggers. Most helpers are stateless
 * conversions built on the platform's string, digest and JSON code, on ICU for byte-limited
 * truncation in other encodings, and on TAStringEncoding for Base64. The two log switches and the
 * outLog prefix live in one process-wide UtilsState. Its mutex guards them, and the process-reset
 * hook clears them. Setters take the lock, and readers copy what they need under it before
 * formatting.
 */
#include "analytics/TAUtils.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "analytics/TAJson.h"
#include "analytics/TAStringEncoding.h"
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

namespace {

// logEnabled switches TALog, openLog switches outLog, and prefix is put before each outLog
// message.
struct UtilsState {
  std::mutex mutex;
  bool logEnabled = false;
  bool openLog = false;
  std::string prefix;
};

UtilsState& utilsState() {
  // Created once on first use and never destroyed, so the reset hook holding the raw pointer stays
  // valid; the hook puts all three fields back to their defaults.
  static UtilsState* s = [] {
    auto* made = new UtilsState;
    platform::registerProcessReset([made] {
      std::lock_guard lock(made->mutex);
      made->logEnabled = false;
      made->openLog = false;
      made->prefix.clear();
    });
    return made;
  }();
  return *s;
}

// True only when strtod or strtoll consumes the whole string. The length check refuses an embedded
// NUL: "12\0x" parses two characters of four. strto* skip leading white space, so " 12" passes
// while "12 " fails.
bool scanAll(const std::string& text, bool floating) {
  if (text.empty()) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  if (floating) {
    std::strtod(begin, &end);
  } else {
    std::strtoll(begin, &end, 10);
  }
  if (end == begin) return false;
  return *end == '\0' && static_cast<std::size_t>(end - begin) == text.size();
}

}  // namespace

std::string TAUtils::md5Value(const std::string& text) {
  // The view stops at the first NUL, so "ab\0cd" hashes like "ab".
  const std::string_view upToNul(text.c_str());
  return platform::hexString(platform::md5(upToNul), true);
}

std::string TAUtils::getStringFromDictionary(const platform::Value& dictionary, const std::string& key) {
  if (!dictionary.isDictionary() || key.empty()) return "";
  const platform::Value* v = dictionary.asDictionary()->find(key);
  if (!v) return "(null)";
  if (v->isString()) return *v->asString();
  if (v->isNull()) return "";
  return v->description();
}

std::int64_t TAUtils::getIntergerFromDictionary(const platform::Value& dictionary, const std::string& key) {
  constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();
  if (!dictionary.isDictionary() || key.empty()) return kNotFound;
  const platform::Value* v = dictionary.asDictionary()->find(key);
  if (!v) return kNotFound;
  // Numbers go through longLongValue; strings count only when isPureInt accepts all of them.
  if (v->isNumber() || v->isDecimal()) return v->longLongValue();
  if (v->isString() && isPureInt(*v->asString())) return std::strtoll(v->asString()->c_str(), nullptr, 10);
  return kNotFound;
}

platform::Dictionary TAUtils::getDictionaryFromDictionary(const platform::Value& dictionary, const std::string& key) {
  if (!dictionary.isDictionary() || key.empty()) return {};
  const platform::Value* v = dictionary.asDictionary()->find(key);
  if (v && v->isDictionary()) return *v->asDictionary();
  return {};
}

platform::Dictionary TAUtils::dictionaryWithQueryString(const std::string& query) {
  platform::Dictionary out;
  // Splits on '&' and then on '=' before decoding, so a value holding %26 or %3D keeps its '&' or
  // '='. A part without exactly one '=', such as "flag" or "a=b=c", is dropped.
  for (const auto& part : platform::componentsSeparatedByString(query, "&")) {
    const auto pieces = platform::componentsSeparatedByString(part, "=");
    if (pieces.size() != 2) continue;
    out.set(urlDecode(pieces[0]), urlDecode(pieces[1]));
  }
  return out;
}

std::string TAUtils::queryStringWithDictionary(const platform::Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    if (!out.empty()) out += '&';
    // Keys are written as they are and only values are escaped; non-string values go in as their
    // description.
    out += key + "=" + urlEncode(value.isString() ? *value.asString() : value.description());
  }
  return out;
}

std::optional<std::string> TAUtils::subString(const std::string& text, std::size_t bytesLength) {
  if (text.empty()) return std::nullopt;
  if (bytesLength == 0 || text.size() <= bytesLength) return text;
  return tally::utf8Prefix(text, bytesLength);
}

namespace {

// Bytes the first `units` UTF-16 units of the text take in the converter's encoding; nullopt when
// a character has no form there.
std::optional<std::size_t> encodedLength(UConverter* converter, const icu::UnicodeString& text, int32_t units) {
  // The reset clears any partial state left on the converter by an earlier call. With no output
  // buffer ICU only measures: U_BUFFER_OVERFLOW_ERROR is the normal result carrying the length,
  // and any other failure means a character the stop callback refused.
  ucnv_resetFromUnicode(converter);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_fromUChars(converter, nullptr, 0, text.getBuffer(), units, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  return static_cast<std::size_t>(length);
}

}  // namespace

std::optional<std::string> TAUtils::subString(const std::string& text, const std::string& encoding,
                                              std::size_t bytesLength) {
  if (text.empty()) return std::nullopt;
  if (bytesLength == 0) return text;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(encoding.c_str(), &status), ucnv_close);
  // An encoding name ICU cannot open leaves the text unchanged.
  if (U_FAILURE(status) || !converter) return text;
  // The stop callback makes an unmappable character a failure instead of a substitute, so such a
  // text comes back whole.
  ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  const auto whole = encodedLength(converter.get(), unicode, unicode.length());
  if (!whole || *whole == 0 || *whole <= bytesLength) return text;
  // Character boundaries, then the longest prefix that fits (lengths grow with the prefix).
  std::vector<int32_t> ends;
  // ends[i] is the UTF-16 index after i + 1 code points, so a prefix never splits a surrogate
  // pair.
  for (int32_t at = 0; at < unicode.length();) {
    at = unicode.moveIndex32(at, 1);
    ends.push_back(at);
  }
  std::size_t low = 0, high = ends.size();  // prefixes of `low` characters fit
  // Example: "héllo" in ISO-8859-1 with 3 bytes. mid 3 fits, so low becomes 3; mid 4 needs 4
  // bytes, so high becomes 3; the result is "hél".
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    const auto length = encodedLength(converter.get(), unicode, ends[mid - 1]);
    if (!length) return text;
    if (*length <= bytesLength) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  std::string out;
  // When not even one character fits, such as any character in UTF-16LE with a 1-byte limit, the
  // result is an empty string, not nullopt.
  if (low > 0) unicode.tempSubString(0, ends[low - 1]).toUTF8String(out);
  return out;
}

bool TAUtils::isPureInt(const std::string& text) { return scanAll(text, false); }
bool TAUtils::isPureFloat(const std::string& text) { return scanAll(text, true); }

std::string TAUtils::urlEncode(const std::string& text) {
  // Unreserved characters stay; everything else, the listed delimiters included, is escaped.
  static const std::string kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Tests one byte at a time, so each byte of a multi-byte UTF-8 character is escaped on its
    // own: "é" becomes "%C3%A9" and a space becomes "%20".
    if (kUnreserved.find(ch) != std::string::npos) {
      out += ch;
    } else {
      // Four bytes hold '%', two hexadecimal digits and the terminator.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
      out += buf;
    }
  }
  return out;
}

std::string TAUtils::urlDecode(const std::string& text) {
  auto decoded = platform::percentUnescape(text);
  // Text that cannot be unescaped is returned as given.
  return decoded ? *decoded : text;
}

std::string TAUtils::base64Encode(const std::string& text) {
  // Padded RFC 4648 alphabet: "A" gives "QQ==".
  return TAStringEncoding::rfc4648Base64StringEncoding()->encodeString(text);
}
std::string TAUtils::base64EncodeData(const platform::Data& data) {
  return TAStringEncoding::rfc4648Base64StringEncoding()->encode(data);
}

std::optional<std::string> TAUtils::JSONFragment(const platform::Value& value) {
  TAJsonWriter writer;
  auto out = writer.stringWithFragment(value);
  // The failure is logged with the writer's error trace, and nullopt is passed on.
  if (!out) platform::systemLog("-JSONFragment failed. Error trace is: (" + writer.errorTraceDescription() + ")");
  return out;
}

std::optional<platform::Value> TAUtils::JSONValue(const std::string& text) {
  TAJsonParser parser;
  auto out = parser.objectWithString(text);
  if (!out) platform::systemLog("-JSONValue failed. Error trace is: (" + parser.errorTraceDescription() + ")");
  return out;
}

void TAUtils::setOpenLog(bool open) {
  std::lock_guard lock(utilsState().mutex);
  utilsState().openLog = open;
}
bool TAUtils::openLog() {
  std::lock_guard lock(utilsState().mutex);
  return utilsState().openLog;
}
void TAUtils::setPrefix(const std::string& prefix) {
  std::lock_guard lock(utilsState().mutex);
  utilsState().prefix = prefix;
}

void TAUtils::outLog(const std::optional<std::string>& message) {
  std::string prefix;
  {
    std::lock_guard lock(utilsState().mutex);
    // Returns early while openLog is off and copies the prefix under the lock, so formatting and
    // output run without holding it.
    if (!utilsState().openLog) return;
    prefix = utilsState().prefix;
  }
  char head[64];
  const platform::DateFormatter time("HH:mm:ss.SSS", platform::Locale("en_US_POSIX"),
                                     platform::TimeZone::defaultTimeZone());
  // The thread ID comes from the gettid system call, right-aligned in five places.
  std::snprintf(head, sizeof head, "[%s(%5d)] - ", time.stringFromDate(platform::Clock::current()->now()).c_str(),
                static_cast<int>(syscall(SYS_gettid)));
  std::string line = head;
  // A missing message prints as "nil".
  if (!message) {
    line += "nil\n";
  } else {
    std::string text = platform::replaceOccurrences(*message, "%%", "%%%%");
    if (!prefix.empty()) text = prefix + " " + text;
    line += text + " \n";
  }
  platform::standardOutputLog(line);
}

std::uint32_t TAUtils::getRand(std::uint32_t min, std::uint32_t max) {
  // The arithmetic is unsigned. For min 0 and max UINT32_MAX the range wraps to 0, and min + r
  // then covers every value. Otherwise the result is min plus the random number modulo the range,
  // so getRand(5, 7) gives 5, 6 or 7.
  const std::uint32_t range = max - min + 1;
  const std::uint32_t r = platform::random32();
  return range == 0 ? min + r : min + r % range;
}

std::optional<std::string> TAUtils::getBundleRes(const std::optional<std::string>& name,
                                                 const std::string& bundleName) {
  if (!name) return std::nullopt;
  const std::filesystem::path bundle =
      std::filesystem::path(platform::Bundle::mainBundle().resourcePath()) / bundleName;
  std::error_code ec;
  // Nullopt when the bundle folder is absent; the resource file itself is not checked.
  if (!std::filesystem::is_directory(bundle, ec)) return std::nullopt;
  // Only a plain name inside the bundle folder.
  const std::filesystem::path leaf = std::filesystem::path(*name).filename();
  // filename() keeps only the last path component, so "../x" becomes "x", and a name ending in '/'
  // has none and is refused.
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  return (bundle / leaf).string();
}

void tally::TALogAddSecret(const std::string& secret) { platform::addLogSecret(secret); }

std::string tally::TALogMasked(const std::string& text) { return platform::maskSecretsInText(text); }

std::string tally::utf8Prefix(const std::string& text, std::size_t bytesLength) {
  if (text.size() <= bytesLength) return text;
  std::size_t end = bytesLength;
  // Back off to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void tally::setTALogEnabled(bool enabled) {
  std::lock_guard lock(utilsState().mutex);
  utilsState().logEnabled = enabled;
}

bool tally::TALogEnabled() {
  std::lock_guard lock(utilsState().mutex);
  return utilsState().logEnabled;
}

void tally::TALog(const std::string& message) {
  // Reads the switch under the state lock on every call; nothing is written while it is off.
  if (TALogEnabled()) platform::debugLog("Tally: " + message);
}
