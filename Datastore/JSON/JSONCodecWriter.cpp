// Values to JSON text.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/JSON/JSONCodecText.h"

using platform::Array;
using platform::Dictionary;
using platform::NumberKind;
using platform::Value;

namespace {

// Keys sort like the platform's string compare: by UTF-16 code units.
std::uint32_t nextCodePoint(std::string_view s, std::size_t& i) {
  // Decodes one UTF-8 sequence, taking its length from the lead byte and advancing i past it; a
  // sequence cut short by the end of s uses only the bytes left.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Compares code points but orders a supplementary character by its high surrogate. E.g. U+FFFF
// against U+10000: units 0xFFFF and 0xD800, so U+10000 sorts first, the reverse of code point
// order.
bool utf16Less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::uint32_t x = nextCodePoint(a, i);
    std::uint32_t y = nextCodePoint(b, j);
    if (x == y) continue;
    // A supplementary character's first unit is a high surrogate (D800-DBFF).
    auto unit = [](std::uint32_t cp) -> std::uint32_t { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
    std::uint32_t ux = unit(x), uy = unit(y);
    if (ux != uy) return ux < uy;
    return x < y;  // same high surrogate: the low surrogate order follows the code point order
  }
  // All compared characters were equal, so the shorter rest sorts first, e.g. "ab" before "abc";
  // equal strings give false, as std::sort requires.
  return a.size() - i < b.size() - j;
}

// A decimal in the platform's plain text form (no exponent, no trailing zeros after the
// point), written straight into the buffer for mantissas that fit 64 bits.
void appendDecimal(const platform::Decimal& d, std::string& into) {
  // Mantissas beyond INT64_MAX, NaN and exponents beyond plus or minus 64 fall back to the
  // Decimal's own description.
  const __int128 m = d.mantissa();
  constexpr __int128 kLimit = static_cast<__int128>(INT64_MAX);
  if (d.isNaN() || m > kLimit || m < -kLimit || d.exponent() > 64 || d.exponent() < -64) {
    into.append(d.description());
    return;
  }
  if (m == 0) {
    into.push_back('0');
    return;
  }
  std::uint64_t magnitude = static_cast<std::uint64_t>(m < 0 ? -m : m);
  int exponent = d.exponent();
  // Trailing zeros are dropped only while the exponent is negative, so no fractional zeros are
  // printed but an integer's zeros stay.
  while (exponent < 0 && magnitude % 10 == 0) {
    magnitude /= 10;
    ++exponent;
  }
  char digits[24];
  int n = 0;
  // Digits are stored least significant first and written back in reverse.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (m < 0) into.push_back('-');
  // E.g. mantissa 25, exponent 2 prints "2500".
  if (exponent >= 0) {
    for (int i = n - 1; i >= 0; --i) into.push_back(digits[i]);
    into.append(static_cast<std::size_t>(exponent), '0');
    return;
  }
  const int fraction = -exponent;
  // E.g. 12500e-3 trims to 125e-1 and prints "12.5"; 5e-3 has fewer digits than fraction places
  // and prints "0.005".
  if (n > fraction) {
    for (int i = n - 1; i >= fraction; --i) into.push_back(digits[i]);
    into.push_back('.');
    for (int i = fraction - 1; i >= 0; --i) into.push_back(digits[i]);
  } else {
    into.append("0.");
    into.append(static_cast<std::size_t>(fraction - n), '0');
    for (int i = n - 1; i >= 0; --i) into.push_back(digits[i]);
  }
}

// The number's description, written straight into the buffer.
void appendNumber(const platform::Number& n, std::string& into) {
  // std::to_chars writes integers without locale or allocation; other kinds use the Number's
  // description.
  char digits[32];
  switch (n.kind) {
    case NumberKind::Bool:
    // Bool and Char kinds are both written as the JSON literals true or false.
    case NumberKind::Char: into.append(n.asBool() ? "true" : "false"); return;
    case NumberKind::Int32:
    case NumberKind::Int64: {
      auto result = std::to_chars(digits, digits + sizeof digits, n.i);
      into.append(digits, static_cast<std::size_t>(result.ptr - digits));
      return;
    }
    case NumberKind::UInt64: {
      auto result = std::to_chars(digits, digits + sizeof digits, n.u);
      into.append(digits, static_cast<std::size_t>(result.ptr - digits));
      return;
    }
    default: into.append(n.description());
  }
}

// Gives the type name used in the unsupported-value error message.
std::string valueClassName(const Value& value) {
  switch (value.type()) {
    case Value::Type::Date: return "NSDate";
    case Value::Type::Data: return "NSData";
    case Value::Type::Set: return "NSSet";
    case Value::Type::Object: return value.asObject()->className();
    default: return "(null)";
  }
}

}  // namespace

// Returns null unless the value is an object whose class implements JsonProxying.
const JsonProxying* jsonProxyOf(const Value& value) {
  if (!value.isObject()) return nullptr;
  auto object = value.asObject();
  return dynamic_cast<const JsonProxying*>(object.get());
}

// Starts a new line indented two spaces per nesting level.
void JsonWriter::indent(std::string& into) const {
  into.push_back('\n');
  into.append(static_cast<std::size_t>(depth_ * 2), ' ');
}

