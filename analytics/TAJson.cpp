/*
 * Reads and writes JSON over platform::Value. TAJsonParser is a recursive descent scanner: text_
 * and pos_ hold the input and cursor, scanValue dispatches on the first character to the string,
 * array, object, literal and number scanners, and each returns false after pushing an error, so a
 * failure leaves a trace from the innermost cause outward. TAJsonWriter walks a value the same
 * way, appending text and, when asked, newlines with two-space indentation and sorted keys. Both
 * use depth_ for the nesting limit and reset it and the error trace at each top-level call.
 */
#include "analytics/TAJson.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/Decimal.h"
#include "platform/foundation/Strings.h"

namespace {

// Renders a byte as hex for error messages, such as 0x1f.
std::string hexByte(int byte) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", byte);
  return buf;
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Encodes one code point as 1 to 4 UTF-8 bytes by range: U+00E9 gives C3 A9, and U+1F600 gives F0
// 9F 98 80. scanUnicodeChar never passes it a lone surrogate.
void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void TAJsonBase::addErrorWithCode(int code, const std::string& description) {
  // Each error keeps its message under NSLocalizedDescription, which errorTraceDescription reads
  // back.
  errorTrace_.push_back(
      platform::Error(kTAJsonErrorDomain, code, platform::Dictionary{{"NSLocalizedDescription", description}}));
}

// Joins the trace in push order as "code: message" with "; " between. Inner failures are pushed
// first, so a bad escape inside an array reads as the escape error, then the string's, then the
// array's.
std::string TAJsonBase::errorTraceDescription() const {
  std::string out;
  for (const auto& e : errorTrace_) {
    if (!out.empty()) out += "; ";
    out += std::to_string(e.code) + ": " + e.userInfo.get("NSLocalizedDescription").stringValue();
  }
  return out;
}

// ---------------------------------------------------------------- parser

std::optional<platform::Value> TAJsonParser::objectWithString(const std::optional<std::string>& text) {
  // A bare number or string parses as a fragment but is refused here, since only an object or
  // array is accepted at the top.
  auto value = fragmentWithString(text);
  if (!value) return std::nullopt;
  if (value->isDictionary() || value->isArray()) return value;
  addErrorWithCode(kTAJsonNotContainer, "Valid fragment, but not JSON");
  return std::nullopt;
}

std::optional<platform::Value> TAJsonParser::fragmentWithString(const std::optional<std::string>& text) {
  clearErrorTrace();
  // Reset on each call, so depth_ left raised by an earlier failed parse does not carry over.
  depth_ = 0;
  if (!text) {
    addErrorWithCode(kTAJsonNoInput, "Input was 'nil'");
    return std::nullopt;
  }
  // The input is read as a C string: it ends at its first NUL.
  text_ = text->substr(0, text->find('\0'));
  pos_ = 0;
  platform::Value value;
  if (!scanValue(value)) return std::nullopt;
  // Only whitespace may follow the value: "[1] x" fails with the trailing-text error.
  if (!scanIsAtEnd()) {
    addErrorWithCode(kTAJsonTrailingText, "Garbage after JSON");
    return std::nullopt;
  }
  return value;
}

void TAJsonParser::skipWhitespace() {
  while (pos_ < text_.size() && isSpace(peek())) ++pos_;
}

bool TAJsonParser::scanIsAtEnd() {
  skipWhitespace();
  return pos_ >= text_.size();
}

// Matches the rest of a keyword byte by byte: for "tru}" the mismatch at '}' reports the given
// error.
bool TAJsonParser::scanLiteral(const char* rest, const char* error) {
  // The first letter was consumed.
  for (const char* p = rest; *p; ++p) {
    if (peek() != *p) {
      addErrorWithCode(kTAJsonParse, error);
      return false;
    }
    ++pos_;
  }
  return true;
}

bool TAJsonParser::scanValue(platform::Value& out) {
  skipWhitespace();
  const int c = peek();
  if (pos_ >= text_.size()) {
    addErrorWithCode(kTAJsonInputEnded, "Unexpected end of string");
    return false;
  }
  switch (c) {
    case '"': {
      ++pos_;
      std::string s;
      if (!scanRestOfString(s)) return false;
      out = platform::Value(std::move(s));
      return true;
    }
    case '[': ++pos_; return scanRestOfArray(out);
    case '{': ++pos_; return scanRestOfDictionary(out);
    case 't':
      ++pos_;
      if (!scanLiteral("rue", "Expected 'true'")) return false;
      out = platform::Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!scanLiteral("alse", "Expected 'false'")) return false;
      out = platform::Value(false);
      return true;
    case 'n':
      ++pos_;
      if (!scanLiteral("ull", "Expected 'null'")) return false;
      out = platform::Value();
      return true;
    // A leading '+' gets its own number error rather than the generic one.
    case '+': addErrorWithCode(kTAJsonBadNumber, "Leading + disallowed in number"); return false;
    default:
      if (c == '-' || isDigit(c)) return scanNumber(out);
      addErrorWithCode(kTAJsonParse, "Unrecognised leading character");
      return false;
  }
}

