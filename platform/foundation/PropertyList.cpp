#include "platform/foundation/PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/ValueCost.h"

namespace platform {

std::string PropertyListUID::description() const {
  return "<CFKeyedArchiverUID>{value = " + std::to_string(value_) + "}";
}

bool PropertyListUID::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const PropertyListUID*>(&other);
  return o && o->value_ == value_;
}

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the binary format's date origin.
constexpr double kReferenceDateOffset = 978307200.0;

Error makeError(long long code, const std::string& detail) {
  Error e;
  e.domain = kCocoaErrorDomain;
  e.code = code;
  if (code == kPropertyListWriteInvalidError) {
    e.userInfo.set(kLocalizedDescriptionKey, Value("The data couldn’t be written because it isn’t in the correct format."));
  } else {
    e.userInfo.set(kLocalizedDescriptionKey, Value("The data couldn’t be read because it isn’t in the correct format."));
  }
  e.userInfo.set(kDebugDescriptionErrorKey, Value(detail));
  return e;
}

void fail(Error* error, long long code, const std::string& detail) {
  if (error) *error = makeError(code, detail);
}

// ---------------------------------------------------------------- text

// UTF-16 big-endian bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16beToUtf8(const std::uint8_t* p, std::size_t units) {
  std::u16string u(units, u'\0');
  for (std::size_t k = 0; k < units; ++k) u[k] = static_cast<char16_t>((p[2 * k] << 8) | p[2 * k + 1]);
  return fromUTF16(u);
}

// Single-byte text of the binary format: ASCII, other bytes taken as Latin-1.
std::string latin1ToUtf8(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (p[k] < 0x80) {
      out.push_back(static_cast<char>(p[k]));
    } else {
      out.push_back(static_cast<char>(0xC0 | (p[k] >> 6)));
      out.push_back(static_cast<char>(0x80 | (p[k] & 0x3F)));
    }
  }
  return out;
}

// ---------------------------------------------------------------- base64 (for <data>)

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whitespace anywhere is skipped; padding ends the data (base64Decode() skips "=" anywhere).
std::optional<Data> plistBase64Decode(std::string_view s) {
  Data out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') { padded = true; continue; }
    if (padded) return std::nullopt;
    int v = base64Digit(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---------------------------------------------------------------- dates

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::string formatISODate(Date date) {
  double t = std::floor(date.timeIntervalSince1970);
  if (!std::isfinite(t)) t = 0;
  // Keep years within four digits.
  t = std::clamp(t, -62135596800.0, 253402300799.0);
  auto secs = static_cast<long long>(t);
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) { rem += 86400; --days; }
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rem / 3600, (rem / 60) % 60,
                rem % 60);
  return buf;
}

std::optional<Date> parseISODate(std::string_view s) {
  // yyyy-MM-ddTHH:mm:ssZ
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() != 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      s[10] != 'T' || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se) ||
      s[19] != 'Z') {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Date{static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se)};
}

std::string_view trimmed(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string shortestReal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------- validity

// Text an XML document can carry: UTF-8 without the control characters and the two
// non-characters XML 1.0 forbids (a document holding them cannot be read back).
bool isXMLText(std::string_view s) {
  if (!isValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    // U+FFFE and U+FFFF: EF BF BE / EF BF BF.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
      return false;
    }
  }
  return true;
}

