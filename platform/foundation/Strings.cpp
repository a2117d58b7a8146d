/*
 * Unicode string utilities that take UTF-8 text in std::string_view and report positions, lengths
 * and ranges in UTF-16 code units. Most functions walk the text one character at a time with
 * decodeUTF8, converting between byte offsets and UTF-16 indices as they go; searches first build
 * an Indexed table so character, byte and UTF-16 positions line up. CharacterSet wraps a frozen
 * ICU UnicodeSet held by shared pointer, and every set operation builds a new frozen set from a
 * thawed copy, leaving existing sets unchanged. Case mapping and case-insensitive comparison use
 * ICU, and percent escaping relies on dataUsingEncoding and stringWithBytes.
 */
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
#include "platform/foundation/Utf8Codec.h"

namespace platform {

using foundation_internal::appendUTF8;
using foundation_internal::decodeUTF8;
using foundation_internal::kReplacement;
using foundation_internal::toUnicodeString;
using foundation_internal::toUTF8;

namespace {

// UTF-16 units a code point needs: 2 (a surrogate pair) from U+10000 up, otherwise 1.
std::size_t unitsOf(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// The text as characters with their positions, for searches that must respect character
// boundaries and report UTF-16 ranges.
struct Indexed {
  // One entry per decoded character, case-folded when indexText was asked to fold.
  std::vector<char32_t> cps;
  std::vector<std::size_t> bytes;  // byte offset of each character, plus the end
  std::vector<std::size_t> units;  // UTF-16 offset of each character, plus the end
};

// Fills the arrays in one pass; entry k of each describes character k, and bytes and units get one
// extra entry for the end. For "aé😀", bytes is [0,1,3,7] and units [0,1,2,4]. u_foldCase maps one
// code point to one code point, so folded text keeps the original character count and positions
// stay aligned.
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

// Same decoding and folding as indexText without positions, used for needles and character lists.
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
  // Clamps the range to the text; first is the first character starting at or after its start,
  // last the count of characters ending at or before its end. With "aé😀" (units [0,1,2,4]), range
  // {3,1} gives begin 3 and end 4, so first 3 and last 3: the half emoji is excluded and the span
  // is empty.
  const std::size_t n = t.cps.size();
  const std::size_t begin = std::min(r.location, t.units[n]);
  const std::size_t end = std::min(r.location + std::min(r.length, t.units[n]), t.units[n]);
  const auto first =
      static_cast<std::size_t>(std::lower_bound(t.units.begin(), t.units.end() - 1, begin) - t.units.begin());
  std::size_t last = static_cast<std::size_t>(std::upper_bound(t.units.begin(), t.units.end(), end) - t.units.begin());
  last = last == 0 ? 0 : last - 1;
  // max keeps the span from inverting when the range lies inside a single character.
  return {first, std::max(first, last)};
}

// Character index of a match of needle in t within [first, last), or npos.
std::size_t findIndexed(const Indexed& t, const std::vector<char32_t>& needle, std::size_t first, std::size_t last,
                        unsigned options) {
  const std::size_t m = needle.size();
  // An empty needle, or a span shorter than the needle, never matches.
  if (m == 0 || last < first || last - first < m) return std::string::npos;
  const bool backwards = (options & kBackwardsSearch) != 0;
  const bool anchored = (options & kAnchoredSearch) != 0;
  auto matchesAt = [&](std::size_t at) {
    return std::equal(needle.begin(), needle.end(), t.cps.begin() + static_cast<std::ptrdiff_t>(at));
  };
  // Anchored tests one position only: the span's start, or its end when searching backwards.
  if (anchored) {
    const std::size_t at = backwards ? last - m : first;
    return matchesAt(at) ? at : std::string::npos;
  }
  if (backwards) {
    // Tries start positions from last - m down to first; the post-decrement test stops at first,
    // including first == 0, without wrapping below zero.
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

// Collapses any comparison result to -1, 0 or 1.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Writes % and two uppercase hex digits: 0xE9 becomes "%E9".
void appendEscapedByte(std::string& out, unsigned char b) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// Value of one hex digit in either case; -1 for anything else, which percentUnescapeInEncoding
// treats as malformed.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII letters, digits and the listed marks are the characters percentEscapeInEncoding may leave
// as they are; every non-ASCII character is escaped.
bool isLegacyURLLegal(char32_t c) {
  if (c >= 0x80) return false;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kLegal = "-_.!~*'();/?:@&=+$,#";
  return kLegal.find(static_cast<char>(c)) != std::string_view::npos;
}

// Linear membership test over the short character lists given to percentEscapeInEncoding.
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
    // Code points from U+10000 up become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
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
    // A high surrogate joins the following low one into a single code point; a surrogate without
    // its partner becomes kReplacement, so no surrogate code point is written as UTF-8.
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

// ASCII bytes are skipped without calling the decoder; the first sequence decodeUTF8 flags as
// invalid makes the whole text invalid. Empty text is valid.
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

// ASCII bytes count one unit each without decoding; other characters count 1 or 2 by unitsOf, so
// "a😀" has length 3.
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

// Gives one UTF-16 unit without converting the whole string; an index on the second half of a pair
// returns the low surrogate, and an index at or past the end returns 0.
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

// Byte offset of the character holding the UTF-16 index; an index on the low half of a pair rounds
// down to that character's start, so in "a😀" index 2 gives byte 1. Indices at or past the end give
// s.size().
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

// Inverse mapping: an offset inside a multi-byte character maps to that character's UTF-16 index,
// so in "a😀" offsets 1 to 4 all give 1; an offset at or past the end gives the total length.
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

// Works on a full UTF-16 copy; location and length are clamped to the text, so an out-of-range
// request gives a shorter or empty string. A range cutting a surrogate pair leaves a lone
// surrogate that fromUTF16 turns into kReplacement: range {1,1} of "😀" yields kReplacement.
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
  // The members; read only through contains and thawed, and frozen in every set built by frozen.
  icu::UnicodeSet set;

  // A new set, frozen once `fill` has written it (frozen sets are read-only and safe to share
  // between threads).
  template <typename Fill>
  static std::shared_ptr<const Impl> frozen(Fill&& fill) {
    auto p = std::make_shared<Impl>();
    // fill runs while the set is still editable; after freeze the pointer is handed out as const,
    // so nothing edits it again.
    fill(p->set);
    p->set.freeze();
    return p;
  }

  // An editable copy: assigning a frozen set copies its frozen state too, which would make
  // every later edit a silent no-op.
  icu::UnicodeSet thawed() const {
    // cloneAsThawed returns a heap copy owned here; the set is copied out before that copy is
    // freed.
    std::unique_ptr<icu::UnicodeSet> copy(set.cloneAsThawed());
    return *copy;
  }
};

// The default set is empty and not frozen.
CharacterSet::CharacterSet() : impl_(std::make_shared<Impl>()) {}

// Copies of a CharacterSet share one Impl.
CharacterSet::CharacterSet(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

namespace {

// A pattern that fails to parse gives an empty set instead of an error.
icu::UnicodeSet setFromPattern(const char16_t* pattern) {
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern), err);
  if (U_FAILURE(err)) return icu::UnicodeSet();
  return set;
}

// Every code point of the UTF-8 string becomes a member; order and repeats do not matter.
icu::UnicodeSet setFromChars(std::string_view chars) {
  icu::UnicodeSet set;
  for (char32_t c : codePoints(chars, false)) set.add(static_cast<UChar32>(c));
  return set;
}

}  // namespace

// Each factory builds and freezes its set once, in a function-local static on first call, and
// every later call shares it.
#define TOLLIVANCE_CHARSET(name, pattern)                                          \
  CharacterSet CharacterSet::name() {                                              \
    static const std::shared_ptr<const Impl> impl =                                \
        Impl::frozen([](icu::UnicodeSet& set) { set = setFromPattern(pattern); }); \
    return CharacterSet(impl);                                                     \
  }

// Each pattern is an ICU set expression: whitespace is tab plus the space separators; newline is
// U+000A to U+000D with U+0085, U+2028 and U+2029.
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
// The unreserved characters every URL set starts from; the macro bodies that use it expand below
// this line.
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
}  // namespace

// User and password sets are identical; the host set adds : [ and ], the path set adds : @ / and
// leaves out ;, and query and fragment add : @ / ? to the delimiters.
TOLLIVANCE_URL_CHARSET(urlUserAllowed, "!$&'()*+,;=")
TOLLIVANCE_URL_CHARSET(urlPasswordAllowed, "!$&'()*+,;=")
TOLLIVANCE_URL_CHARSET(urlHostAllowed, "!$&'()*+,;=:[]")
TOLLIVANCE_URL_CHARSET(urlPathAllowed, "!$&'()*+,=:@/")
TOLLIVANCE_URL_CHARSET(urlQueryAllowed, "!$&'()*+,;=:@/?")
TOLLIVANCE_URL_CHARSET(urlFragmentAllowed, "!$&'()*+,;=:@/?")

#undef TOLLIVANCE_URL_CHARSET
#undef TOLLIVANCE_CHARSET

CharacterSet CharacterSet::fromString(std::string_view chars) {
  // chars is captured by reference, which holds because frozen calls the lambda before returning.
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) { set = setFromChars(chars); }));
}

