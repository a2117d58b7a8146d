// The XML property list format: the writer, and the reader on libxml2's tree.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/PropertyListFormats.h"
#include "platform/foundation/Strings.h"

namespace platform::plist {

namespace {

// ---------------------------------------------------------------- base64 (for <data>)

int base64Digit(char c) {
  // Maps the standard base64 alphabet to 6-bit values (A–Z to 0–25, a–z to 26–51, digits to 52–61,
  // '+' to 62, '/' to 63); -1 marks any other character so the decoder can reject it.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whitespace anywhere is skipped; padding ends the data (base64Decode() skips "=" anywhere).
std::optional<Data> plistBase64Decode(std::string_view s) {
  // Each digit adds 6 bits to acc, and a byte is emitted once 8 are held. For "TQ==", T=19 gives 6
  // bits; Q=16 makes acc 1232 with 12 bits, so 1232>>4 = 77 is written and 4 bits stay. Bits left
  // under 8 at the end are dropped. acc's high bits wrap away harmlessly because only the low bits
  // are read. Empty or all-whitespace input yields empty Data.
  Data out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    // A digit after any '=' rejects the input, so padding may only trail the digits.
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
  // Moves January and February to the end of the previous year so the leap day falls last in the
  // year. For 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468
  // = 0.
  y -= m <= 2;
  // Floors the division for negative years, so an era is always 400 whole years.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  // 719468 is the day count from 0000-03-01 to 1970-01-01. It undoes daysFromCivil's offset so the
  // era and year-of-era arithmetic stays non-negative.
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
  // Fractional seconds are dropped. A NaN or infinite date is written as 1970-01-01T00:00:00Z. The
  // clamp bounds below are 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  double t = std::floor(date.timeIntervalSince1970);
  if (!std::isfinite(t)) t = 0;
  // Keep years within four digits.
  t = std::clamp(t, -62135596800.0, 253402300799.0);
  auto secs = static_cast<long long>(t);
  // Division truncates toward zero, so a negative remainder is folded into the previous day. For
  // -1 seconds, days 0 and rem -1 become days -1 and rem 86399, which gives 1969-12-31T23:59:59Z.
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rem / 3600, (rem / 60) % 60,
                rem % 60);
  return buf;
}

// Accepts only the exact 20-character UTC form written by formatISODate, with no fractional
// seconds or zone offsets. The caller trims whitespace first.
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
  // Days are not checked against the month's length. daysFromCivil counts past the month's end, so
  // 2023-02-31 gives the same instant as 2023-03-03, and second 60 gives the next minute's 0.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Date{static_cast<double>(days * 86400 + h * 3600 + mi * 60 + se)};
}

// Strips the same four whitespace characters that isBlank and the base64 decoder skip.
std::string_view trimmed(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// std::to_chars without a format writes the shortest text that reads back to the same double. NaN
// and the infinities are spelled in forms that parseReal accepts.
std::string shortestReal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------- XML writer

void appendEscaped(std::string& out, std::string_view s) {
  // Escapes only what element content needs. Quotes pass through because nothing is written into
  // attributes.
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

}  // namespace

// Writes one value per line, prefixed by `indent` tabs and ended with a newline. Containers
// recurse with indent+1. Dictionary keys are written one tab deeper than their <dict>, which is
// the same level as their values.
void writeXML(std::string& out, const Value& v, int indent) {
  std::string tabs(static_cast<std::size_t>(indent), '\t');
  out += tabs;
  switch (v.type()) {
    case Value::Type::Number: {
      const Number& n = *v.asNumber();
      switch (n.kind) {
        // Any nonzero i is written as <true/>.
        case NumberKind::Bool: out += n.i ? "<true/>" : "<false/>"; break;
        case NumberKind::Float:
        // A Float is widened through asDouble, so it reads back as a double.
        case NumberKind::Double: out += "<real>" + shortestReal(n.asDouble()) + "</real>"; break;
        // UInt64 prints the unsigned field, so values above INT64_MAX stay positive. Every other
        // integer kind prints the signed field.
        case NumberKind::UInt64: out += "<integer>" + std::to_string(n.u) + "</integer>"; break;
        default: out += "<integer>" + std::to_string(n.i) + "</integer>"; break;
      }
      break;
    }
    // A Decimal is written through its double value and therefore reads back as a plain double.
    case Value::Type::Decimal: out += "<real>" + shortestReal(v.asDecimal()->doubleValue()) + "</real>"; break;
    case Value::Type::String:
      out += "<string>";
      appendEscaped(out, *v.asString());
      out += "</string>";
      break;
    case Value::Type::Data: {
      out += "<data>\n";
      std::string b64 = base64Encode(*v.asData());
      // The base64 text is split into 68-character lines at the <data> tag's indent. The reader's
      // decoder skips this whitespace. Empty data leaves only the opening and closing tags.
      for (std::size_t i = 0; i < b64.size(); i += 68) {
        out += tabs;
        out += b64.substr(i, 68);
        out += "\n";
      }
      out += tabs + "</data>";
      break;
    }
    case Value::Type::Date: out += "<date>" + formatISODate(*v.asDate()) + "</date>"; break;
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
      // Keys are escaped like strings and written in the dictionary's iteration order.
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
      // Written as a one-entry {"CF$UID": n} dictionary, which the reader turns back into a
      // PropertyListUID.
      auto uid = v.asObject<PropertyListUID>();
      out += "<dict>\n" + tabs + "\t<key>CF$UID</key>\n" + tabs + "\t<integer>" + std::to_string(uid->value()) +
             "</integer>\n" + tabs + "</dict>";
      break;
    }
    default: break;  // excluded by isValid
  }
  out += "\n";
}

namespace {

// ---------------------------------------------------------------- XML reader

void initLibxml() {
  // std::call_once ensures xmlInitParser runs once even when several threads read at the same
  // time.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Discards every message libxml2 would print through the generic error handler.
void silentXMLError(void*, const char*, ...) {}

// libxml2 reports some problems (input encoding) on stderr whatever the parse options say;
// they reach the caller as an Error instead. Per thread, restored afterwards.
class QuietLibxml {
 public:
  // Saves the current handler and context before silencing them, and the destructor puts them
  // back. Copying is deleted so the restore happens exactly once.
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

// A null string counts as blank, like an empty one.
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
  // error_ may be null; plist::fail then only has nothing to set.
  explicit XMLReader(Error* error) : error_(error) {}

  // Always returns false so that callers can write `return fail(...)`. The node's line number is
  // appended when a node is given.
  bool fail(const std::string& detail, xmlNodePtr at = nullptr) {
    std::string msg = detail;
    if (at) msg += " at line " + std::to_string(xmlGetLineNo(at));
    plist::fail(error_, kPropertyListReadCorruptError, msg);
    return false;
  }

  // Concatenated text of an element that may hold only text.
  bool text(xmlNodePtr el, std::string& out) {
    // Comments and processing instructions are skipped, so <string>a<!--x-->b</string> reads as
    // "ab". Any entity reference the parser left as a node fails.
    out.clear();
    for (xmlNodePtr c = el->children; c; c = c->next) {
      switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (c->content) out += reinterpret_cast<const char*>(c->content);
          break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE: break;
        case XML_ENTITY_REF_NODE: return fail("Encountered unknown entity reference in <" + nodeName(el) + ">", c);
        default: return fail("Encountered unexpected element inside <" + nodeName(el) + ">", c);
      }
    }
    return true;
  }

  // The element children of a container; stray text is an error.
  bool elements(xmlNodePtr el, std::vector<xmlNodePtr>& out) {
    // Appends to `out` without clearing it; each caller passes a fresh vector.
    for (xmlNodePtr c = el->children; c; c = c->next) {
      switch (c->type) {
        case XML_ELEMENT_NODE: out.push_back(c); break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (!isBlank(c->content)) return fail("Encountered unexpected character data in <" + nodeName(el) + ">", c);
          break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE: break;
        default: return fail("Encountered unexpected node in <" + nodeName(el) + ">", c);
      }
    }
    return true;
  }

  // Accepts an optional sign, then "0x"/"0X" hex or decimal digits, all of which must be consumed.
  // "0x" alone stays decimal and fails at the 'x'. A second sign such as "--5" is rejected by
  // from_chars. Positive magnitudes above INT64_MAX become an unsigned value.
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
      // The bound is 2^63. For "-9223372036854775808", 0 - mag wraps to 2^63, which the cast turns
      // into INT64_MIN.
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
      out = Value::int64(static_cast<std::int64_t>(0 - mag));
    } else if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = Value(static_cast<unsigned long long>(mag));
    } else {
      out = Value::int64(static_cast<std::int64_t>(mag));
    }
    return true;
  }

  // The special words are matched case-insensitively after trimming. A leading '+' is removed
  // because from_chars rejects it. The rest must be consumed entirely.
  bool parseReal(std::string_view s, double& out) {
    s = trimmed(s);
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "nan") {
      out = std::nan("");
      return true;
    }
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

  // `depth`: the arrays and dictionaries around el.
  bool value(xmlNodePtr el, Value& out, int depth = 0) {
    // depth counts the enclosing containers and is checked only on arrays and dictionaries. A
    // top-level container is at depth 0, so 250 nested containers are read and the 251st fails;
    // scalars at any depth pass.
    std::string name = nodeName(el);
    if ((name == "array" || name == "dict") && depth >= kMaxNesting)
      return fail("XML property list nested too deeply: more than " + std::to_string(kMaxNesting) +
                      " arrays and dictionaries inside one another",
                  el);
    std::string t;
    // String text is kept verbatim, surrounding whitespace included, unlike the trimmed numbers
    // and dates.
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
      // <true/> and <false/> may hold only whitespace and comments.
      if (!isBlank(reinterpret_cast<const xmlChar*>(t.c_str())))
        return fail("Encountered content in <" + name + ">", el);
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
      // The text is not trimmed here because the decoder skips whitespace itself.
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
        if (!value(k, e, depth + 1)) return false;
        a.push_back(std::move(e));
      }
      out = Value(std::move(a));
      return true;
    }
    if (name == "dict") {
      std::vector<xmlNodePtr> kids;
      if (!elements(el, kids)) return false;
      // An odd child count fails before any key is checked. Otherwise children must alternate key,
      // value.
      if (kids.size() % 2 != 0) return fail("Found non-key inside <dict> or key without value", el);
      Dictionary d;
      for (std::size_t i = 0; i < kids.size(); i += 2) {
        if (nodeName(kids[i]) != "key") return fail("Found non-key inside <dict> where a key was expected", kids[i]);
        std::string key;
        if (!text(kids[i], key)) return false;
        Value e;
        if (!value(kids[i + 1], e, depth + 1)) return false;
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
    // A <key> outside a <dict> also lands here.
    return fail("Encountered unknown tag <" + name + ">", el);
  }

  std::optional<Value> parse(const Data& data) {
    initLibxml();
    // xmlCtxtReadMemory takes an int length, so larger inputs are refused before parsing.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      fail("XML property list too large");
      return std::nullopt;
    }
    // Lives to the end of parse, so the saved handler is restored on every return path.
    QuietLibxml quiet;
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
      fail("Could not create an XML parser");
      return std::nullopt;
    }
    // No network, no external DTD, no entity substitution: only the document itself is read.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                      nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // The last libxml2 error, with trailing newlines and spaces stripped and its line appended,
    // becomes the Error's detail.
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
    // A document without a <plist> wrapper is accepted, and its root element is read as the value
    // itself.
    if (!root) {
      fail("XML property list has no root element");
    } else if (nodeName(root) == "plist") {
      std::vector<xmlNodePtr> kids;
      if (elements(root, kids)) {
        // An empty <plist/> or one with several values fails.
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
    // Values hold their own strings built from the tree, so the tree can be freed after reading,
    // on success and on failure alike.
    xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    return result;
  }

 private:
  Error* error_;
};

}  // namespace

// A fresh reader is created for each call; its only state is the error pointer.
std::optional<Value> readXML(const Data& data, Error* error) { return XMLReader(error).parse(data); }

}  // namespace platform::plist