bool isValid(const Value& v, std::string* why, bool xml, int depth = 0) {
  if (depth > 512) {
    if (why) *why = "property list nested too deeply";
    return false;
  }
  switch (v.type()) {
    case Value::Type::Null:
      if (why) *why = "property lists cannot contain objects of type 'CFNull'";
      return false;
    case Value::Type::Set:
      if (why) *why = "property lists cannot contain objects of type 'CFSet'";
      return false;
    case Value::Type::Object:
      if (v.asObject<PropertyListUID>()) return true;
      if (why) *why = "property lists cannot contain objects of type '" + v.asObject()->className() + "'";
      return false;
    case Value::Type::String:
      if (xml && !isXMLText(*v.asString())) {
        if (why) *why = "string cannot be represented in XML";
        return false;
      }
      return true;
    case Value::Type::Array:
      for (const auto& e : *v.asArray()) {
        if (!isValid(e, why, xml, depth + 1)) return false;
      }
      return true;
    case Value::Type::Dictionary:
      for (const auto& [k, e] : *v.asDictionary()) {
        if (xml && !isXMLText(k)) {
          if (why) *why = "dictionary key cannot be represented in XML";
          return false;
        }
        if (!isValid(e, why, xml, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

// ---------------------------------------------------------------- XML writer

void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;  // a raw one would be read back as a line feed
      default: out.push_back(c);
    }
  }
}

void writeXML(std::string& out, const Value& v, int indent) {
  std::string tabs(static_cast<std::size_t>(indent), '\t');
  out += tabs;
  switch (v.type()) {
    case Value::Type::Number: {
      const Number& n = *v.asNumber();
      switch (n.kind) {
        case NumberKind::Bool: out += n.i ? "<true/>" : "<false/>"; break;
        case NumberKind::Float:
        case NumberKind::Double: out += "<real>" + shortestReal(n.asDouble()) + "</real>"; break;
        case NumberKind::UInt64: out += "<integer>" + std::to_string(n.u) + "</integer>"; break;
        default: out += "<integer>" + std::to_string(n.i) + "</integer>"; break;
      }
      break;
    }
    case Value::Type::Decimal:
      out += "<real>" + shortestReal(v.asDecimal()->doubleValue()) + "</real>";
      break;
    case Value::Type::String:
      out += "<string>";
      appendEscaped(out, *v.asString());
      out += "</string>";
      break;
    case Value::Type::Data: {
      out += "<data>\n";
      std::string b64 = base64Encode(*v.asData());
      for (std::size_t i = 0; i < b64.size(); i += 68) {
        out += tabs;
        out += b64.substr(i, 68);
        out += "\n";
      }
      out += tabs + "</data>";
      break;
    }
    case Value::Type::Date:
      out += "<date>" + formatISODate(*v.asDate()) + "</date>";
      break;
    case Value::Type::Array: {
      const Array& a = *v.asArray();
      if (a.empty()) {
        out += "<array/>";
        break;
      }
      out += "<array>\n";
      for (const auto& e : a) writeXML(out, e, indent + 1);
      out += tabs + "</array>";
      break;
    }
    case Value::Type::Dictionary: {
      const Dictionary& d = *v.asDictionary();
      if (d.empty()) {
        out += "<dict/>";
        break;
      }
      out += "<dict>\n";
      for (const auto& [k, e] : d) {
        out += tabs + "\t<key>";
        appendEscaped(out, k);
        out += "</key>\n";
        writeXML(out, e, indent + 1);
      }
      out += tabs + "</dict>";
      break;
    }
    case Value::Type::Object: {
      auto uid = v.asObject<PropertyListUID>();
      out += "<dict>\n" + tabs + "\t<key>CF$UID</key>\n" + tabs + "\t<integer>" + std::to_string(uid->value()) +
             "</integer>\n" + tabs + "</dict>";
      break;
    }
    default:
      break;  // excluded by isValid
  }
  out += "\n";
}

// ---------------------------------------------------------------- XML reader

void initLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void silentXMLError(void*, const char*, ...) {}

// libxml2 reports some problems (input encoding) on stderr whatever the parse options say;
// they reach the caller as an Error instead. Per thread, restored afterwards.
class QuietLibxml {
 public:
  QuietLibxml() : func_(xmlGenericError), context_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, silentXMLError);
  }
  ~QuietLibxml() { xmlSetGenericErrorFunc(context_, func_); }
  QuietLibxml(const QuietLibxml&) = delete;
  QuietLibxml& operator=(const QuietLibxml&) = delete;

 private:
  xmlGenericErrorFunc func_;
  void* context_;
};

bool isBlank(const xmlChar* s) {
  if (!s) return true;
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  }
  return true;
}

std::string nodeName(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }

class XMLReader {
 public:
  explicit XMLReader(Error* error) : error_(error) {}

  bool fail(const std::string& detail, xmlNodePtr at = nullptr) {
    std::string msg = detail;
    if (at) msg += " at line " + std::to_string(xmlGetLineNo(at));
    ::platform::fail(error_, kPropertyListReadCorruptError, msg);
    return false;
  }

