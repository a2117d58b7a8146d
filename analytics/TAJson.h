#pragma once

// The analytics client's own lenient JSON reader and writer. Neither throws: a failure answers
// nullopt and leaves the reasons in errorTrace(), innermost first. Numbers are read as exact
// decimals; booleans and null as the platform's values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

inline constexpr char kTAJsonErrorDomain[] = "com.vantor.tally.JSON.ErrorDomain";

enum TAJsonErrorCode : int {
  kTAJsonUnsupported = 1,
  kTAJsonBadNumber = 2,
  kTAJsonParse = 3,
  kTAJsonNotContainer = 4,
  kTAJsonControlCharacter = 5,
  kTAJsonBadUnicode = 6,
  kTAJsonTooDeep = 7,
  kTAJsonBadEscape = 8,
  kTAJsonTrailingComma = 9,
  kTAJsonTrailingText = 10,
  kTAJsonInputEnded = 11,
  kTAJsonNoInput = 12,
};

class TAJsonBase {
 public:
  // Errors with the domain above, the code, and the text under "NSLocalizedDescription".
  const std::vector<platform::Error>& errorTrace() const { return errorTrace_; }
  void clearErrorTrace() { errorTrace_.clear(); }
  // 0 means no limit.
  unsigned maxDepth() const { return maxDepth_; }
  void setMaxDepth(unsigned depth) { maxDepth_ = depth; }
  unsigned depth() const { return depth_; }
  // The trace as one text ("code: text; ..."), for the log.
  std::string errorTraceDescription() const;

 protected:
  void addErrorWithCode(int code, const std::string& description);
  std::vector<platform::Error> errorTrace_;
  unsigned maxDepth_ = 512;
  unsigned depth_ = 0;
};

class TAJsonParser : public TAJsonBase {
 public:
  // A dictionary or an array; any other top-level value fails with code 4.
  std::optional<platform::Value> objectWithString(const std::optional<std::string>& text);
  // Any value; nothing but whitespace may follow it (code 10). No input is code 12.
  std::optional<platform::Value> fragmentWithString(const std::optional<std::string>& text);

 private:
  bool scanValue(platform::Value& out);
  bool scanRestOfArray(platform::Value& out);
  bool scanRestOfDictionary(platform::Value& out);
  bool scanRestOfString(std::string& out);
  bool scanUnicodeChar(std::string& out);
  bool scanHexQuad(std::uint32_t& out);
  bool scanNumber(platform::Value& out);
  bool scanLiteral(const char* rest, const char* error);
  bool scanIsAtEnd();
  void skipWhitespace();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : 0; }

  std::string text_;
  std::size_t pos_ = 0;
};

class TAJsonWriter : public TAJsonBase {
 public:
  // A dictionary or an array, else code 4.
  std::optional<std::string> stringWithObject(const platform::Value& value);
  // Any value the writer supports.
  std::optional<std::string> stringWithFragment(const platform::Value& value);
  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool v) { sortKeys_ = v; }
  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool v) { humanReadable_ = v; }

 private:
  bool appendValue(const platform::Value& value, std::string& out);
  bool appendArray(const platform::Array& array, std::string& out);
  bool appendDictionary(const platform::Dictionary& dictionary, std::string& out);
  void appendString(const std::string& text, std::string& out);
  void indent(std::string& out) const;
  bool sortKeys_ = false;
  bool humanReadable_ = false;
};