bool TAJsonParser::scanRestOfArray(platform::Value& out) {
  // With a limit set, depth_ rises before the check, so maxDepth_ 2 accepts "[[1]]" and refuses
  // the third bracket of "[[[1]]]". With no limit depth_ still rises, so the decrement on ']'
  // stays balanced.
  if (maxDepth_ && ++depth_ > maxDepth_) {
    addErrorWithCode(kTAJsonTooDeep, "Nested too deep");
    return false;
  }
  if (!maxDepth_) ++depth_;
  platform::Array array;
  while (pos_ < text_.size()) {
    skipWhitespace();
    if (peek() == ']') {
      ++pos_;
      --depth_;
      out = platform::Value(std::move(array));
      return true;
    }
    platform::Value element;
    if (!scanValue(element)) {
      // Adds the array context above the element's own error.
      addErrorWithCode(kTAJsonParse, "Expected value while parsing array");
      return false;
    }
    array.push_back(std::move(element));
    skipWhitespace();
    // A comma directly followed by ']' is refused: "[1,]" fails.
    if (peek() == ',') {
      ++pos_;
      skipWhitespace();
      if (peek() == ']') {
        addErrorWithCode(kTAJsonTrailingComma, "Trailing comma disallowed in array");
        return false;
      }
    }
  }
  addErrorWithCode(kTAJsonInputEnded, "End of input while parsing array");
  return false;
}

bool TAJsonParser::scanRestOfDictionary(platform::Value& out) {
  // Same depth rule as scanRestOfArray.
  if (maxDepth_ && ++depth_ > maxDepth_) {
    addErrorWithCode(kTAJsonTooDeep, "Nested too deep");
    return false;
  }
  if (!maxDepth_) ++depth_;
  platform::Dictionary dictionary;
  while (pos_ < text_.size()) {
    skipWhitespace();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      out = platform::Value(std::move(dictionary));
      return true;
    }
    std::string key;
    if (peek() != '"') {
      addErrorWithCode(kTAJsonParse, "Object key string expected");
      return false;
    }
    ++pos_;
    // The key's own string error stays in the trace beneath this one.
    if (!scanRestOfString(key)) {
      addErrorWithCode(kTAJsonParse, "Object key string expected");
      return false;
    }
    skipWhitespace();
    if (peek() != ':') {
      addErrorWithCode(kTAJsonParse, "Expected ':' separating key and value");
      return false;
    }
    ++pos_;
    platform::Value value;
    if (!scanValue(value)) {
      // The key is named in the message to locate the failing member.
      addErrorWithCode(kTAJsonParse, "Object value expected for key: " + key);
      return false;
    }
    dictionary.set(key, std::move(value));
    skipWhitespace();
    if (peek() == ',') {
      ++pos_;
      skipWhitespace();
      if (peek() == '}') {
        addErrorWithCode(kTAJsonTrailingComma, "Trailing comma disallowed in object");
        return false;
      }
    }
  }
  addErrorWithCode(kTAJsonInputEnded, "End of input while parsing object");
  return false;
}