  // Concatenated text of an element that may hold only text.
  bool text(xmlNodePtr el, std::string& out) {
    out.clear();
    for (xmlNodePtr c = el->children; c; c = c->next) {
      switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (c->content) out += reinterpret_cast<const char*>(c->content);
          break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
          break;
        case XML_ENTITY_REF_NODE:
          return fail("Encountered unknown entity reference in <" + nodeName(el) + ">", c);
        default:
          return fail("Encountered unexpected element inside <" + nodeName(el) + ">", c);
      }
    }
    return true;
  }

  // The element children of a container; stray text is an error.
  bool elements(xmlNodePtr el, std::vector<xmlNodePtr>& out) {
    for (xmlNodePtr c = el->children; c; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE: out.push_back(c); break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (!isBlank(c->content)) return fail("Encountered unexpected character data in <" + nodeName(el) + ">", c);
          break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
          break;
        default:
          return fail("Encountered unexpected node in <" + nodeName(el) + ">", c);
      }
    }
    return true;
  }

  bool parseInteger(std::string_view s, Value& out) {
    s = trimmed(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    std::uint64_t mag = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (negative) {
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
      out = Value::int64(static_cast<std::int64_t>(0 - mag));
    } else if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = Value(static_cast<unsigned long long>(mag));
    } else {
      out = Value::int64(static_cast<std::int64_t>(mag));
    }
    return true;
  }

  bool parseReal(std::string_view s, double& out) {
    s = trimmed(s);
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "nan") { out = std::nan(""); return true; }
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") {
      out = std::numeric_limits<double>::infinity();
      return true;
    }
    if (lower == "-inf" || lower == "-infinity") {
      out = -std::numeric_limits<double>::infinity();
      return true;
    }
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  }

  bool value(xmlNodePtr el, Value& out) {
    std::string name = nodeName(el);
    std::string t;
    if (name == "string") {
      if (!text(el, t)) return false;
      out = Value(std::move(t));
      return true;
    }
    if (name == "integer") {
      if (!text(el, t)) return false;
      if (!parseInteger(t, out)) return fail("Encountered malformed <integer> \"" + t + "\"", el);
      return true;
    }
    if (name == "real") {
      if (!text(el, t)) return false;
      double d = 0;
      if (!parseReal(t, d)) return fail("Encountered malformed <real> \"" + t + "\"", el);
      out = Value(d);
      return true;
    }
    if (name == "true" || name == "false") {
      if (!text(el, t)) return false;
      if (!isBlank(reinterpret_cast<const xmlChar*>(t.c_str()))) return fail("Encountered content in <" + name + ">", el);
      out = Value(name == "true");
      return true;
    }
    if (name == "date") {
      if (!text(el, t)) return false;
      auto d = parseISODate(trimmed(t));
      if (!d) return fail("Encountered malformed <date> \"" + t + "\"", el);
      out = Value(*d);
      return true;
    }
    if (name == "data") {
      if (!text(el, t)) return false;
      auto d = plistBase64Decode(t);
      if (!d) return fail("Encountered malformed <data>", el);
      out = Value(std::move(*d));
      return true;
    }
    if (name == "array") {
      std::vector<xmlNodePtr> kids;
      if (!elements(el, kids)) return false;
      Array a;
      a.reserve(kids.size());
      for (xmlNodePtr k : kids) {
        Value e;
        if (!value(k, e)) return false;
        a.push_back(std::move(e));
      }
      out = Value(std::move(a));
      return true;
    }
    if (name == "dict") {
      std::vector<xmlNodePtr> kids;
      if (!elements(el, kids)) return false;
      if (kids.size() % 2 != 0) return fail("Found non-key inside <dict> or key without value", el);
      Dictionary d;
      for (std::size_t i = 0; i < kids.size(); i += 2) {
        if (nodeName(kids[i]) != "key") return fail("Found non-key inside <dict> where a key was expected", kids[i]);
        std::string key;
        if (!text(kids[i], key)) return false;
        Value e;
        if (!value(kids[i + 1], e)) return false;
        d.set(key, std::move(e));
      }
      // {"CF$UID": n} is the XML form of an archive object reference.
      if (d.size() == 1 && d.contains("CF$UID")) {
        const Number* n = d.get("CF$UID").asNumber();
        if (n && !n->isFloatingPoint() && n->kind != NumberKind::Bool && n->asInt64() >= 0) {
          out = Value(std::make_shared<PropertyListUID>(static_cast<std::uint64_t>(n->asInt64())));
          return true;
        }
      }
      out = Value(std::move(d));
      return true;
    }
    return fail("Encountered unknown tag <" + name + ">", el);
  }

  std::optional<Value> parse(const Data& data) {
    initLibxml();
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      fail("XML property list too large");
      return std::nullopt;
    }
    QuietLibxml quiet;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
      fail("Could not create an XML parser");
      return std::nullopt;
    }
    // No network, no external DTD, no entity substitution: only the document itself is read.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                      nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      std::string msg = "Malformed XML property list";
      if (const xmlError* e = xmlCtxtGetLastError(ctxt); e && e->message) {
        std::string m = e->message;
        while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
        msg += ": " + m + " (line " + std::to_string(e->line) + ")";
      }
      xmlFreeParserCtxt(ctxt);
      fail(msg);
      return std::nullopt;
    }
    std::optional<Value> result;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
      fail("XML property list has no root element");
    } else if (nodeName(root) == "plist") {
      std::vector<xmlNodePtr> kids;
      if (elements(root, kids)) {
        if (kids.size() != 1) {
          fail("<plist> must hold exactly one value", root);
        } else {
          Value v;
          if (value(kids[0], v)) result = std::move(v);
        }
      }
    } else {
      Value v;
      if (value(root, v)) result = std::move(v);
    }
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return result;
  }

 private:
  Error* error_;
};

