#include "platform/foundation/Strings.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>
#include <unicode/locid.h>
#include <unicode/casemap.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "platform/foundation/IcuText.h"

namespace platform {

using foundation_internal::toUnicodeString;
using foundation_internal::toUTF8;

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at s[i]. Returns the number of bytes it takes (>= 1); sets
// `valid` to false (and cp to U+FFFD) for a byte that does not start a well-formed sequence.
std::size_t decodeUTF8(std::string_view s, std::size_t i, char32_t& cp, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    valid = false;
    cp = kReplacement;
    return 1;
  }
  if (i + n > s.size()) {
    valid = false;
    cp = kReplacement;
    return 1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      cp = kReplacement;
      return 1;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    valid = false;
    cp = kReplacement;
    return 1;
  }
  cp = c;
  return n;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t unitsOf(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// The text as characters with their positions, for searches that must respect character
// boundaries and report UTF-16 ranges.
struct Indexed {
  std::vector<char32_t> cps;
  std::vector<std::size_t> bytes;  // byte offset of each character, plus the end
  std::vector<std::size_t> units;  // UTF-16 offset of each character, plus the end
};

Indexed indexText(std::string_view s, bool fold) {
  Indexed r;
  r.cps.reserve(s.size());
  std::size_t i = 0;
  std::size_t u = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    r.cps.push_back(fold ? static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)) : c);
    r.bytes.push_back(i);
    r.units.push_back(u);
    i += n;
    u += unitsOf(c);
  }
  r.bytes.push_back(s.size());
  r.units.push_back(u);
  return r;
}

std::vector<char32_t> codePoints(std::string_view s, bool fold) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    i += decodeUTF8(s, i, c, valid);
    out.push_back(fold ? static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)) : c);
  }
  return out;
}

// Character index range [first, last) of the characters lying wholly inside a UTF-16 range.
std::pair<std::size_t, std::size_t> charSpan(const Indexed& t, Range r) {
  const std::size_t n = t.cps.size();
  const std::size_t begin = std::min(r.location, t.units[n]);
  const std::size_t end = std::min(r.location + std::min(r.length, t.units[n]), t.units[n]);
  const auto first =
      static_cast<std::size_t>(std::lower_bound(t.units.begin(), t.units.end() - 1, begin) - t.units.begin());
  std::size_t last = static_cast<std::size_t>(std::upper_bound(t.units.begin(), t.units.end(), end) - t.units.begin());
  last = last == 0 ? 0 : last - 1;
  return {first, std::max(first, last)};
}

// Character index of a match of needle in t within [first, last), or npos.
std::size_t findIndexed(const Indexed& t, const std::vector<char32_t>& needle, std::size_t first, std::size_t last,
                        unsigned options) {
  const std::size_t m = needle.size();
  if (m == 0 || last < first || last - first < m) return std::string::npos;
  const bool backwards = (options & kBackwardsSearch) != 0;
  const bool anchored = (options & kAnchoredSearch) != 0;
  auto matchesAt = [&](std::size_t at) {
    return std::equal(needle.begin(), needle.end(), t.cps.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (anchored) {
    const std::size_t at = backwards ? last - m : first;
    return matchesAt(at) ? at : std::string::npos;
  }
  if (backwards) {
    for (std::size_t at = last - m + 1; at-- > first;) {
      if (matchesAt(at)) return at;
    }
    return std::string::npos;
  }
  for (std::size_t at = first; at + m <= last; ++at) {
    if (matchesAt(at)) return at;
  }
  return std::string::npos;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

void appendEscapedByte(std::string& out, unsigned char b) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLegacyURLLegal(char32_t c) {
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kLegal = "-_.!~*'();/?:@&=+$,#";
  return kLegal.find(static_cast<char>(c)) != std::string_view::npos;
}

bool containsChar(const std::vector<char32_t>& set, char32_t c) {
  return std::find(set.begin(), set.end(), c) != set.end();
}

}  // namespace

// ---- UTF-16 --------------------------------------------------------------------------------

std::u16string toUTF16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t c;
    bool valid;
    i += decodeUTF8(utf8, i, c, valid);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUTF8(out, c);
  }
  return out;
}

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    bool valid;
    i += decodeUTF8(bytes, i, c, valid);
    if (!valid) return false;
  }
  return true;
}