bool TAJsonParser::scanRestOfString(std::string& out) {
  for (;;) {
    // The longest run outside the stop set (quote, backslash, bytes 1 to 31) goes in at once.
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const unsigned char b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (pos_ > start) {
      const std::string_view run(text_.data() + start, pos_ - start);
      // Runs are checked as UTF-8, so a malformed multi-byte sequence also stops the string; the
      // error then carries the control-character code and the run's first byte.
      if (!platform::isValidUTF8(run)) {
        addErrorWithCode(kTAJsonControlCharacter,
                         "Unescaped control character '" + hexByte(static_cast<unsigned char>(run[0])) + "'");
        return false;
      }
      out.append(run);
    }
    const int c = peek();
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Reaching here with anything but a backslash means a raw byte below 0x20 or the end of the
    // input, and the string fails.
    if (c != '\\') {
      addErrorWithCode(kTAJsonControlCharacter, "Unescaped control character '" + hexByte(c) + "'");
      return false;
    }
    ++pos_;
    const int e = peek();
    // The escape letter is consumed before the switch, even at the end of input; the default
    // branch pulls pos_ back into range.
    ++pos_;
    switch (e) {
      case '"':
      case '\\':
      case '/': out += static_cast<char>(e); break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (!scanUnicodeChar(out)) {
          addErrorWithCode(kTAJsonBadUnicode, "Broken unicode character");
          return false;
        }
        break;
      default:
        if (pos_ > text_.size()) pos_ = text_.size();
        addErrorWithCode(kTAJsonBadEscape, "Illegal escape sequence '" + hexByte(e) + "'");
        return false;
    }
  }
}

// Reads exactly four hex digits of either case, shifting four bits per digit: "00e9" gives 0xE9.
bool TAJsonParser::scanHexQuad(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = peek();
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else {
      addErrorWithCode(kTAJsonBadUnicode, "Missing hex digit in quad");
      return false;
    }
    ++pos_;
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

bool TAJsonParser::scanUnicodeChar(std::string& out) {
  std::uint32_t hi;
  if (!scanHexQuad(hi)) {
    addErrorWithCode(kTAJsonBadUnicode, "Missing hex quad");
    return false;
  }
  // A low surrogate with no high one before it is refused.
  if (hi >= 0xDC00 && hi <= 0xDFFF) {
    addErrorWithCode(kTAJsonBadUnicode, "Invalid high character in surrogate pair");
    return false;
  }
  if (hi >= 0xD800 && hi <= 0xDBFF) {
    if (peek() != '\\' || pos_ + 1 >= text_.size() || text_[pos_ + 1] != 'u') {
      addErrorWithCode(kTAJsonBadUnicode, "Missing low character in surrogate pair");
      return false;
    }
    pos_ += 2;
    std::uint32_t lo;
    if (!scanHexQuad(lo)) {
      addErrorWithCode(kTAJsonBadUnicode, "Missing hex quad");
      return false;
    }
    if (lo < 0xDC00 || lo > 0xDFFF) {
      addErrorWithCode(kTAJsonBadUnicode, "Invalid low surrogate char");
      return false;
    }
    appendUTF8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
    return true;
  }
  appendUTF8(out, hi);
  return true;
}

// Checks the JSON number syntax by hand, then hands the exact span to platform::Decimal::parse, so
// every number becomes a Decimal value rather than an integer or double.
bool TAJsonParser::scanNumber(platform::Value& out) {
  const std::size_t start = pos_;
  if (peek() == '-') {
    ++pos_;
    if (!isDigit(peek())) {
      addErrorWithCode(kTAJsonBadNumber, "No digits after initial minus");
      return false;
    }
  }
  // A single 0 may start the integer part but may not be followed by more digits: "0.5" passes,
  // "012" fails.
  if (peek() == '0') {
    ++pos_;
    if (isDigit(peek())) {
      addErrorWithCode(kTAJsonBadNumber, "Leading 0 disallowed in number");
      return false;
    }
  } else {
    while (isDigit(peek())) ++pos_;
  }
  // The fraction and the exponent each need at least one digit: "1." and "1e+" fail.
  if (peek() == '.') {
    ++pos_;
    if (!isDigit(peek())) {
      addErrorWithCode(kTAJsonBadNumber, "No digits after decimal point");
      return false;
    }
    while (isDigit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!isDigit(peek())) {
      addErrorWithCode(kTAJsonBadNumber, "No digits after exponent");
      return false;
    }
    while (isDigit(peek())) ++pos_;
  }
  const auto decimal = platform::Decimal::parse(text_.substr(start, pos_ - start));
  if (!decimal) {
    addErrorWithCode(kTAJsonBadNumber, "Failed creating decimal instance");
    return false;
  }
  out = platform::Value(*decimal);
  return true;
}

// ---------------------------------------------------------------- writer

std::optional<std::string> TAJsonWriter::stringWithObject(const platform::Value& value) {
  // Scalars are refused at the top; the trace is cleared here because stringWithFragment, which
  // would clear it, is not called.
  if (value.isDictionary() || value.isArray()) return stringWithFragment(value);
  clearErrorTrace();
  addErrorWithCode(kTAJsonNotContainer, "Not valid type for JSON");
  return std::nullopt;
}

std::optional<std::string> TAJsonWriter::stringWithFragment(const platform::Value& value) {
  clearErrorTrace();
  depth_ = 0;
  std::string out;
  out.reserve(128);
  if (!appendValue(value, out)) return std::nullopt;
  return out;
}

// Newline plus two spaces per nesting level; depth_ is already raised inside a container and
// lowered before its closing bracket.
void TAJsonWriter::indent(std::string& out) const {
  out += '\n';
  out.append(2 * static_cast<std::size_t>(depth_), ' ');
}

bool TAJsonWriter::appendValue(const platform::Value& value, std::string& out) {
  switch (value.type()) {
    case platform::Value::Type::Dictionary: return appendDictionary(*value.asDictionary(), out);
    case platform::Value::Type::Array: return appendArray(*value.asArray(), out);
    case platform::Value::Type::String: appendString(*value.asString(), out); return true;
    case platform::Value::Type::Number:
      // Booleans are stored as numbers of kind Bool and written as true or false; other numbers
      // use stringValue.
      if (value.asNumber()->kind == platform::NumberKind::Bool) {
        out += value.boolValue() ? "true" : "false";
      } else {
        out += value.stringValue();
      }
      return true;
    case platform::Value::Type::Decimal: out += value.asDecimal()->description(); return true;
    case platform::Value::Type::Null: out += "null"; return true;
    default: {
      // Names for the error message, indexed by the Value::Type enumerator; an index past the
      // table falls back to NSObject.
      static const char* names[] = {"NSNull", "NSNumber", "NSDecimalNumber", "NSString", "NSData",
                                    "NSDate", "NSArray",  "NSDictionary",    "NSSet",    "NSObject"};
      const auto index = static_cast<std::size_t>(value.type());
      const std::string name = index < std::size(names) ? names[index] : "NSObject";
      addErrorWithCode(kTAJsonUnsupported, "JSON serialisation not supported for " + name);
      return false;
    }
  }
}

bool TAJsonWriter::appendArray(const platform::Array& array, std::string& out) {
  if (maxDepth_ && ++depth_ > maxDepth_) {
    addErrorWithCode(kTAJsonTooDeep, "Nested too deep");
    return false;
  }
  if (!maxDepth_) ++depth_;
  out += '[';
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += ',';
    first = false;
    if (humanReadable_) indent(out);
    if (!appendValue(element, out)) return false;
  }
  --depth_;
  // Empty containers stay on one line as "[]"; otherwise, with humanReadable_, [1,2] at the top
  // becomes "[\n  1,\n  2\n]".
  if (humanReadable_ && !array.empty()) indent(out);
  out += ']';
  return true;
}