// ---------------------------------------------------------------- binary writer

void appendBE(std::string& out, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

int bytesFor(std::uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFull) return 4;
  return 8;
}

void appendMarkerAndCount(std::string& out, std::uint8_t marker, std::uint64_t count) {
  if (count < 15) {
    out.push_back(static_cast<char>(marker | count));
    return;
  }
  out.push_back(static_cast<char>(marker | 0x0F));
  int n = bytesFor(count);
  out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
  appendBE(out, count, n);
}

std::string encodeInt(std::int64_t v) {
  std::string out;
  if (v < 0) {
    out.push_back(0x13);
    appendBE(out, static_cast<std::uint64_t>(v), 8);
    return out;
  }
  auto u = static_cast<std::uint64_t>(v);
  int n = bytesFor(u);
  out.push_back(static_cast<char>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
  appendBE(out, u, n);
  return out;
}

std::uint64_t doubleBits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

class BinaryWriter {
 public:
  std::optional<Data> write(const Value& root) {
    add(root);
    const std::uint64_t count = objects_.size();
    refSize_ = bytesFor(count - 1);

    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (auto& o : objects_) {
      offsets.push_back(out.size());
      if (o.isContainer) {
        appendMarkerAndCount(out, o.marker, o.count);
        for (auto r : o.refs) appendBE(out, r, refSize_);
      } else {
        out += o.bytes;
      }
    }
    const std::uint64_t tableOffset = out.size();
    const int offsetSize = bytesFor(offsets.empty() ? 0 : offsets.back());
    for (auto off : offsets) appendBE(out, off, offsetSize);
    out.append(6, '\0');
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(refSize_));
    appendBE(out, count, 8);
    appendBE(out, 0, 8);  // top object
    appendBE(out, tableOffset, 8);
    return Data(out.begin(), out.end());
  }

 private:
  struct Flat {
    bool isContainer = false;
    std::string bytes;  // scalars: the complete encoding
    std::uint8_t marker = 0;
    std::uint64_t count = 0;
    std::vector<std::uint64_t> refs;
  };

  std::uint64_t scalar(std::string bytes) {
    auto it = unique_.find(bytes);
    if (it != unique_.end()) return it->second;
    std::uint64_t idx = objects_.size();
    Flat f;
    f.bytes = bytes;
    objects_.push_back(std::move(f));
    unique_.emplace(std::move(bytes), idx);
    return idx;
  }

  std::uint64_t string(const std::string& s) {
    bool ascii = true;
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    }
    std::string b;
    if (ascii) {
      appendMarkerAndCount(b, 0x50, s.size());
      b += s;
    } else {
      std::u16string u = toUTF16(s);
      appendMarkerAndCount(b, 0x60, u.size());
      for (char16_t c : u) appendBE(b, c, 2);
    }
    return scalar(std::move(b));
  }

  std::uint64_t add(const Value& v) {
    std::string b;
    switch (v.type()) {
      case Value::Type::Number: {
        const Number& n = *v.asNumber();
        switch (n.kind) {
          case NumberKind::Bool: b.push_back(n.i ? 0x09 : 0x08); break;
          case NumberKind::Float: {
            b.push_back(0x22);
            auto f = static_cast<float>(n.d);
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            appendBE(b, bits, 4);
            break;
          }
          case NumberKind::Double: b.push_back(0x23); appendBE(b, doubleBits(n.d), 8); break;
          case NumberKind::UInt64:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              b.push_back(0x14);
              appendBE(b, 0, 8);
              appendBE(b, n.u, 8);
            } else {
              b = encodeInt(static_cast<std::int64_t>(n.u));
            }
            break;
          default: b = encodeInt(n.i); break;
        }
        return scalar(std::move(b));
      }
      case Value::Type::Decimal:
        b.push_back(0x23);
        appendBE(b, doubleBits(v.asDecimal()->doubleValue()), 8);
        return scalar(std::move(b));
      case Value::Type::String:
        return string(*v.asString());
      case Value::Type::Data:
        appendMarkerAndCount(b, 0x40, v.asData()->size());
        b.append(v.asData()->begin(), v.asData()->end());
        return scalar(std::move(b));
      case Value::Type::Date:
        b.push_back(0x33);
        appendBE(b, doubleBits(v.asDate()->timeIntervalSince1970 - kReferenceDateOffset), 8);
        return scalar(std::move(b));
      case Value::Type::Object: {
        std::uint64_t uid = v.asObject<PropertyListUID>()->value();
        int n = bytesFor(uid);
        b.push_back(static_cast<char>(0x80 | (n - 1)));
        appendBE(b, uid, n);
        return scalar(std::move(b));
      }
      case Value::Type::Array: {
        std::uint64_t idx = objects_.size();
        objects_.emplace_back();
        std::vector<std::uint64_t> refs;
        refs.reserve(v.asArray()->size());
        for (const auto& e : *v.asArray()) refs.push_back(add(e));
        Flat& f = objects_[idx];
        f.isContainer = true;
        f.marker = 0xA0;
        f.count = refs.size();
        f.refs = std::move(refs);
        return idx;
      }
      case Value::Type::Dictionary: {
        std::uint64_t idx = objects_.size();
        objects_.emplace_back();
        const Dictionary& d = *v.asDictionary();
        std::vector<std::uint64_t> refs;
        refs.reserve(d.size() * 2);
        for (const auto& [k, e] : d) refs.push_back(string(k));
        for (const auto& [k, e] : d) refs.push_back(add(e));
        Flat& f = objects_[idx];
        f.isContainer = true;
        f.marker = 0xD0;
        f.count = d.size();
        f.refs = std::move(refs);
        return idx;
      }
      default:
        return 0;  // excluded by isValid
    }
  }

  std::vector<Flat> objects_;
  std::map<std::string, std::uint64_t> unique_;
  int refSize_ = 1;
};