// Writes any single value. The buffer is reserved at least 128 bytes, or the last output length
// plus an eighth, e.g. 800 gives 900; lastLength_ is updated only on success.
std::optional<std::string> JsonWriter::stringWithFragment(const Value& value) {
  clearErrorTrace();
  depth_ = 0;
  std::string buffer;
  buffer.reserve(std::max<std::size_t>(128, lastLength_ + lastLength_ / 8));
  if (!appendValue(value, buffer)) return std::nullopt;
  lastLength_ = buffer.size();
  return buffer;
}

// Dictionaries and arrays are written directly; other objects are written through their JSON
// proxy, recursively. On any other failure the trace is cleared and holds only the fragment error.
std::optional<std::string> JsonWriter::stringWithObject(const Value& value) {
  if (value.isDictionary() || value.isArray()) return stringWithFragment(value);
  if (const JsonProxying* proxying = jsonProxyOf(value)) {
    if (auto proxy = proxying->proxyForJson()) {
      if (auto text = stringWithObject(*proxy)) return text;
    }
  }
  clearErrorTrace();
  addError(kJsonErrorFragment, "Not valid type for JSON");
  return std::nullopt;
}

// Containers, strings, numbers, decimals and null are written directly; any other value is written
// through its JSON proxy, and a value without one is an error naming its type.
bool JsonWriter::appendValue(const Value& value, std::string& into) {
  switch (value.type()) {
    case Value::Type::Dictionary: return appendDictionary(*value.asDictionary(), into);
    case Value::Type::Array: return appendArray(*value.asArray(), into);
    case Value::Type::String: return appendString(*value.asString(), into);
    case Value::Type::Number: {
      const platform::Number& n = *value.asNumber();
      appendNumber(n, into);
      return true;
    }
    case Value::Type::Decimal: appendDecimal(*value.asDecimal(), into); return true;
    case Value::Type::Null: into.append("null"); return true;
    default: break;
  }
  if (const JsonProxying* proxying = jsonProxyOf(value)) {
    auto proxy = proxying->proxyForJson();
    if (proxy) return appendValue(*proxy, into);
    addError(kJsonErrorUnsupported, "JSON serialisation not supported for (null)");
    return false;
  }
  addError(kJsonErrorUnsupported, "JSON serialisation not supported for " + valueClassName(value));
  return false;
}

// A comma goes before every element but the first, and in readable mode each element starts on its
// own indented line.
bool JsonWriter::appendArray(const Array& array, std::string& into) {
  if (!enterLevel()) return false;
  into.push_back('[');
  bool first = true;
  for (const Value& element : array) {
    if (!first) into.push_back(',');
    first = false;
    if (humanReadable_) indent(into);
    if (!appendValue(element, into)) return false;
  }
  leaveLevel();
  // The level is left before the closing bracket so it lines up with the opening line; an empty
  // array stays "[]".
  if (humanReadable_ && !array.empty()) indent(into);
  into.push_back(']');
  return true;
}

bool JsonWriter::appendDictionary(const Dictionary& dictionary, std::string& into) {
  if (!enterLevel()) return false;
  into.push_back('{');
  // Readable mode puts spaces around the colon.
  const char* separator = humanReadable_ ? " : " : ":";
  bool first = true;
  auto member = [&](const Dictionary::Entry& entry) {
    if (!first) into.push_back(',');
    first = false;
    if (humanReadable_) indent(into);
    // Keys of a Dictionary are always text, so the non-string key failure cannot arise here.
    appendString(entry.first, into);
    into.append(separator);
    // appendValue has already recorded its error; this adds the failing key to the trace.
    if (!appendValue(entry.second, into)) {
      addError(kJsonErrorUnsupported, "Unsupported value for key " + entry.first + " in object");
      return false;
    }
    return true;
  };
  // Sorting pointers to the entries puts the keys in utf16Less order without copying any key or
  // value.
  if (sortKeys_) {
    std::vector<const Dictionary::Entry*> entries;
    entries.reserve(dictionary.size());
    for (const auto& entry : dictionary) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const Dictionary::Entry* a, const Dictionary::Entry* b) { return utf16Less(a->first, b->first); });
    for (const Dictionary::Entry* entry : entries)
      if (!member(*entry)) return false;
  } else {
    for (const auto& entry : dictionary)
      if (!member(entry)) return false;
  }
  leaveLevel();
  if (humanReadable_ && !dictionary.empty()) indent(into);
  into.push_back('}');
  return true;
}

bool JsonWriter::appendString(std::string_view text, std::string& into) {
  static const char kHex[] = "0123456789abcdef";
  into.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // The run up to the next byte that needs an escape goes in one piece.
    const char* run = p;
    p = datastore::json_text::skipPlain(p, end);
    into.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto u = static_cast<unsigned char>(*p++);
    switch (u) {
      case '"': into.append("\\\"", 2); break;
      case '\\': into.append("\\\\", 2); break;
      case 8: into.append("\\b", 2); break;
      case 9: into.append("\\t", 2); break;
      case 10: into.append("\\n", 2); break;
      case 12: into.append("\\f", 2); break;
      case 13: into.append("\\r", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xF]};
        into.append(esc, 6);
      }
    }
  }
  into.push_back('"');
  return true;
}
