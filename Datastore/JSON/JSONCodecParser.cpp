// JSON text to values: one pass over the UTF-8 bytes, no per-character indirection.

#include <cstring>

#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/JSON/JSONCodecText.h"

using platform::Array;
using platform::Decimal;
using platform::Dictionary;
using platform::Value;

namespace {

// Character classes, one table lookup per byte.
enum : std::uint8_t { kWs = 1, kDigit = 2, kHex = 8 };

// Built at compile time; a byte's bits combine, so each decimal digit carries both kDigit and
// kHex.
struct CharTable {
  std::uint8_t t[256] = {};
  constexpr CharTable() {
    // Vertical tab and form feed also count as whitespace here, so SKIP_WS steps over them between
    // tokens.
    for (char ch : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<std::uint8_t>(ch)] |= kWs;
    for (int i = '0'; i <= '9'; ++i) t[i] |= kDigit | kHex;
    for (int i = 'a'; i <= 'f'; ++i) t[i] |= kHex;
    for (int i = 'A'; i <= 'F'; ++i) t[i] |= kHex;
  }
};
constexpr CharTable kTable;

// The byte is cast to uint8_t so bytes 0x80 to 0xFF index entries 128 to 255 instead of a negative
// slot.
inline bool is(char ch, std::uint8_t cls) { return kTable.t[static_cast<std::uint8_t>(ch)] & cls; }

// Callers check is(ch, kHex) first, so the last branch only sees 'A' to 'F'.
inline int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return ch - 'A' + 10;
}

// Encodes one code point as one to four UTF-8 bytes; for example U+00E9 becomes 0xC3 0xA9 (0xC0 |
// 3, 0x80 | 0x29).
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Formats the byte as hex after the prefix, e.g. a tab gives "...'0x9'"; snprintf cuts the text to
// fit the 64-byte buffer.
std::string hexByteMessage(const char* prefix, unsigned char byte) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s'0x%x'", prefix, static_cast<unsigned>(byte));
  return buf;
}

}  // namespace

// At the end of input PEEK yields '\0', which matches no expected character, so callers can test
// it without a bounds check.
#define PEEK() (c_ < end_ ? *c_ : '\0')

#define SKIP_WS()                           \
  do {                                      \
    while (c_ < end_ && is(*c_, kWs)) ++c_; \
  } while (0)

// Parses one JSON value of any kind from the whole input. The error trace is cleared first so it
// only holds this call's errors; a missing view is an input error, while an empty one reaches
// scanValue and fails as end of string.
std::optional<Value> JsonParser::fragmentWithString(std::optional<std::string_view> text) {
  clearErrorTrace();
  if (!text) {
    addError(kJsonErrorInput, "Input was 'nil'");
    return std::nullopt;
  }
  depth_ = 0;
  c_ = text->data();
  end_ = c_ + text->size();
  Value result;
  if (!scanValue(result)) return std::nullopt;
  // Whitespace after the value is allowed; any other byte left over makes the whole parse fail.
  SKIP_WS();
  if (c_ != end_) {
    addError(kJsonErrorGarbage, "Garbage after JSON");
    return std::nullopt;
  }
  return result;
}

// Same as fragmentWithString, but only a dictionary or array is accepted as the root.
std::optional<Value> JsonParser::objectWithString(std::optional<std::string_view> text) {
  auto value = fragmentWithString(text);
  if (!value) return std::nullopt;
  if (!value->isDictionary() && !value->isArray()) {
    addError(kJsonErrorFragment, "Valid fragment, but not JSON");
    return std::nullopt;
  }
  return value;
}