// ---------------------------------------------------------------- binary reader

// A file can refer to one string or container from many places; every reference yields a copy
// (values own their contents), so copies are paid for out of a budget that grows with the file.
constexpr std::uint64_t kValueCost = valuecost::kValue;
constexpr std::uint64_t kEntryCost = valuecost::kEntry;
std::uint64_t payloadCost(std::size_t bytes) { return valuecost::payload(bytes); }

class BinaryReader {
 public:
  BinaryReader(const Data& data, Error* error) : d_(data), error_(error) {}

  std::optional<Value> parse() {
    if (d_.size() < 8 + 32) return bad("Binary property list too short for header and trailer");
    if (std::memcmp(d_.data(), "bplist0", 7) != 0) return bad("Not a binary property list");
    const std::uint8_t* t = d_.data() + d_.size() - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = be(t + 8, 8);
    const std::uint64_t top = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return bad("Bad trailer integer sizes");
    const std::uint64_t end = d_.size() - 32;
    if (numObjects_ < 1 || numObjects_ > end) return bad("Bad object count in trailer");
    if (top >= numObjects_) return bad("Top object out of range");
    if (tableOffset_ < 9 || tableOffset_ > end || numObjects_ > (end - tableOffset_) / offsetSize_) {
      return bad("Offset table out of range");
    }
    budget_ = valuecost::budgetFor(d_.size());
    if (!countReferences(top)) return std::nullopt;
    Value out;
    std::uint64_t cost = 0;
    if (!read(top, out, cost, 0)) return std::nullopt;
    return out;
  }

 private:
  static constexpr std::uint32_t kNoObject = 0xFFFFFFFFu;

  std::nullopt_t bad(const std::string& detail) {
    fail(error_, kPropertyListReadCorruptError, detail);
    return std::nullopt;
  }
  bool no(const std::string& detail) {
    fail(error_, kPropertyListReadCorruptError, detail);
    return false;
  }