bool TAJsonWriter::appendDictionary(const platform::Dictionary& dictionary, std::string& out) {
  if (maxDepth_ && ++depth_ > maxDepth_) {
    addErrorWithCode(kTAJsonTooDeep, "Nested too deep");
    return false;
  }
  if (!maxDepth_) ++depth_;
  out += '{';
  std::vector<std::string> keys = dictionary.keys();
  // Without sortKeys_, keys follow the order of dictionary.keys().
  if (sortKeys_) std::sort(keys.begin(), keys.end());
  bool first = true;
  for (const auto& key : keys) {
    if (!first) out += ',';
    first = false;
    if (humanReadable_) indent(out);
    appendString(key, out);
    out += humanReadable_ ? " : " : ":";
    // Adds the key to the trace above the value's own error.
    if (!appendValue(dictionary.get(key), out)) {
      addErrorWithCode(kTAJsonUnsupported, "Unsupported value for key " + key + " in object");
      return false;
    }
  }
  --depth_;
  if (humanReadable_ && !dictionary.empty()) indent(out);
  out += '}';
  return true;
}

void TAJsonWriter::appendString(const std::string& text, std::string& out) {
  out += '"';
  // Fast path: a string with no byte below 0x20, no quote and no backslash is copied whole.
  const bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == '"' || b == '\\';
  });
  if (plain) {
    out += text;
  } else {
    for (const char ch : text) {
      const auto b = static_cast<unsigned char>(ch);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\f': out += "\\f"; break;
        case '\b': out += "\\b"; break;
        default:
          if (b < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
          } else {
            out += ch;
          }
      }
    }
  }
  out += '"';
}