std::size_t utf16Length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      ++units;
      continue;
    }
    char32_t c;
    bool valid;
    i += decodeUTF8(s, i, c, valid);
    units += unitsOf(c);
  }
  return units;
}

char16_t characterAtIndex(std::string_view s, std::size_t index) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    i += decodeUTF8(s, i, c, valid);
    if (c >= 0x10000) {
      if (index == units) return static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      if (index == units + 1) return static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      units += 2;
    } else {
      if (index == units) return static_cast<char16_t>(c);
      ++units;
    }
  }
  return 0;
}

std::size_t byteOffsetForUTF16Index(std::string_view s, std::size_t index) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (units >= index) return i;
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    if (units + unitsOf(c) > index) return i;
    units += unitsOf(c);
    i += n;
  }
  return s.size();
}

std::size_t utf16IndexForByteOffset(std::string_view s, std::size_t offset) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    if (offset < i + n) return units;
    units += unitsOf(c);
    i += n;
  }
  return units;
}

std::string substringWithRange(std::string_view s, Range range) {
  const std::u16string u = toUTF16(s);
  const std::size_t loc = std::min(range.location, u.size());
  const std::size_t len = std::min(range.length, u.size() - loc);
  return fromUTF16(std::u16string_view(u).substr(loc, len));
}

std::string substringFromIndex(std::string_view s, std::size_t index) {
  return substringWithRange(s, Range{index, kNotFound});
}

std::string substringToIndex(std::string_view s, std::size_t index) { return substringWithRange(s, Range{0, index}); }

// ---- CharacterSet --------------------------------------------------------------------------

struct CharacterSet::Impl {
  icu::UnicodeSet set;

  // A new set, frozen once `fill` has written it (frozen sets are read-only and safe to share
  // between threads).
  template <typename Fill>
  static std::shared_ptr<const Impl> frozen(Fill&& fill) {
    auto p = std::make_shared<Impl>();
    fill(p->set);
    p->set.freeze();
    return p;
  }

  // An editable copy: assigning a frozen set copies its frozen state too, which would make
  // every later edit a silent no-op.
  icu::UnicodeSet thawed() const {
    std::unique_ptr<icu::UnicodeSet> copy(set.cloneAsThawed());
    return *copy;
  }
};

CharacterSet::CharacterSet() : impl_(std::make_shared<Impl>()) {}

CharacterSet::CharacterSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {

icu::UnicodeSet setFromPattern(const char16_t* pattern) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern), err);
  if (U_FAILURE(err)) return icu::UnicodeSet();
  return set;
}

icu::UnicodeSet setFromChars(std::string_view chars) {
  icu::UnicodeSet set;
  for (char32_t c : codePoints(chars, false)) set.add(static_cast<UChar32>(c));
  return set;
}

}  // namespace

#define TOLLIVANCE_CHARSET(name, pattern)                                          \
  CharacterSet CharacterSet::name() {                                              \
    static const std::shared_ptr<const Impl> impl =                                \
        Impl::frozen([](icu::UnicodeSet& set) { set = setFromPattern(pattern); }); \
    return CharacterSet(impl);                                                     \
  }

TOLLIVANCE_CHARSET(whitespace, u"[\\t\\p{Zs}]")
TOLLIVANCE_CHARSET(newline, u"[\\u000A-\\u000D\\u0085\\u2028\\u2029]")
TOLLIVANCE_CHARSET(whitespaceAndNewline, u"[\\p{Z}\\u0009-\\u000D\\u0085]")
TOLLIVANCE_CHARSET(decimalDigits, u"[\\p{Nd}]")
TOLLIVANCE_CHARSET(letters, u"[\\p{L}\\p{M}]")
TOLLIVANCE_CHARSET(alphanumerics, u"[\\p{L}\\p{M}\\p{N}]")

// URL component sets: RFC 3986 unreserved characters plus the delimiters each component may
// carry unescaped.
#define TOLLIVANCE_URL_CHARSET(name, extra)                                                 \
  CharacterSet CharacterSet::name() {                                                       \
    static const std::shared_ptr<const Impl> impl = Impl::frozen([](icu::UnicodeSet& set) { \
      set = setFromChars(kUnreserved);                                                      \
      set.addAll(setFromChars(extra));                                                      \
    });                                                                                     \
    return CharacterSet(impl);                                                              \
  }