  static std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | p[k];
    return v;
  }

  // Objects live between the header and the offset table.
  bool has(std::uint64_t off, std::uint64_t n) const { return off >= 8 && off <= tableOffset_ && n <= tableOffset_ - off; }

  // The count of a container/string/data: the low nibble, or an integer object that follows.
  bool count(std::uint64_t& pos, std::uint8_t marker, std::uint64_t& n, bool report = true) {
    n = marker & 0x0F;
    if (n != 0x0F) return true;
    if (!has(pos, 1)) return report && no("Truncated count");
    std::uint8_t m = d_[pos];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return report && no("Bad count integer");
    int bytes = 1 << (m & 0x0F);
    if (!has(pos + 1, bytes)) return report && no("Truncated count");
    n = be(d_.data() + pos + 1, bytes);
    pos += 1 + bytes;
    return true;
  }

  // Where a container's references start and how many slots it has (keys and values for a
  // dictionary); false when the object is no well-formed container.
  bool containerRefs(std::uint64_t off, std::uint64_t& pos, std::uint64_t& slots) {
    const std::uint8_t marker = d_[off];
    const int kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return false;
    pos = off + 1;
    std::uint64_t n;
    if (!count(pos, marker, n, false)) return false;
    const std::uint64_t perEntry = kind == 0xD ? 2 : 1;
    if (n > tableOffset_ / (perEntry * refSize_) || !has(pos, perEntry * n * refSize_)) return false;
    slots = perEntry * n;
    return true;
  }

  // Objects are identified by their offset: two table entries naming the same offset are the same
  // object and are decoded once. Every object is then counted by how many container slots refer to
  // it, so that an object referred to once is decoded straight into its place and only shared ones
  // are kept for copying.
  bool countReferences(std::uint64_t top) {
    std::vector<std::uint64_t> offsets(numObjects_);
    for (std::uint64_t i = 0; i < numObjects_; ++i) {
      offsets[i] = be(d_.data() + tableOffset_ + i * offsetSize_, offsetSize_);
    }
    std::vector<std::uint64_t> distinct;
    distinct.reserve(offsets.size());
    for (std::uint64_t off : offsets) {
      if (has(off, 1)) distinct.push_back(off);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ids_.assign(numObjects_, kNoObject);
    for (std::uint64_t i = 0; i < numObjects_; ++i) {
      auto it = std::lower_bound(distinct.begin(), distinct.end(), offsets[i]);
      if (it != distinct.end() && *it == offsets[i]) ids_[i] = static_cast<std::uint32_t>(it - distinct.begin());
    }
    const std::size_t n = distinct.size();
    offsetOfId_ = std::move(distinct);
    refs_.assign(n, 0);
    state_.assign(n, 0);
    cost_.assign(n, 0);
    cached_.assign(n, std::nullopt);
    // Containers that do not overlap hold at most one reference per byte of the file; more
    // means objects were laid over each other to multiply the work.
    std::uint64_t totalSlots = 0;
    for (std::size_t id = 0; id < n; ++id) {
      std::uint64_t pos, slots;
      if (!containerRefs(offsetOfId_[id], pos, slots)) continue;
      totalSlots += slots;
      if (totalSlots > d_.size()) return no("Binary property list objects overlap");
      for (std::uint64_t k = 0; k < slots; ++k) {
        const std::uint64_t r = be(d_.data() + pos + k * refSize_, refSize_);
        if (r < numObjects_ && ids_[r] != kNoObject) ++refs_[ids_[r]];
      }
    }
    if (ids_[top] != kNoObject) ++refs_[ids_[top]];
    return true;
  }

  bool ref(std::uint64_t pos, std::uint64_t& idx) {
    idx = be(d_.data() + pos, refSize_);
    if (idx >= numObjects_) return no("Object reference out of range");
    return true;
  }

  bool charge(std::uint64_t cost) {
    produced_ += cost;
    if (produced_ > budget_) return no("Binary property list expands too much");
    return true;
  }

  bool read(std::uint64_t idx, Value& out, std::uint64_t& cost, int depth) {
    if (depth > 512) return no("Binary property list nested too deeply");
    const std::uint32_t id = ids_[idx];
    if (id == kNoObject) return no("Object offset out of range");
    if (cached_[id]) {
      cost = cost_[id];
      if (!charge(cost)) return false;
      if (--refs_[id] == 0) {
        out = std::move(*cached_[id]);
        cached_[id].reset();
      } else {
        out = *cached_[id];
      }
      return true;
    }
    if (state_[id] == 1) return no("Binary property list contains a reference cycle");
    state_[id] = 1;
    const bool ok = decode(offsetOfId_[id], out, cost, depth);
    state_[id] = 0;
    if (!ok) return false;
    if (refs_[id] >= 2) {
      // Shared: kept for the later references (the copy handed out now is paid for too).
      if (!charge(cost)) return false;
      cost_[id] = cost;
      cached_[id] = out;
      --refs_[id];
    }
    return true;
  }

  bool decode(std::uint64_t pos, Value& out, std::uint64_t& cost, int depth) {
    const std::uint8_t marker = d_[pos];
    ++pos;
    const std::uint8_t low = marker & 0x0F;
    cost = kValueCost;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) {
          out = Value(marker == 0x09);
          return charge(cost);
        }
        return no("Unsupported object type " + std::to_string(marker));
      case 0x1: {
        if (low > 4) return no("Bad integer size");
        int bytes = 1 << low;
        if (!has(pos, bytes)) return no("Truncated integer");
        if (bytes == 16) {
          std::uint64_t hi = be(d_.data() + pos, 8);
          std::uint64_t lo = be(d_.data() + pos + 8, 8);
          if (hi == 0) out = Value(static_cast<unsigned long long>(lo));
          else out = Value::int64(static_cast<std::int64_t>(lo));
        } else if (bytes == 8) {
          out = Value::int64(static_cast<std::int64_t>(be(d_.data() + pos, 8)));
        } else {
          out = Value::int64(static_cast<std::int64_t>(be(d_.data() + pos, bytes)));
        }
        return charge(cost);
      }
      case 0x2: {
        if (low == 2) {
          if (!has(pos, 4)) return no("Truncated real");
          auto bits = static_cast<std::uint32_t>(be(d_.data() + pos, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          out = Value(f);
          return charge(cost);
        }
        if (low == 3) {
          if (!has(pos, 8)) return no("Truncated real");
          std::uint64_t bits = be(d_.data() + pos, 8);
          double v;
          std::memcpy(&v, &bits, 8);
          out = Value(v);
          return charge(cost);
        }
        return no("Bad real size");
      }
      case 0x3: {
        if (marker != 0x33 || !has(pos, 8)) return no("Bad date");
        std::uint64_t bits = be(d_.data() + pos, 8);
        double v;
        std::memcpy(&v, &bits, 8);
        out = Value(Date{v + kReferenceDateOffset});
        return charge(cost);
      }
      case 0x4: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (!has(pos, n)) return no("Truncated data");
        cost += payloadCost(n);
        if (!charge(cost)) return false;
        out = Value(Data(d_.begin() + static_cast<std::ptrdiff_t>(pos), d_.begin() + static_cast<std::ptrdiff_t>(pos + n)));
        return true;
      }
      case 0x5: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (!has(pos, n)) return no("Truncated string");
        cost += payloadCost(2 * n);
        if (!charge(cost)) return false;
        out = Value(latin1ToUtf8(d_.data() + pos, n));
        return true;
      }
      case 0x6: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (n > tableOffset_ / 2 || !has(pos, n * 2)) return no("Truncated string");
        cost += payloadCost(3 * n);
        if (!charge(cost)) return false;
        out = Value(utf16beToUtf8(d_.data() + pos, n));
        return true;
      }
      case 0x8: {
        int bytes = low + 1;
        if (!has(pos, bytes)) return no("Truncated UID");
        out = Value(std::make_shared<PropertyListUID>(be(d_.data() + pos, bytes)));
        cost += 32;  // the shared object
        return charge(cost);
      }
      case 0xA:
      case 0xC: {
        const bool isSet = (marker >> 4) == 0xC;
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (n > tableOffset_ / refSize_ || !has(pos, n * refSize_)) return no("Truncated array");
        if (!charge(cost)) return false;
        Array a;
        Set s;
        if (!isSet) a.reserve(n);
        for (std::uint64_t k = 0; k < n; ++k) {
          std::uint64_t r, c = 0;
          Value e;
          if (!ref(pos + k * refSize_, r) || !read(r, e, c, depth + 1)) return false;
          cost += c;
          if (!isSet) {
            a.push_back(std::move(e));
          } else {
            if (!charge(kEntryCost)) return false;
            cost += kEntryCost;
            s.insert(std::move(e));
          }
        }
        if (!isSet) out = Value(std::move(a));
        else out = Value(std::move(s));
        return true;
      }
      case 0xD: {
        std::uint64_t n;
        if (!count(pos, marker, n)) return false;
        if (n > tableOffset_ / (2 * refSize_) || !has(pos, 2 * n * refSize_)) return no("Truncated dictionary");
        if (!charge(cost)) return false;
        Dictionary d;
        for (std::uint64_t k = 0; k < n; ++k) {
          std::uint64_t kr, vr, kc = 0, vc = 0;
          Value key, e;
          if (!ref(pos + k * refSize_, kr) || !read(kr, key, kc, depth + 1)) return false;
          if (!key.isString()) return no("Dictionary key is not a string");
          if (!ref(pos + (n + k) * refSize_, vr) || !read(vr, e, vc, depth + 1)) return false;
          // The key's Value is dropped once its text is in the dictionary.
          const std::uint64_t entry = kEntryCost + payloadCost(key.asString()->size()) + vc;
          if (!charge(kEntryCost)) return false;
          cost += entry;
          d.set(*key.asString(), std::move(e));
        }
        out = Value(std::move(d));
        return true;
      }
      default:
        return no("Unsupported object type " + std::to_string(marker));
    }
  }

  const Data& d_;
  Error* error_;
  int offsetSize_ = 0;
  int refSize_ = 0;
  std::uint64_t numObjects_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::uint64_t budget_ = 0;
  std::uint64_t produced_ = 0;
  std::vector<std::uint32_t> ids_;           // table index -> object (distinct offset)
  std::vector<std::uint64_t> offsetOfId_;
  std::vector<std::uint64_t> refs_;          // references not yet served, per object
  std::vector<std::uint8_t> state_;          // 1 while the object is being decoded
  std::vector<std::uint64_t> cost_;
  std::vector<std::optional<Value>> cached_;  // shared objects, decoded once
};