bool JsonParser::scanValue(Value& out) {
  SKIP_WS();
  if (c_ == end_) {
    addError(kJsonErrorEOF, "Unexpected end of string");
    return false;
  }
  // The post-increment consumes the opening character, so each rest-of scanner starts just after
  // its quote or bracket.
  switch (*c_++) {
    case '"': {
      std::string s;
      if (!scanRestOfString(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '{': return scanRestOfDictionary(out);
    case '[': return scanRestOfArray(out);
    case 't':
      if (!scanLiteral("rue", 3, "Expected 'true'")) return false;
      out = Value(true);
      return true;
    case 'f':
      if (!scanLiteral("alse", 4, "Expected 'false'")) return false;
      out = Value(false);
      return true;
    case 'n':
      if (!scanLiteral("ull", 3, "Expected 'null'")) return false;
      out = Value();
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      --c_;  // the number scanner reads its own first character
      return scanNumber(out);
    case '+': addError(kJsonErrorNumber, "Leading + disallowed in number"); return false;
    default: addError(kJsonErrorParse, "Unrecognised leading character"); return false;
  }
}

// The length check comes before memcmp so a short tail such as "tru" at the end of input is never
// read past end_.
bool JsonParser::scanLiteral(const char* rest, std::size_t length, const char* message) {
  if (static_cast<std::size_t>(end_ - c_) >= length && std::memcmp(c_, rest, length) == 0) {
    c_ += length;
    return true;
  }
  addError(kJsonErrorParse, message);
  return false;
}

// Entered with c_ just past '['; on success c_ is just past the matching ']'. enterLevel can
// refuse, which fails the parse.
bool JsonParser::scanRestOfArray(Value& out) {
  if (!enterLevel()) return false;
  Array array;
  array.reserve(8);
  while (c_ < end_) {
    SKIP_WS();
    if (c_ < end_ && *c_ == ']') {
      ++c_;
      leaveLevel();
      out = Value(std::move(array));
      return true;
    }
    // The element is created in the array first and parsed in place, so no Value is moved
    // afterwards.
    array.emplace_back();
    if (!scanValue(array.back())) {
      // scanValue has already recorded its own error; this adds the array context on top of it.
      addError(kJsonErrorParse, "Expected value while parsing array");
      return false;
    }
    SKIP_WS();
    if (c_ < end_ && *c_ == ',') {
      ++c_;
      SKIP_WS();
      // A comma followed only by whitespace and ']' is rejected rather than read as the end of the
      // array.
      if (c_ < end_ && *c_ == ']') {
        addError(kJsonErrorTrailingComma, "Trailing comma disallowed in array");
        return false;
      }
    }
  }
  // Reached when the input runs out before the closing ']'.
  addError(kJsonErrorEOF, "End of input while parsing array");
  return false;
}

bool JsonParser::scanRestOfDictionary(Value& out) {
  if (!enterLevel()) return false;
  Dictionary dictionary;
  dictionary.reserve(4);  // most objects have few keys: no regrowth for them
  // One key buffer is reused for every member so its storage is kept between keys.
  std::string key;
  while (c_ < end_) {
    SKIP_WS();
    if (c_ < end_ && *c_ == '}') {
      ++c_;
      leaveLevel();
      out = Value(std::move(dictionary));
      return true;
    }
    key.clear();
    // The comma operator advances past the quote only when one is present, and scanRestOfString
    // then reads the key text after it.
    if (!(c_ < end_ && *c_ == '"' && (++c_, scanRestOfString(key)))) {
      addError(kJsonErrorParse, "Object key string expected");
      return false;
    }
    SKIP_WS();
    // PEEK keeps this safe when the key is the last thing in the input.
    if (PEEK() != ':') {
      addError(kJsonErrorParse, "Expected ':' separating key and value");
      return false;
    }
    ++c_;
    Value value;
    if (!scanValue(value)) {
      addError(kJsonErrorParse, "Object value expected for key: " + key);
      return false;
    }
    dictionary.set(key, std::move(value));
    SKIP_WS();
    if (c_ < end_ && *c_ == ',') {
      ++c_;
      SKIP_WS();
      if (c_ < end_ && *c_ == '}') {
        addError(kJsonErrorTrailingComma, "Trailing comma disallowed in object");
        return false;
      }
    }
  }
  addError(kJsonErrorEOF, "End of input while parsing object");
  return false;
}

// Entered just past the opening quote; appends the decoded text to out and on success leaves c_
// just past the closing quote. Bytes of 0x80 and above pass through unchanged, since skipPlain
// stops only on control bytes, quotes and backslashes.
bool JsonParser::scanRestOfString(std::string& out) {
  for (;;) {
    // One unescaped run, appended in one piece.
    const char* run = c_;
    c_ = datastore::json_text::skipPlain(c_, end_);
    if (c_ != run) out.append(run, static_cast<std::size_t>(c_ - run));

    if (c_ == end_) {
      addError(kJsonErrorControl, hexByteMessage("Unescaped control character ", 0));
      return false;
    }
    const char ch = *c_++;
    if (ch == '"') return true;
    // Any stop byte other than a quote or a backslash is a raw control byte below 0x20.
    if (ch != '\\') {
      addError(kJsonErrorControl, hexByteMessage("Unescaped control character ", static_cast<unsigned char>(ch)));
      return false;
    }
    if (c_ == end_) {
      addError(kJsonErrorEOF, "Unexpected EOF while parsing string");
      return false;
    }
    const char esc = *c_++;
    switch (esc) {
      case '"':
      case '\\':
      case '/': out.push_back(esc); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!scanUnicodeChar(cp)) {
          addError(kJsonErrorUnicode, "Broken unicode character");
          return false;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        addError(kJsonErrorEscape, hexByteMessage("Illegal escape sequence ", static_cast<unsigned char>(esc)));
        return false;
    }
  }
}

// Reads exactly four hex digits, most significant first, e.g. "00e9" gives 0xE9.
bool JsonParser::scanHexQuad(std::uint32_t& unit) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (c_ == end_ || !is(*c_, kHex)) {
      addError(kJsonErrorUnicode, "Missing hex digit in quad");
      return false;
    }
    v = (v << 4) | static_cast<std::uint32_t>(hexValue(*c_++));
  }
  unit = v;
  return true;
}

bool JsonParser::scanUnicodeChar(std::uint32_t& codePoint) {
  std::uint32_t hi = 0;
  if (!scanHexQuad(hi)) {
    addError(kJsonErrorUnicode, "Missing hex quad");
    return false;
  }
  if (hi >= 0xD800 && hi < 0xDC00) {
    std::uint32_t lo = 0;
    bool haveLow = false;
    if (c_ < end_ && *c_ == '\\') {
      ++c_;
      if (c_ < end_ && *c_ == 'u') {
        ++c_;
        haveLow = scanHexQuad(lo);
      }
    }
    if (!haveLow) {
      addError(kJsonErrorUnicode, "Missing low character in surrogate pair");
      return false;
    }
    if (lo < 0xDC00 || lo > 0xDFFF) {
      addError(kJsonErrorUnicode, "Invalid low surrogate char");
      return false;
    }
    // Combines the pair, e.g. D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    codePoint = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
    return true;
  }
  // A low surrogate with no high surrogate before it is rejected.
  if (hi >= 0xDC00 && hi < 0xE000) {
    addError(kJsonErrorUnicode, "Invalid high character in surrogate pair");
    return false;
  }
  // Any other value, including U+0000, is taken as the code point itself.
  codePoint = hi;
  return true;
}

// Checks the JSON number grammar while gathering the significant digits into mantissa and their
// fractional count into scale. If they fit, the Decimal is built straight from mantissa and
// exponent; otherwise the exact text from start to c_ is handed to Decimal::parse.
bool JsonParser::scanNumber(Value& out) {
  const char* start = c_;
  bool negative = false;
  // scanValue only calls this with c_ on '-' or a digit, so the first dereference is in bounds.
  if (*c_ == '-') {
    negative = true;
    ++c_;
    if (c_ == end_ || !is(*c_, kDigit)) {
      addError(kJsonErrorNumber, "No digits after initial minus");
      return false;
    }
  }

  // Mantissa digits are gathered while they fit; more than 38 significant digits, or an
  // exponent far out, go through the general decimal parser.
  unsigned __int128 mantissa = 0;
  int significant = 0;
  int scale = 0;  // digits after the point that went into the mantissa
  bool slow = false;
  // Leading zeros add nothing to the mantissa but still count toward scale in the fraction, e.g.
  // "0.005" gives mantissa 5, scale 3.
  auto takeDigit = [&](char ch, bool fraction) {
    const unsigned d = static_cast<unsigned>(ch - '0');
    if (significant == 0 && d == 0) {
      if (fraction) ++scale;
      return;
    }
    // After 38 significant digits the rest are still consumed but not kept, and the text is parsed
    // by Decimal::parse instead.
    if (significant >= 38) {
      slow = true;
      return;
    }
    mantissa = mantissa * 10 + d;
    ++significant;
    if (fraction) ++scale;
  };

  // A zero integer part must be the single digit 0, so "012" is rejected.
  if (*c_ == '0') {
    ++c_;
    if (c_ < end_ && is(*c_, kDigit)) {
      addError(kJsonErrorNumber, "Leading 0 disallowed in number");
      return false;
    }
  } else {
    // Fast run of up to 19 digits in a 64-bit accumulator.
    std::uint64_t fast = 0;
    int n = 0;
    // At most 19 digits go into the 64-bit accumulator, because 10^19 - 1 is below 2^64.
    while (c_ < end_ && is(*c_, kDigit) && n < 19) {
      fast = fast * 10 + static_cast<unsigned>(*c_ - '0');
      ++c_;
      ++n;
    }
    mantissa = fast;
    significant = n;
    while (c_ < end_ && is(*c_, kDigit)) takeDigit(*c_++, false);
  }
  if (c_ < end_ && *c_ == '.') {
    ++c_;
    if (c_ == end_ || !is(*c_, kDigit)) {
      addError(kJsonErrorNumber, "No digits after decimal point");
      return false;
    }
    while (c_ < end_ && is(*c_, kDigit)) takeDigit(*c_++, true);
  }
  long exponent = 0;
  if (c_ < end_ && (*c_ == 'e' || *c_ == 'E')) {
    ++c_;
    bool expNegative = false;
    if (c_ < end_ && (*c_ == '-' || *c_ == '+')) expNegative = *c_++ == '-';
    if (c_ == end_ || !is(*c_, kDigit)) {
      addError(kJsonErrorNumber, "No digits after exponent");
      return false;
    }
    while (c_ < end_ && is(*c_, kDigit)) {
      // Growth stops once the exponent reaches 100000 so the long cannot overflow; later digits
      // are still consumed, and such an exponent always takes the slow path below.
      if (exponent < 100000) exponent = exponent * 10 + (*c_ - '0');
      ++c_;
    }
    if (expNegative) exponent = -exponent;
  }

  // E.g. "12.5e3": mantissa 125, significant 3, scale 1, exponent 3, so finalExponent is 2 and the
  // value is 125 x 10^2 = 12500.
  long finalExponent = exponent - scale;
  // Both the lowest and the highest digit's exponent must lie within -127 to 127; "1e200" has
  // significant 1 and finalExponent 200, so it goes to Decimal::parse.
  if (!slow && significant > 0 && (finalExponent < -127 || finalExponent + significant - 1 > 127)) slow = true;
  if (!slow) {
    __int128 m = static_cast<__int128>(mantissa);
    // A zero mantissa is given exponent 0 whatever was written, e.g. "0.000e5" becomes plain 0,
    // and "-0" negates 0 to 0.
    out = Value(Decimal::fromMantissa(negative ? -m : m, significant == 0 ? 0 : static_cast<int>(finalExponent)));
    return true;
  }
  auto parsed = Decimal::parse(std::string(start, static_cast<std::size_t>(c_ - start)));
  if (!parsed) {
    addError(kJsonErrorNumber, "Failed creating decimal instance");
    return false;
  }
  out = Value(*parsed);
  return true;
}