// Reads the frozen set directly, with no lock.
bool CharacterSet::contains(char32_t c) const { return impl_->set.contains(static_cast<UChar32>(c)); }

// complement yields every code point not in the set; the receiver is untouched.
CharacterSet CharacterSet::inverted() const {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) {
    set = impl_->thawed();
    set.complement();
  }));
}

// other is only read; the union goes into a new frozen set.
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

// Each listed code point is removed from a copy, if present.
CharacterSet CharacterSet::removing(std::string_view chars) const {
  return CharacterSet(Impl::frozen([&](icu::UnicodeSet& set) {
    set = impl_->thawed();
    set.removeAll(setFromChars(chars));
  }));
}

// ---- Searching and comparing ---------------------------------------------------------------

Range rangeOfString(std::string_view haystack, std::string_view needle, unsigned options,
                    std::optional<Range> searchRange) {
  // Empty needle or haystack gives kNotFoundRange. Both texts are folded under
  // kCaseInsensitiveSearch, searchRange is narrowed to whole characters by charSpan, and the
  // match's character indices map back through units: finding "😀" in "aé😀" gives {2, 2}.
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
  // Plain byte search; an empty needle never matches, even an empty haystack.
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  // An empty prefix gives false, as an empty suffix does in hasSuffix.
  return !prefix.empty() && s.substr(0, prefix.size()) == prefix;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return !suffix.empty() && s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Without options, orders by UTF-16 code unit, so a character above U+FFFF (leading D800 to DBFF)
// sorts below U+E000 to U+FFFF. With kCaseInsensitiveSearch, ICU compares the case-folded strings.
// Returns -1, 0 or 1.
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
  // An empty target returns the text unchanged.
  if (target.empty()) return std::string(s);
  std::string out;
  if ((options & kCaseInsensitiveSearch) == 0) {
    // Byte search is exact for UTF-8: a match can never start inside another character.
    std::size_t pos = 0;
    for (;;) {
      // Matches are non-overlapping, left to right: replacing "aa" in "aaa" gives the replacement
      // followed by "a".
      const std::size_t at = s.find(target, pos);
      if (at == std::string_view::npos) break;
      out.append(s.substr(pos, at - pos));
      out.append(replacement);
      pos = at + target.size();
    }
    out.append(s.substr(pos));
    return out;
  }
  // Matches are found on folded characters, but unmatched text is copied from the original bytes,
  // so its case is kept; searching resumes after the matched characters.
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
  // pos is a character index; t.bytes turns it into the byte where the tail starts.
  out.append(s.substr(t.bytes[std::min(pos, count)]));
  return out;
}