bool looksLikeXML(const Data& data) {
  std::size_t i = 0;
  // UTF-8 byte-order mark, UTF-16 ones (libxml2 reads those encodings itself).
  if (data.size() >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0xFF && data[1] == 0xFE))) return true;
  if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) i = 3;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) ++i;
  return i < data.size() && data[i] == '<';
}

}  // namespace

std::optional<Value> PropertyListSerialization::propertyListWithData(const Data& data, PropertyListFormat* format,
                                                                     Error* error) {
  if (data.size() >= 6 && std::memcmp(data.data(), "bplist", 6) == 0) {
    if (data.size() >= 8 && std::memcmp(data.data(), "bplist00", 8) != 0) {
      fail(error, kPropertyListReadUnknownVersionError, "Unsupported binary property list version");
      return std::nullopt;
    }
    BinaryReader reader(data, error);
    auto v = reader.parse();
    if (v && format) *format = PropertyListFormat::Binary;
    return v;
  }
  if (data.empty()) {
    fail(error, kPropertyListReadCorruptError, "Cannot parse a NULL or zero-length data");
    return std::nullopt;
  }
  if (!looksLikeXML(data)) {
    fail(error, kPropertyListReadCorruptError, "Data is neither an XML nor a binary property list");
    return std::nullopt;
  }
  XMLReader reader(error);
  auto v = reader.parse(data);
  if (v && format) *format = PropertyListFormat::XML;
  return v;
}