namespace {
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
}  // namespace

TOLLIVANCE_URL_CHARSET(urlUserAllowed, "!$&'()*+,;=")
TOLLIVANCE_URL_CHARSET(urlPasswordAllowed, "!$&'()*+,;=")
TOLLIVANCE_URL_CHARSET(urlHostAllowed, "!$&'()*+,;=:[]")
TOLLIVANCE_URL_CHARSET(urlPathAllowed, "!$&'()*+,=:@/")
TOLLIVANCE_URL_CHARSET(urlQueryAllowed, "!$&'()*+,;=:@/?")
TOLLIVANCE_URL_CHARSET(urlFragmentAllowed, "!$&'()*+,;=:@/?")

#undef TOLLIVANCE_URL_CHARSET
#undef TOLLIVANCE_CHARSET

CharacterSet CharacterSet::fromString(std::string_view chars) {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) { set = setFromChars(chars); }));
}

bool CharacterSet::contains(char32_t c) const { return impl_->set.contains(static_cast<UChar32>(c)); }

CharacterSet CharacterSet::inverted() const {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) {
    set = impl_->thawed();
    set.complement();
  }));
}

CharacterSet CharacterSet::unionWith(const CharacterSet& other) const {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) {
    set = impl_->thawed();
    set.addAll(other.impl_->set);
  }));
}

CharacterSet CharacterSet::adding(std::string_view chars) const {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) {
    set = impl_->thawed();
    set.addAll(setFromChars(chars));
  }));
}

CharacterSet CharacterSet::removing(std::string_view chars) const {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) {
    set = impl_->thawed();
    set.removeAll(setFromChars(chars));
  }));
}

// ---- Searching and comparing ---------------------------------------------------------------

Range rangeOfString(std::string_view haystack, std::string_view needle, unsigned options,
                    std::optional<Range> searchRange) {
  if (needle.empty() || haystack.empty()) return kNotFoundRange;
  const bool fold = (options & kCaseInsensitiveSearch) != 0;
  const Indexed t = indexText(haystack, fold);
  const std::vector<char32_t> n = codePoints(needle, fold);
  const Range whole{0, t.units.back()};
  const auto [first, last] = charSpan(t, searchRange.value_or(whole));
  const std::size_t at = findIndexed(t, n, first, last, options);
  if (at == std::string::npos) return kNotFoundRange;
  return Range{t.units[at], t.units[at + n.size()] - t.units[at]};
}

bool containsString(std::string_view haystack, std::string_view needle) {
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return !prefix.empty() && s.substr(0, prefix.size()) == prefix;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return !suffix.empty() && s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int compare(std::string_view a, std::string_view b, unsigned options) {
  const std::u16string ua = toUTF16(a);
  const std::u16string ub = toUTF16(b);
  if ((options & kCaseInsensitiveSearch) != 0) {
    UErrorCode err = U_ZERO_ERROR;
    const int r = u_strCaseCompare(reinterpret_cast<const UChar*>(ua.data()), static_cast<int32_t>(ua.size()),
                                   reinterpret_cast<const UChar*>(ub.data()), static_cast<int32_t>(ub.size()),
                                   U_FOLD_CASE_DEFAULT, &err);
    return sign(r);
  }
  return sign(ua.compare(ub));
}

int caseInsensitiveCompare(std::string_view a, std::string_view b) { return compare(a, b, kCaseInsensitiveSearch); }

// ---- Transforming --------------------------------------------------------------------------

std::string replaceOccurrences(std::string_view s, std::string_view target, std::string_view replacement,
                               unsigned options) {
  if (target.empty()) return std::string(s);
  std::string out;
  if ((options & kCaseInsensitiveSearch) == 0) {
    // Byte search is exact for UTF-8: a match can never start inside another character.
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = s.find(target, pos);
      if (at == std::string_view::npos) break;
      out.append(s.substr(pos, at - pos));
      out.append(replacement);
      pos = at + target.size();
    }
    out.append(s.substr(pos));
    return out;
  }
  const Indexed t = indexText(s, true);
  const std::vector<char32_t> n = codePoints(target, true);
  const std::size_t count = t.cps.size();
  std::size_t pos = 0;
  while (pos < count) {
    const std::size_t at = findIndexed(t, n, pos, count, 0);
    if (at == std::string::npos) break;
    out.append(s.substr(t.bytes[pos], t.bytes[at] - t.bytes[pos]));
    out.append(replacement);
    pos = at + n.size();
  }
  out.append(s.substr(t.bytes[std::min(pos, count)]));
  return out;
}

