#pragma once

// The persistence framework's own JSON reader and writer. Parsed numbers are exact
// decimals (platform::Decimal), never floating point; objects become Dictionary values,
// arrays Array values, true/false boolean numbers and null the null Value. Every failure
// leaves a chain of errors (the last entry is the outermost failure and links back to the
// first through NSUnderlyingError).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Error domain of every parser and writer failure.
extern const char* const kJsonErrorDomain;  // "com.vantor.tollivance.JSON.ErrorDomain"

enum JsonErrorCode : long long {
  kJsonErrorUnsupported = 1,  // writer: a value or key that JSON cannot hold
  kJsonErrorNumber = 2,       // malformed number
  kJsonErrorParse = 3,        // unexpected token
  kJsonErrorFragment = 4,     // a scalar where an object or array is required
  kJsonErrorControl = 5,      // unescaped control character in a string
  kJsonErrorUnicode = 6,      // bad \u escape or surrogate pair
  kJsonErrorDepth = 7,        // nested too deep
  kJsonErrorEscape = 8,       // illegal escape sequence
  kJsonErrorTrailingComma = 9,
  kJsonErrorGarbage = 10,  // text after the value
  kJsonErrorEOF = 11,      // input ended early
  kJsonErrorInput = 12,    // no input at all
};

// A value that is not a plain collection takes part in JSON through its proxy (a
// Dictionary, Array or scalar Value); nullopt means it has none.
class JsonProxying {
 public:
  virtual ~JsonProxying() = default;
  virtual std::optional<platform::Value> proxyForJson() const = 0;
};

// The proxy of an object Value, when its object offers one.
const JsonProxying* jsonProxyOf(const platform::Value& value);

class JsonBase {
 public:
  static constexpr std::uint64_t kDefaultMaxDepth = 512;
  // Reading and writing recurse once per level: whatever maxDepth says (0 included), nesting
  // stops here so that hostile input cannot exhaust the thread's stack.
  static constexpr std::uint64_t kHardMaxDepth = 2048;

  JsonBase() = default;
  JsonBase(const JsonBase&) = delete;
  JsonBase& operator=(const JsonBase&) = delete;
  virtual ~JsonBase() = default;

  // The errors of the last run, innermost first; nullopt when there was no error.
  std::optional<std::vector<platform::Error>> errorTrace() const;
  // The last (outermost) error, if any.
  std::optional<platform::Error> lastError() const;

  void addError(long long code, const std::string& description);
  void clearErrorTrace();

  std::uint64_t maxDepth() const { return maxDepth_; }
  void setMaxDepth(std::uint64_t depth) { maxDepth_ = depth; }  // 0: no limit
  std::uint64_t depth() const { return depth_; }

  // Told before (true) and after (false) every change of the error trace.
  void setErrorTraceObserver(std::function<void(bool prior)> observer) { observer_ = std::move(observer); }

 protected:
  void setErrorTrace(std::optional<std::vector<platform::Error>> trace);

  // One level deeper; false (with a depth error in the trace) past the limit.
  bool enterLevel();
  void leaveLevel() { --depth_; }

  std::uint64_t depth_ = 0;
  std::uint64_t maxDepth_ = kDefaultMaxDepth;

 private:
  mutable std::mutex traceMutex_;
  std::optional<std::vector<platform::Error>> errorTrace_;
  std::function<void(bool)> observer_;
};

class JsonParser : public JsonBase {
 public:
  // Any JSON value, scalars included; nullopt on failure. A nullopt text is "nil".
  std::optional<platform::Value> fragmentWithString(std::optional<std::string_view> text);
  // Only an object or an array.
  std::optional<platform::Value> objectWithString(std::optional<std::string_view> text);

 private:
  bool scanValue(platform::Value& out);
  bool scanRestOfArray(platform::Value& out);
  bool scanRestOfDictionary(platform::Value& out);
  bool scanRestOfString(std::string& out);
  bool scanNumber(platform::Value& out);
  bool scanHexQuad(std::uint32_t& unit);
  bool scanUnicodeChar(std::uint32_t& codePoint);
  bool scanLiteral(const char* rest, std::size_t length, const char* message);

  const char* c_ = nullptr;  // read position in the text's UTF-8 bytes
  const char* end_ = nullptr;
};

class JsonWriter : public JsonBase {
 public:
  // JSON text of any value, scalars included; nullopt on failure.
  std::optional<std::string> stringWithFragment(const platform::Value& value);
  // A dictionary or array, or an object whose JSON proxy is one.
  std::optional<std::string> stringWithObject(const platform::Value& value);

  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool on) { humanReadable_ = on; }
  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool on) { sortKeys_ = on; }

  // Append steps (answer false after recording an error).
  bool appendValue(const platform::Value& value, std::string& into);
  bool appendArray(const platform::Array& array, std::string& into);
  bool appendDictionary(const platform::Dictionary& dictionary, std::string& into);
  bool appendString(std::string_view text, std::string& into);
  // A line feed and two spaces per current depth.
  void indent(std::string& into) const;

 private:
  bool humanReadable_ = false;
  bool sortKeys_ = false;
  // Size of the last text written: the next one is reserved at about that size, so a writer
  // used again writes its text in place instead of copying it through every doubling.
  std::size_t lastLength_ = 0;
};

// Facade over one parser and one writer.
class JSONCodec : public JsonBase {
 public:
  JSONCodec();

  std::optional<platform::Value> objectWithString(std::optional<std::string_view> text);
  std::optional<std::string> stringWithObject(const platform::Value& value);

  std::optional<platform::Value> objectWithString(std::optional<std::string_view> text, bool allowScalar,
                                                  platform::Error* error);
  std::optional<std::string> stringWithObject(const platform::Value& value, bool allowScalar, platform::Error* error);
  std::optional<platform::Value> fragmentWithString(std::optional<std::string_view> text, platform::Error* error);
  std::optional<std::string> stringWithFragment(const platform::Value& value, platform::Error* error);
  std::optional<platform::Value> objectWithString(std::optional<std::string_view> text, platform::Error* error);
  std::optional<std::string> stringWithObject(const platform::Value& value, platform::Error* error);

  std::uint64_t maxDepth() const { return parser_.maxDepth(); }
  void setMaxDepth(std::uint64_t depth);
  bool humanReadable() const { return writer_.humanReadable(); }
  void setHumanReadable(bool on) { writer_.setHumanReadable(on); }
  bool sortKeys() const { return writer_.sortKeys(); }
  void setSortKeys(bool on) { writer_.setSortKeys(on); }

  JsonParser& jsonParser() { return parser_; }
  JsonWriter& jsonWriter() { return writer_; }

 private:
  JsonParser parser_;
  JsonWriter writer_;
};

// Conveniences on any value and on text, each with a fresh parser or writer.
std::optional<std::string> JSONRepresentation(const platform::Value& value);  // object form
std::optional<std::string> JSONFragment(const platform::Value& value);
std::optional<platform::Value> JSONValue(std::optional<std::string_view> text);  // object form
std::optional<platform::Value> JSONFragmentValue(std::optional<std::string_view> text);