bool PropertyListSerialization::propertyListIsValidForFormat(const Value& plist, PropertyListFormat format) {
  return isValid(plist, nullptr, format == PropertyListFormat::XML);
}

std::optional<Data> PropertyListSerialization::dataWithPropertyList(const Value& plist, PropertyListFormat format,
                                                                    Error* error) {
  std::string why;
  if (!isValid(plist, &why, format == PropertyListFormat::XML)) {
    fail(error, kPropertyListWriteInvalidError,
         "Property list invalid for format: " + std::to_string(format == PropertyListFormat::XML ? 100 : 200) + " (" +
             why + ")");
    return std::nullopt;
  }
  if (format == PropertyListFormat::Binary) return BinaryWriter().write(plist);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  writeXML(out, plist, 0);
  out += "</plist>\n";
  return Data(out.begin(), out.end());
}

std::optional<Value> readPropertyListFile(const std::string& path, Error* error, PropertyListFormat* format) {
  auto data = FileManager::defaultManager().readDataFromFile(path, error);
  if (!data) return std::nullopt;
  return PropertyListSerialization::propertyListWithData(*data, format, error);
}

bool writePropertyListFile(const Value& plist, const std::string& path, PropertyListFormat format, bool atomically,
                           Error* error) {
  auto data = PropertyListSerialization::dataWithPropertyList(plist, format, error);
  if (!data) return false;
  return FileManager::defaultManager().writeDataToFile(*data, path, atomically, error);
}

}  // namespace platform