std::vector<std::string> componentsSeparatedByString(std::string_view s, std::string_view separator) {
  std::vector<std::string> parts;
  if (separator.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(separator, pos);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(pos, at - pos));
    pos = at + separator.size();
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}

std::vector<std::string> componentsSeparatedByCharactersInSet(std::string_view s, const CharacterSet& set) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    if (valid && set.contains(c)) {
      parts.emplace_back(s.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string trim(std::string_view s, const CharacterSet& set) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    if (!(valid && set.contains(c))) {
      begin = std::min(begin, i);
      end = i + n;
    }
    i += n;
  }
  if (begin >= end) return std::string();
  return std::string(s.substr(begin, end - begin));
}

std::string trimWhitespace(std::string_view s) { return trim(s, CharacterSet::whitespace()); }

std::string trimWhitespaceAndNewlines(std::string_view s) { return trim(s, CharacterSet::whitespaceAndNewline()); }

std::string lowercase(std::string_view s) {
  icu::UnicodeString u = toUnicodeString(s);
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string uppercase(std::string_view s) {
  icu::UnicodeString u = toUnicodeString(s);
  u.toUpper(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string capitalized(std::string_view s) {
  const CharacterSet separators = CharacterSet::whitespaceAndNewline();
  std::string out;
  std::size_t wordStart = 0;
  auto flushWord = [&](std::size_t end) {
    if (end > wordStart) {
      icu::UnicodeString w = toUnicodeString(s.substr(wordStart, end - wordStart));
      w.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING);
      out += toUTF8(w);
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    if (valid && separators.contains(c)) {
      flushWord(i);
      out.append(s.substr(i, n));
      wordStart = i + n;
    }
    i += n;
  }
  flushWord(s.size());
  return out;
}

// ---- Percent escaping ----------------------------------------------------------------------

std::string percentEscape(std::string_view s, const CharacterSet& allowed) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    if (valid && allowed.contains(c)) {
      out.append(s.substr(i, n));
    } else {
      for (std::size_t k = 0; k < n; ++k) appendEscapedByte(out, static_cast<unsigned char>(s[i + k]));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> percentEscapeInEncoding(std::string_view s, std::string_view charsToLeaveUnescaped,
                                                   std::string_view legalCharsToBeEscaped, StringEncoding encoding) {
  const std::vector<char32_t> leave = codePoints(charsToLeaveUnescaped, false);
  const std::vector<char32_t> escape = codePoints(legalCharsToBeEscaped, false);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    bool valid;
    const std::size_t n = decodeUTF8(s, i, c, valid);
    const std::string_view ch = s.substr(i, n);
    i += n;
    if (valid && (containsChar(leave, c) || (isLegacyURLLegal(c) && !containsChar(escape, c)))) {
      out.append(ch);
      continue;
    }
    if (encoding == StringEncoding::UTF8 || !valid) {
      if (!valid && encoding != StringEncoding::UTF8) return std::nullopt;
      for (char b : ch) appendEscapedByte(out, static_cast<unsigned char>(b));
      continue;
    }
    const std::optional<Data> bytes = dataUsingEncoding(ch, encoding);
    if (!bytes) return std::nullopt;
    for (std::uint8_t b : *bytes) appendEscapedByte(out, b);
  }
  return out;
}

std::string percentEscape(std::string_view s, std::string_view charsToLeaveUnescaped,
                          std::string_view legalCharsToBeEscaped) {
  return *percentEscapeInEncoding(s, charsToLeaveUnescaped, legalCharsToBeEscaped, StringEncoding::UTF8);
}

std::string addingPercentEscapes(std::string_view s) { return percentEscape(s, "", ""); }

std::optional<std::string> percentUnescapeInEncoding(std::string_view s, StringEncoding encoding) {
  std::string out;
  out.reserve(s.size());
  std::string run;  // consecutive escaped bytes, decoded together
  auto flush = [&]() -> bool {
    if (run.empty()) return true;
    std::optional<std::string> text = stringWithBytes(run, encoding);
    run.clear();
    if (!text) return false;
    out += *text;
    return true;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      run.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
      continue;
    }
    if (!flush()) return std::nullopt;
    out.push_back(s[i]);
    ++i;
  }
  if (!flush()) return std::nullopt;
  if (encoding == StringEncoding::UTF8 && !isValidUTF8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> percentUnescape(std::string_view s) {
  return percentUnescapeInEncoding(s, StringEncoding::UTF8);
}

// ---- Text encodings ------------------------------------------------------------------------

namespace {

enum class Codec { UTF8, ASCII, Latin1, UTF16, UTF16BE, UTF16LE, UTF32, UTF32BE, UTF32LE, ICU };

struct EncodingInfo {
  StringEncoding encoding;
  const char* iana;
  const char* icuName;        // the converter that names the encoding (also for alias lookup)
  const char* icuDecodeName;  // decoding converter when it differs (lenient superset)
  Codec codec;
};

constexpr EncodingInfo kEncodings[] = {
    {StringEncoding::UTF8, "utf-8", "UTF-8", nullptr, Codec::UTF8},
    {StringEncoding::ASCII, "us-ascii", "US-ASCII", nullptr, Codec::ASCII},
    {StringEncoding::ISOLatin1, "iso-8859-1", "ISO-8859-1", nullptr, Codec::Latin1},
    {StringEncoding::Unicode, "utf-16", "UTF-16", nullptr, Codec::UTF16},
    {StringEncoding::UTF16BigEndian, "utf-16be", "UTF-16BE", nullptr, Codec::UTF16BE},
    {StringEncoding::UTF16LittleEndian, "utf-16le", "UTF-16LE", nullptr, Codec::UTF16LE},
    {StringEncoding::UTF32, "utf-32", "UTF-32", nullptr, Codec::UTF32},
    {StringEncoding::UTF32BigEndian, "utf-32be", "UTF-32BE", nullptr, Codec::UTF32BE},
    {StringEncoding::UTF32LittleEndian, "utf-32le", "UTF-32LE", nullptr, Codec::UTF32LE},
    {StringEncoding::WindowsCP1252, "windows-1252", "windows-1252", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1250, "windows-1250", "windows-1250", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1251, "windows-1251", "windows-1251", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1253, "windows-1253", "windows-1253", nullptr, Codec::ICU},
    {StringEncoding::WindowsCP1254, "windows-1254", "windows-1254", nullptr, Codec::ICU},
    {StringEncoding::ISOLatin2, "iso-8859-2", "ISO-8859-2", nullptr, Codec::ICU},
    {StringEncoding::ISOLatin9, "iso-8859-15", "ISO-8859-15", nullptr, Codec::ICU},
    {StringEncoding::MacOSRoman, "macintosh", "macintosh", nullptr, Codec::ICU},
    {StringEncoding::ShiftJIS, "shift_jis", "Shift_JIS", nullptr, Codec::ICU},
    {StringEncoding::JapaneseEUC, "euc-jp", "EUC-JP", nullptr, Codec::ICU},
    {StringEncoding::ISO2022JP, "iso-2022-jp", "ISO-2022-JP", nullptr, Codec::ICU},
    // Text labelled GB 2312 routinely carries GBK characters: read it as GBK, write strict GB 2312.
    {StringEncoding::GB2312, "gb2312", "GB2312", "GBK", Codec::ICU},
    {StringEncoding::GBK, "gbk", "GBK", nullptr, Codec::ICU},
    {StringEncoding::GB18030, "gb18030", "GB18030", nullptr, Codec::ICU},
    {StringEncoding::Big5, "big5", "Big5", nullptr, Codec::ICU},
    {StringEncoding::Big5HKSCS, "big5-hkscs", "Big5-HKSCS", nullptr, Codec::ICU},
    {StringEncoding::EUCKR, "euc-kr", "EUC-KR", nullptr, Codec::ICU},
    {StringEncoding::KOI8R, "koi8-r", "KOI8-R", nullptr, Codec::ICU},
};

const EncodingInfo* infoFor(StringEncoding e) {
  for (const auto& info : kEncodings) {
    if (info.encoding == e) return &info;
  }
  return nullptr;
}

// ICU's internal name for an alias, or "" when ICU does not know it.
std::string icuCanonicalName(const std::string& alias) {
  if (alias.empty()) return std::string();  // ucnv_open("") would open the default converter
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(alias.c_str(), &err);
  if (U_FAILURE(err) || cnv == nullptr) return std::string();
  std::string name = ucnv_getName(cnv, &err);
  ucnv_close(cnv);
  return U_FAILURE(err) ? std::string() : name;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr openStrict(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open(name, &err));
  if (U_FAILURE(err)) return nullptr;
  ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return nullptr;
  return cnv;
}

std::optional<Data> icuEncode(const char* name, std::string_view s) {
  if (!isValidUTF8(s)) return std::nullopt;
  ConverterPtr cnv = openStrict(name);
  if (!cnv) return std::nullopt;
  const std::u16string u = toUTF16(s);
  UErrorCode err = U_ZERO_ERROR;
  const auto* src = reinterpret_cast<const UChar*>(u.data());
  const auto len = static_cast<int32_t>(u.size());
  const int32_t needed = ucnv_fromUChars(cnv.get(), nullptr, 0, src, len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  err = U_ZERO_ERROR;
  ucnv_resetFromUnicode(cnv.get());
  ucnv_fromUChars(cnv.get(), out.data(), needed, src, len, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return Data(out.begin(), out.end());
}

std::optional<std::string> icuDecode(const char* name, std::string_view bytes) {
  ConverterPtr cnv = openStrict(name);
  if (!cnv) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  const auto len = static_cast<int32_t>(bytes.size());
  const int32_t needed = ucnv_toUChars(cnv.get(), nullptr, 0, bytes.data(), len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(needed), u'\0');
  err = U_ZERO_ERROR;
  ucnv_resetToUnicode(cnv.get());
  ucnv_toUChars(cnv.get(), reinterpret_cast<UChar*>(out.data()), needed, bytes.data(), len, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return fromUTF16(out);
}

void putUnit(Data& out, std::uint32_t v, int bytes, bool bigEndian) {
  for (int k = 0; k < bytes; ++k) {
    const int shift = bigEndian ? 8 * (bytes - 1 - k) : 8 * k;
    out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
  }
}

std::optional<Data> encodeUnicode(std::string_view s, int unitBytes, std::optional<bool> bigEndian) {
  if (!isValidUTF8(s)) return std::nullopt;
  Data out;
  const bool be = bigEndian.value_or(false);
  if (!bigEndian) putUnit(out, 0xFEFF, unitBytes, be);
  if (unitBytes == 2) {
    for (char16_t u : toUTF16(s)) putUnit(out, u, 2, be);
  } else {
    for (char32_t c : codePoints(s, false)) putUnit(out, c, 4, be);
  }
  return out;
}

std::optional<std::string> decodeUnicode(std::string_view bytes, int unitBytes, std::optional<bool> bigEndian) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t start = 0;
  bool be = bigEndian.value_or(true);
  if (!bigEndian && bytes.size() >= static_cast<std::size_t>(unitBytes)) {
    if (unitBytes == 2 && b(0) == 0xFE && b(1) == 0xFF) {
      be = true;
      start = 2;
    } else if (unitBytes == 2 && b(0) == 0xFF && b(1) == 0xFE) {
      be = false;
      start = 2;
    } else if (unitBytes == 4 && b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) {
      be = true;
      start = 4;
    } else if (unitBytes == 4 && b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) {
      be = false;
      start = 4;
    }
  }
  if ((bytes.size() - start) % static_cast<std::size_t>(unitBytes) != 0) return std::nullopt;
  std::vector<std::uint32_t> units;
  for (std::size_t i = start; i < bytes.size(); i += static_cast<std::size_t>(unitBytes)) {
    std::uint32_t v = 0;
    for (int k = 0; k < unitBytes; ++k) {
      const std::size_t idx = i + static_cast<std::size_t>(be ? k : unitBytes - 1 - k);
      v = (v << 8) | b(idx);
    }
    units.push_back(v);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (unitBytes == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    } else if (c > 0x10FFFF) {
      return std::nullopt;
    }
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace

bool isSupportedEncoding(StringEncoding encoding) { return infoFor(encoding) != nullptr; }

std::optional<StringEncoding> encodingForIANACharsetName(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '"' || c == '\'' || c == ' ' || c == '\t') continue;
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (key.empty()) return std::nullopt;
  for (const auto& info : kEncodings) {
    if (key == info.iana) return info.encoding;
  }
  static std::mutex mutex;
  static std::map<std::string, std::optional<StringEncoding>> cache;
  static std::vector<std::pair<std::string, StringEncoding>> canonical;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (canonical.empty()) {
    for (const auto& info : kEncodings) canonical.emplace_back(icuCanonicalName(info.icuName), info.encoding);
  }
  std::optional<StringEncoding> result;
  const std::string icu = icuCanonicalName(key);
  if (!icu.empty()) {
    for (const auto& [cname, enc] : canonical) {
      if (cname == icu) {
        result = enc;
        break;
      }
    }
  }
  cache.emplace(key, result);
  return result;
}

std::optional<std::string> ianaCharsetNameForEncoding(StringEncoding encoding) {
  const EncodingInfo* info = infoFor(encoding);
  if (info == nullptr) return std::nullopt;
  return std::string(info->iana);
}

std::optional<Data> dataUsingEncoding(std::string_view s, StringEncoding encoding) {
  const EncodingInfo* info = infoFor(encoding);
  if (info == nullptr) return std::nullopt;
  switch (info->codec) {
    case Codec::UTF8:
      if (!isValidUTF8(s)) return std::nullopt;
      return Data(s.begin(), s.end());
    case Codec::ASCII:
    case Codec::Latin1: {
      const char32_t limit = info->codec == Codec::ASCII ? 0x7F : 0xFF;
      Data out;
      out.reserve(s.size());
      std::size_t i = 0;
      while (i < s.size()) {
        char32_t c;
        bool valid;
        i += decodeUTF8(s, i, c, valid);
        if (!valid || c > limit) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(c));
      }
      return out;
    }
    case Codec::UTF16: return encodeUnicode(s, 2, std::nullopt);
    case Codec::UTF16BE: return encodeUnicode(s, 2, true);
    case Codec::UTF16LE: return encodeUnicode(s, 2, false);
    case Codec::UTF32: return encodeUnicode(s, 4, std::nullopt);
    case Codec::UTF32BE: return encodeUnicode(s, 4, true);
    case Codec::UTF32LE: return encodeUnicode(s, 4, false);
    case Codec::ICU: return icuEncode(info->icuName, s);
  }
  return std::nullopt;
}

std::optional<std::string> stringWithBytes(std::string_view bytes, StringEncoding encoding) {
  const EncodingInfo* info = infoFor(encoding);
  if (info == nullptr) return std::nullopt;
  switch (info->codec) {
    case Codec::UTF8:
      if (!isValidUTF8(bytes)) return std::nullopt;
      return std::string(bytes);
    case Codec::ASCII:
      for (char c : bytes) {
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
      }
      return std::string(bytes);
    case Codec::Latin1: {
      std::string out;
      out.reserve(bytes.size());
      for (char c : bytes) appendUTF8(out, static_cast<unsigned char>(c));
      return out;
    }
    case Codec::UTF16: return decodeUnicode(bytes, 2, std::nullopt);
    case Codec::UTF16BE: return decodeUnicode(bytes, 2, true);
    case Codec::UTF16LE: return decodeUnicode(bytes, 2, false);
    case Codec::UTF32: return decodeUnicode(bytes, 4, std::nullopt);
    case Codec::UTF32BE: return decodeUnicode(bytes, 4, true);
    case Codec::UTF32LE: return decodeUnicode(bytes, 4, false);
    case Codec::ICU: return icuDecode(info->icuDecodeName != nullptr ? info->icuDecodeName : info->icuName, bytes);
  }
  return std::nullopt;
}

std::optional<std::string> stringWithData(const Data& data, StringEncoding encoding) {
  return stringWithBytes(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), encoding);
}

}  // namespace platform
