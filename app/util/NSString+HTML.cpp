/*
 * Converts between HTML and plain text on UTF-16 code units. Escaping looks each unit up in an
 * entity table sorted by unit. Unescaping scans the text backwards for "&...;" references and
 * resolves names through a map built from the same table. The plain-text, line-break and
 * whitespace functions walk the text with a small forward Scanner, and the escape and unescape
 * pairs are literal replacements applied in order. The stripping and unescaping passes add the
 * units they visit to a per-thread counter, which htmlScanSteps reports.
 */
#include "app/util/NSString+HTML.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "platform/foundation/Regex.h"
#include "platform/foundation/Strings.h"

namespace {

using platform::fromUTF16;
using platform::toUTF16;

// Sorted ascending by unit, with each unit once; findByUnit's binary search and the markup subset
// rely on this. Names include the "&" and ";", so unescaping can look up a whole candidate.
const std::vector<HTMLEntity> kFullTable = {
    {"&quot;", 34},     {"&amp;", 38},      {"&apos;", 39},      {"&lt;", 60},        {"&gt;", 62},
    {"&nbsp;", 160},    {"&iexcl;", 161},   {"&cent;", 162},     {"&pound;", 163},    {"&curren;", 164},
    {"&yen;", 165},     {"&brvbar;", 166},  {"&sect;", 167},     {"&uml;", 168},      {"&copy;", 169},
    {"&ordf;", 170},    {"&laquo;", 171},   {"&not;", 172},      {"&shy;", 173},      {"&reg;", 174},
    {"&macr;", 175},    {"&deg;", 176},     {"&plusmn;", 177},   {"&sup2;", 178},     {"&sup3;", 179},
    {"&acute;", 180},   {"&micro;", 181},   {"&para;", 182},     {"&middot;", 183},   {"&cedil;", 184},
    {"&sup1;", 185},    {"&ordm;", 186},    {"&raquo;", 187},    {"&frac14;", 188},   {"&frac12;", 189},
    {"&frac34;", 190},  {"&iquest;", 191},  {"&Agrave;", 192},   {"&Aacute;", 193},   {"&Acirc;", 194},
    {"&Atilde;", 195},  {"&Auml;", 196},    {"&Aring;", 197},    {"&AElig;", 198},    {"&Ccedil;", 199},
    {"&Egrave;", 200},  {"&Eacute;", 201},  {"&Ecirc;", 202},    {"&Euml;", 203},     {"&Igrave;", 204},
    {"&Iacute;", 205},  {"&Icirc;", 206},   {"&Iuml;", 207},     {"&ETH;", 208},      {"&Ntilde;", 209},
    {"&Ograve;", 210},  {"&Oacute;", 211},  {"&Ocirc;", 212},    {"&Otilde;", 213},   {"&Ouml;", 214},
    {"&times;", 215},   {"&Oslash;", 216},  {"&Ugrave;", 217},   {"&Uacute;", 218},   {"&Ucirc;", 219},
    {"&Uuml;", 220},    {"&Yacute;", 221},  {"&THORN;", 222},    {"&szlig;", 223},    {"&agrave;", 224},
    {"&aacute;", 225},  {"&acirc;", 226},   {"&atilde;", 227},   {"&auml;", 228},     {"&aring;", 229},
    {"&aelig;", 230},   {"&ccedil;", 231},  {"&egrave;", 232},   {"&eacute;", 233},   {"&ecirc;", 234},
    {"&euml;", 235},    {"&igrave;", 236},  {"&iacute;", 237},   {"&icirc;", 238},    {"&iuml;", 239},
    {"&eth;", 240},     {"&ntilde;", 241},  {"&ograve;", 242},   {"&oacute;", 243},   {"&ocirc;", 244},
    {"&otilde;", 245},  {"&ouml;", 246},    {"&divide;", 247},   {"&oslash;", 248},   {"&ugrave;", 249},
    {"&uacute;", 250},  {"&ucirc;", 251},   {"&uuml;", 252},     {"&yacute;", 253},   {"&thorn;", 254},
    {"&yuml;", 255},    {"&OElig;", 338},   {"&oelig;", 339},    {"&Scaron;", 352},   {"&scaron;", 353},
    {"&Yuml;", 376},    {"&fnof;", 402},    {"&circ;", 710},     {"&tilde;", 732},    {"&Alpha;", 913},
    {"&Beta;", 914},    {"&Gamma;", 915},   {"&Delta;", 916},    {"&Epsilon;", 917},  {"&Zeta;", 918},
    {"&Eta;", 919},     {"&Theta;", 920},   {"&Iota;", 921},     {"&Kappa;", 922},    {"&Lambda;", 923},
    {"&Mu;", 924},      {"&Nu;", 925},      {"&Xi;", 926},       {"&Omicron;", 927},  {"&Pi;", 928},
    {"&Rho;", 929},     {"&Sigma;", 931},   {"&Tau;", 932},      {"&Upsilon;", 933},  {"&Phi;", 934},
    {"&Chi;", 935},     {"&Psi;", 936},     {"&Omega;", 937},    {"&alpha;", 945},    {"&beta;", 946},
    {"&gamma;", 947},   {"&delta;", 948},   {"&epsilon;", 949},  {"&zeta;", 950},     {"&eta;", 951},
    {"&theta;", 952},   {"&iota;", 953},    {"&kappa;", 954},    {"&lambda;", 955},   {"&mu;", 956},
    {"&nu;", 957},      {"&xi;", 958},      {"&omicron;", 959},  {"&pi;", 960},       {"&rho;", 961},
    {"&sigmaf;", 962},  {"&sigma;", 963},   {"&tau;", 964},      {"&upsilon;", 965},  {"&phi;", 966},
    {"&chi;", 967},     {"&psi;", 968},     {"&omega;", 969},    {"&thetasym;", 977}, {"&upsih;", 978},
    {"&piv;", 982},     {"&ensp;", 8194},   {"&emsp;", 8195},    {"&thinsp;", 8201},  {"&zwnj;", 8204},
    {"&zwj;", 8205},    {"&lrm;", 8206},    {"&rlm;", 8207},     {"&ndash;", 8211},   {"&mdash;", 8212},
    {"&lsquo;", 8216},  {"&rsquo;", 8217},  {"&sbquo;", 8218},   {"&ldquo;", 8220},   {"&rdquo;", 8221},
    {"&bdquo;", 8222},  {"&dagger;", 8224}, {"&Dagger;", 8225},  {"&bull;", 8226},    {"&hellip;", 8230},
    {"&permil;", 8240}, {"&prime;", 8242},  {"&Prime;", 8243},   {"&lsaquo;", 8249},  {"&rsaquo;", 8250},
    {"&oline;", 8254},  {"&frasl;", 8260},  {"&euro;", 8364},    {"&image;", 8465},   {"&weierp;", 8472},
    {"&real;", 8476},   {"&trade;", 8482},  {"&alefsym;", 8501}, {"&larr;", 8592},    {"&uarr;", 8593},
    {"&rarr;", 8594},   {"&darr;", 8595},   {"&harr;", 8596},    {"&crarr;", 8629},   {"&lArr;", 8656},
    {"&uArr;", 8657},   {"&rArr;", 8658},   {"&dArr;", 8659},    {"&hArr;", 8660},    {"&forall;", 8704},
    {"&part;", 8706},   {"&exist;", 8707},  {"&empty;", 8709},   {"&nabla;", 8711},   {"&isin;", 8712},
    {"&notin;", 8713},  {"&ni;", 8715},     {"&prod;", 8719},    {"&sum;", 8721},     {"&minus;", 8722},
    {"&lowast;", 8727}, {"&radic;", 8730},  {"&prop;", 8733},    {"&infin;", 8734},   {"&ang;", 8736},
    {"&and;", 8743},    {"&or;", 8744},     {"&cap;", 8745},     {"&cup;", 8746},     {"&int;", 8747},
    {"&there4;", 8756}, {"&sim;", 8764},    {"&cong;", 8773},    {"&asymp;", 8776},   {"&ne;", 8800},
    {"&equiv;", 8801},  {"&le;", 8804},     {"&ge;", 8805},      {"&sub;", 8834},     {"&sup;", 8835},
    {"&nsub;", 8836},   {"&sube;", 8838},   {"&supe;", 8839},    {"&oplus;", 8853},   {"&otimes;", 8855},
    {"&perp;", 8869},   {"&sdot;", 8901},   {"&lceil;", 8968},   {"&rceil;", 8969},   {"&lfloor;", 8970},
    {"&rfloor;", 8971}, {"&lang;", 9001},   {"&rang;", 9002},    {"&loz;", 9674},     {"&spades;", 9824},
    {"&clubs;", 9827},  {"&hearts;", 9829}, {"&diams;", 9830},
};

// Never reset here: a running total per thread, read through htmlScanSteps.
thread_local std::size_t tScanSteps = 0;

// U+00A0 is not in the set, so no-break spaces survive the collapsing functions.
bool isWhitespaceOrNewline(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == 0x85 || c == 0x0C || c == 0x2028 || c == 0x2029;
}
bool isNewline(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x85 || c == 0x0C || c == 0x2028 || c == 0x2029; }
// ASCII letters only: for "</h1>" the name read is "h".
bool isTagNameCharacter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A scanner over UTF-16 text that skips nothing.
class Scanner {
 public:
  // Holds a reference, so the string must outlive the scanner; the position only moves forward.
  explicit Scanner(const std::u16string& s) : s_(s) {}
  bool atEnd() const { return pos_ >= s_.size(); }
  // Takes characters while the predicate fails (up to a stop character).
  std::u16string upTo(bool (*stop)(char16_t)) {
    std::size_t start = pos_;
    while (pos_ < s_.size() && !stop(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  std::u16string whileIn(bool (*in)(char16_t)) {
    std::size_t start = pos_;
    while (pos_ < s_.size() && in(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  // Takes characters up to the next occurrence of the text (to the end when there is none).
  std::u16string upToString(std::u16string_view what) {
    // Leaves the position at the match rather than past it, so callers scan the text afterwards.
    std::size_t found = s_.find(what, pos_);
    if (found == std::u16string::npos) found = s_.size();
    std::size_t start = pos_;
    pos_ = found;
    return s_.substr(start, found - start);
  }
  bool scan(std::u16string_view what) {
    // Advances only when the whole text is present at the position; otherwise the position is
    // unchanged.
    if (s_.compare(pos_, what.size(), what) == 0 && pos_ + what.size() <= s_.size()) {
      pos_ += what.size();
      return true;
    }
    return false;
  }

 private:
  const std::u16string& s_;
  std::size_t pos_ = 0;
};

bool isTagOrWhitespaceStop(char16_t c) { return c == u'<' || isWhitespaceOrNewline(c); }

std::u16string asciiLower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

// nullptr when the unit has no entity.
const HTMLEntity* findByUnit(const std::vector<HTMLEntity>& table, char16_t unit) {
  auto it =
      std::lower_bound(table.begin(), table.end(), unit, [](const HTMLEntity& e, char16_t u) { return e.unit < u; });
  return it != table.end() && it->unit == unit ? &*it : nullptr;
}

// Rejects empty digits, any other character, and hexadecimal letters in base 10. It stops as soon
// as the value passes 0xFFFF, so long cannot overflow; "41" in base 16 gives 65.
std::optional<long> parseNumber(std::u16string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  long value = 0;
  for (char16_t c : digits) {
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return std::nullopt;
    value = value * base + d;
    if (value > 0xFFFF) return std::nullopt;
  }
  return value;
}

// Each pair runs over the output of the one before, so the order of the pairs decides the result.
std::string applyPairs(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out(text);
  for (const auto& [from, to] : pairs) out = platform::replaceOccurrences(out, from, to, platform::kLiteralSearch);
  return out;
}

}  // namespace

const std::vector<HTMLEntity>& htmlFullEntityTable() { return kFullTable; }

const std::vector<HTMLEntity>& htmlMarkupEntityTable() {
  // The markup characters and the special entities (ligatures, spaces, dashes, quotes, the euro).
  static const std::vector<HTMLEntity> table = [] {
    static const char16_t kSpecial[] = {338,  339,  352,  353,  376,  710,  732,  8194, 8195, 8201,
                                        8204, 8205, 8206, 8207, 8211, 8212, 8216, 8217, 8218, 8220,
                                        8221, 8222, 8224, 8225, 8240, 8249, 8250, 8364};
    std::vector<HTMLEntity> t;
    // Units below 128 keep the five markup entities. Entries stay in full-table order, so the
    // subset is still sorted for findByUnit.
    for (const HTMLEntity& e : kFullTable)
      if (e.unit < 128 || std::find(std::begin(kSpecial), std::end(kSpecial), e.unit) != std::end(kSpecial))
        t.push_back(e);
    return t;
  }();
  return table;
}

// Text runs are copied and comments and tags are dropped. A closing tag that is not inline, and
// any run of whitespace, becomes one space, never at the start. Entities are decoded only after
// tags are gone. "<p>a</p>b" gives "a b" and "a<b>c</b>" gives "ac".
std::string stringByConvertingHTMLToPlainText(std::string_view html) {
  static const std::u16string kInline[] = {u"a",      u"b",    u"i",    u"q",       u"span", u"em",
                                           u"strong", u"cite", u"abbr", u"acronym", u"label"};
  std::u16string source = toUTF16(html);
  std::u16string result;
  Scanner scanner(source);
  while (!scanner.atEnd()) {
    result += scanner.upTo(isTagOrWhitespaceStop);
    if (scanner.scan(u"<")) {
      if (scanner.scan(u"!--")) {
        scanner.upToString(u"-->");
        // An unclosed comment consumes the rest of the text.
        scanner.scan(u"-->");
        continue;
      }
      if (scanner.scan(u"/")) {
        std::u16string name = asciiLower(scanner.whileIn(isTagNameCharacter));
        bool isInline = std::find(std::begin(kInline), std::end(kInline), name) != std::end(kInline);
        // The space is added only when something is already written and text remains after the tag
        // name.
        if (!isInline && !result.empty() && !scanner.atEnd()) result += u' ';
      }
      // A "<" with no later ">" swallows the rest of the text.
      scanner.upToString(u">");
      scanner.scan(u">");
    } else if (!scanner.whileIn(isWhitespaceOrNewline).empty()) {
      // Whitespace runs collapse to one space, dropped at the start and end: "  a   b  " gives "a
      // b".
      if (!result.empty() && !scanner.atEnd()) result += u' ';
    }
  }
  return stringByDecodingHTMLEntities(fromUTF16(result));
}

// Decodes with the full entity table and numeric references.
std::string stringByDecodingHTMLEntities(std::string_view text) { return html_stringByUnescapingFromHTML(text); }

std::string stringByEncodingHTMLEntities(std::string_view text) { return html_stringByEscapingForAsciiHTML(text); }

// true keeps non-ASCII characters as they are and escapes only the markup subset; false also
// writes every other unit from 128 up as a numeric reference.
std::string stringByEncodingHTMLEntities(std::string_view text, bool isUnicode) {
  return isUnicode ? html_stringByEscapingForHTML(text) : html_stringByEscapingForAsciiHTML(text);
}

std::string stringWithNewLinesAsBRs(std::string_view text) {
  std::u16string source = toUTF16(text);
  std::u16string result;
  Scanner scanner(source);
  while (!scanner.atEnd()) {
    result += scanner.upTo(isNewline);
    // "\r\n" counts as one break; any other run counts each unit, so "\n\r\n" gives three breaks
    // and "a\n\nb" gives "a<br /><br />b".
    if (scanner.scan(u"\r\n")) {
      result += u"<br />";
    } else {
      std::u16string breaks = scanner.whileIn(isNewline);
      for (std::size_t i = 0; i < breaks.size(); ++i) result += u"<br />";
    }
  }
  return fromUTF16(result);
}

std::string stringByRemovingNewLinesAndWhitespace(std::string_view text) {
  std::u16string source = toUTF16(text);
  std::u16string result;
  Scanner scanner(source);
  while (!scanner.atEnd()) {
    result += scanner.upTo(isWhitespaceOrNewline);
    // " a \n b " gives "a b": runs become one space, and none is written at the start or end.
    if (!scanner.whileIn(isWhitespaceOrNewline).empty() && !result.empty() && !scanner.atEnd()) result += u' ';
  }
  return fromUTF16(result);
}

std::string stringByLinkifyingURLs(std::string_view text) {
  // Compiled once; if compilation fails, every call returns the text unchanged. The lookbehind
  // skips a URL right after `="`, such as one already inside an attribute, and $1 is the whole
  // URL.
  static const std::optional<platform::RegularExpression> expression = platform::RegularExpression::create(
      R"((?<!=")\b((http|https):\/\/[\w\-_]+(\.[\w\-_]+)+([\w\-\.,@?^=%%&amp;:/~\+#]*[\w\-\@?^=%%&amp;/~\+#])?))");
  if (!expression) return std::string(text);
  return expression->stringByReplacingMatches(text, R"(<a href="$1" class="linkified">$1</a>)");
}

// Only the eight exact tags listed (lower-case, without attributes) vanish; any other complete tag
// becomes a space, and whitespace is collapsed afterwards. "a<br>b" gives "a b" and "a<em>b</em>"
// gives "ab".
std::string stringByStrippingTags(std::string_view text) {
  if (!platform::containsString(text, "<")) return std::string(text);
  // One pass: every tag (from a "<" to the next ">") goes where it stands; an unclosed one stays.
  static const std::u16string_view kRemoved[] = {u"<a>",      u"</a>",      u"<span>", u"</span>",
                                                 u"<strong>", u"</strong>", u"<em>",   u"</em>"};
  std::u16string source = toUTF16(text);
  std::u16string result;
  result.reserve(source.size());
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t open = source.find(u'<', pos);
    // With no "<" left, close is npos too and the rest is copied.
    std::size_t close = open == std::u16string::npos ? open : source.find(u'>', open);
    if (close == std::u16string::npos) {
      tScanSteps += source.size() - pos;
      result.append(source, pos, std::u16string::npos);
      break;
    }
    // Counts every unit consumed, tags included.
    tScanSteps += close + 1 - pos;
    result.append(source, pos, open - pos);
    std::u16string_view tag(source.data() + open, close + 1 - open);
    if (std::find(std::begin(kRemoved), std::end(kRemoved), tag) == std::end(kRemoved)) result += u' ';
    pos = close + 1;
  }
  return stringByRemovingNewLinesAndWhitespace(fromUTF16(result));
}

const std::vector<std::pair<std::string, std::string>>& htmlEscapes() {
  // "&" first, so the entities written for "<" and ">" are not escaped again.
  static const std::vector<std::pair<std::string, std::string>> table = {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}};
  return table;
}

const std::vector<std::pair<std::string, std::string>>& htmlUnescapes() {
  // "&amp;" last, so "&amp;lt;" gives "&lt;" and not "<".
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"<br>", "\n"},    {"<p>", "\n"}, {"</li>", "\n"}, {"</div>", "\n"}, {"</p>", ""},    {"<ol>", ""},
      {"</ol>", ""},     {"<li>", ""},  {"<em>", ""},    {"</em>", ""},    {"<div>", ""},   {"<b>", ""},
      {"</b>", ""},      {"<i>", ""},   {"</i>", ""},    {"<span>", ""},   {"</span>", ""}, {"<strong>", ""},
      {"</strong>", ""}, {"&lt;", "<"}, {"&gt;", ">"},   {"&amp;", "&"}};
  return table;
}

std::string htmlEscapedString(std::string_view text) { return applyPairs(text, htmlEscapes()); }
std::string htmlUnescapedString(std::string_view text) { return applyPairs(text, htmlUnescapes()); }

// Works per UTF-16 unit. A table hit writes the entity; when escapingUnicode is set, any other
// unit from 128 up writes "&#n;"; anything else is kept and flushed in runs. With the full table,
// "é" gives "&eacute;" and "中" gives "&#20013;"; a character outside the BMP gives one reference
// per surrogate half.
std::string html_stringByEscapingHTMLUsingTable(std::string_view text, const std::vector<HTMLEntity>& table,
                                                bool escapingUnicode) {
  if (text.empty()) return std::string(text);
  std::u16string source = toUTF16(text);
  std::string out;
  std::u16string kept;
  auto flush = [&] {
    if (!kept.empty()) out += fromUTF16(kept);
    kept.clear();
  };
  for (char16_t unit : source) {
    if (const HTMLEntity* e = findByUnit(table, unit)) {
      flush();
      out += e->text;
    } else if (unit >= 128 && escapingUnicode) {
      flush();
      out += "&#" + std::to_string(static_cast<unsigned>(unit)) + ";";
    } else {
      kept += unit;
    }
  }
  flush();
  return out;
}

std::string html_stringByEscapingForHTML(std::string_view text) {
  return html_stringByEscapingHTMLUsingTable(text, htmlMarkupEntityTable(), false);
}

std::string html_stringByEscapingForAsciiHTML(std::string_view text) {
  return html_stringByEscapingHTMLUsingTable(text, htmlFullEntityTable(), true);
}

std::string html_stringByUnescapingFromHTML(std::string_view text) {
  // Without any "&", the text is returned as is, before the name map is built.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  static const std::unordered_map<std::u16string, char16_t> kByName = [] {
    std::unordered_map<std::u16string, char16_t> names;
    // Keys include "&" and ";", matching the candidate slices taken below.
    for (const HTMLEntity& e : kFullTable) names.emplace(toUTF16(e.text), e.unit);
    return names;
  }();
  // References are taken from the end backwards: each runs from a "&" to the first ";" after
  // it, and is not taken when that ";" lies at or after the "&" of the reference taken last
  // ("&amp;lt;" gives "&lt;"). One backward pass keeps the nearest ";".
  const std::u16string s = toUTF16(text);
  struct Reference {
    std::size_t at;
    std::size_t length;
    char16_t unit;
  };
  std::vector<Reference> found;  // last first
  std::size_t end = s.size();
  std::size_t semi = std::u16string::npos;
  for (std::size_t i = s.size(); i-- > 0;) {
    ++tScanSteps;
    if (s[i] == u';') semi = i;
    if (s[i] != u'&') continue;
    std::size_t amp = i;
    // end is the position of the last "&" met, whether or not it was taken, so a candidate never
    // spans another "&": in "&a&amp;" only "&amp;" is taken.
    if (semi != std::u16string::npos && semi < end) {
      std::size_t length = semi - amp + 1;
      // Four to ten units counting "&" and ";": "&lt;" is 4, and "&thetasym;", the longest name in
      // the table, is 10.
      if (length >= 4 && length <= 10) {
        std::u16string_view candidate(s.data() + amp, length);
        std::optional<long> value;
        bool numeric = candidate[1] == u'#';
        if (numeric && (candidate[2] == u'x' || candidate[2] == u'X'))
          value = parseNumber(candidate.substr(3, length - 4), 16);
        else if (numeric) value = parseNumber(candidate.substr(2, length - 3), 10);
        // Numeric references from 1 to 65534 are decoded, so "&#0;" and "&#65535;" stay as text. A
        // numeric form that fails is not looked up by name, and name lookup is case-sensitive.
        if (value && *value >= 1 && *value <= 65534) {
          found.push_back({amp, length, static_cast<char16_t>(*value)});
        } else if (!numeric) {
          if (auto it = kByName.find(std::u16string(candidate)); it != kByName.end())
            found.push_back({amp, length, it->second});
        }
      }
    }
    end = amp;
  }
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  // found holds references last first, so it is read in reverse to rebuild the text left to right.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    out.append(s, pos, it->at - pos);
    out += it->unit;
    pos = it->at + it->length;
  }
  out.append(s, pos, std::u16string::npos);
  return fromUTF16(out);
}

// The running total for the calling thread only.
std::size_t htmlScanSteps() { return tScanSteps; }