// Adjacent separators or separators at the ends give empty parts, so "a,,b" split by "," is "a",
// "", "b". An empty separator returns the whole text as one part; empty text gives one empty part.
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

// Each character in the set ends a part, so adjacent ones leave an empty part between them;
// undecodable bytes never split.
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

// The separator goes only between parts; no parts gives "".
std::string componentsJoinedByString(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// One forward scan remembers the start of the first kept character and the end of the last;
// undecodable bytes are always kept. "  hi\t" with whitespace gives begin 2 and end 4, so "hi";
// text made only of set members gives "".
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
  // The root locale applies full Unicode case mapping with no language-specific tailoring.
  u.toLower(icu::Locale::getRoot());
  return toUTF8(u);
}

std::string uppercase(std::string_view s) {
  icu::UnicodeString u = toUnicodeString(s);
  u.toUpper(icu::Locale::getRoot());
  return toUTF8(u);
}

// Splits on whitespace and newlines, copying each separator as it is, and titlecases each word as
// one unit with U_TITLECASE_WHOLE_STRING: its first cased character is titlecased and the rest
// lowercased, so "hELLO wORLD" becomes "Hello World".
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
  // Characters in allowed are copied; every other character, and every undecodable byte, becomes
  // %XX per UTF-8 byte, so with urlQueryAllowed "a é" becomes "a%20%C3%A9".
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

// A character stays as it is if listed in charsToLeaveUnescaped, or if it is legacy URL-legal and
// not listed in legalCharsToBeEscaped. Others are encoded in the target encoding and each byte
// escaped: "é" in ISOLatin1 gives "%E9". nullopt if a character cannot be encoded, or on
// undecodable bytes with any encoding but UTF-8.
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
    // For UTF-8 the character's own bytes are its encoding, and undecodable bytes are escaped as
    // they stand, so this path never fails.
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
  // The result cannot be nullopt here, since the UTF-8 path never returns it.
  return *percentEscapeInEncoding(s, charsToLeaveUnescaped, legalCharsToBeEscaped, StringEncoding::UTF8);
}

// Escapes everything except legacy URL-legal characters.
std::string addingPercentEscapes(std::string_view s) { return percentEscape(s, "", ""); }

// Consecutive escapes are collected in run and decoded together, so a character split across
// escapes, like "%C3%A9", becomes one "é". Unescaped characters are copied without decoding. A %
// without two hex digits after it, or a run the encoding rejects, gives nullopt.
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
      // Both digits must lie inside the text; "%4" at the end fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      run.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
      continue;
    }
    // A literal character ends the run, so "%C3x%A9" decodes C3 and A9 separately and fails in
    // UTF-8.
    if (!flush()) return std::nullopt;
    out.push_back(s[i]);
    ++i;
  }
  if (!flush()) return std::nullopt;
  // Runs were checked by stringWithBytes, but literal bytes copied between them were not, so the
  // whole UTF-8 result is validated.
  if (encoding == StringEncoding::UTF8 && !isValidUTF8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> percentUnescape(std::string_view s) {
  return percentUnescapeInEncoding(s, StringEncoding::UTF8);
}

}  // namespace platform
