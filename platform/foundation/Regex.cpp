/*
 * Wraps ICU's regex engine behind the platform's option bits and result types, and builds a small
 * link and phone-number detector on top of it. Each RegularExpression compiles its pattern once
 * into a shared Impl. Every query converts the UTF-8 input to a UTF-16 UnicodeString and goes
 * through forEachMatch, which clamps the range, sets the matcher's region and bounds, and passes
 * each match to a callback that usually turns it into a TextCheckingResult. Templates expand
 * against those results, so all ranges are UTF-16 code-unit offsets. DataDetector runs fixed
 * patterns, filters and trims their matches, and returns them sorted and non-overlapping.
 */
#include "platform/foundation/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/foundation/IcuText.h"

namespace platform {

using foundation_internal::toUnicodeString;
using foundation_internal::toUTF8;

namespace {

// Builds the error for a pattern ICU rejects, and for an empty detector mask. It holds the raw
// pattern under "NSInvalidValue" and a description quoting it in curly quotes, in the Cocoa domain
// with code 2048.
Error invalidPatternError(std::string_view pattern) {
  Dictionary info;
  info.set("NSInvalidValue", Value(std::string(pattern)));
  info.set(kLocalizedDescriptionKey, Value("The value \u201c" + std::string(pattern) + "\u201d is invalid."));
  return Error(kCocoaErrorDomain, 2048, std::move(info));
}

// Maps each platform option bit to its ICU flag, and bits with no mapping are dropped. Example:
// kRegexCaseInsensitive | kRegexAnchorsMatchLines (1 | 16 = 17) gives UREGEX_CASE_INSENSITIVE |
// UREGEX_MULTILINE.
uint32_t icuFlags(unsigned options) {
  uint32_t flags = 0;
  if (options & kRegexCaseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options & kRegexAllowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
  if (options & kRegexIgnoreMetacharacters) flags |= UREGEX_LITERAL;
  if (options & kRegexDotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (options & kRegexAnchorsMatchLines) flags |= UREGEX_MULTILINE;
  if (options & kRegexUseUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
  if (options & kRegexUseUnicodeWordBoundaries) flags |= UREGEX_UWORD;
  return flags;
}

// An absent range means the whole text; otherwise location and length are cut to fit it. For
// length 10, {8, 5} becomes {8, 2} and {20, 3} becomes {10, 0}.
Range clampRange(std::optional<Range> range, int32_t length) {
  const auto len = static_cast<std::size_t>(length);
  if (!range) return Range{0, len};
  const std::size_t loc = std::min(range->location, len);
  return Range{loc, std::min(range->length, len - loc)};
}

// Index 0 is the whole match, then one entry per capture group in order, so ranges.size() is
// groupCount() + 1 and range always equals ranges[0].
TextCheckingResult resultFromMatcher(icu::RegexMatcher& m) {
  TextCheckingResult r;
  UErrorCode err = U_ZERO_ERROR;
  const int32_t groups = m.groupCount();
  for (int32_t g = 0; g <= groups; ++g) {
    const int32_t s = m.start(g, err);
    const int32_t e = m.end(g, err);
    // A group that did not take part reports start -1. That, or an ICU error, becomes
    // kNotFoundRange, and err is reset so the following groups are still read.
    if (U_FAILURE(err) || s < 0) {
      r.ranges.push_back(kNotFoundRange);
      err = U_ZERO_ERROR;
    } else {
      r.ranges.push_back(Range{static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)});
    }
  }
  r.range = r.ranges[0];
  return r;
}

// Runs the matcher over the range; `visit` returns false to stop.
template <typename Visit>
void forEachMatch(const icu::RegexPattern& pattern, const icu::UnicodeString& text, unsigned matchingOptions,
                  std::optional<Range> range, Visit visit) {
  // The compiled pattern is shared and const; each call gets its own matcher because a matcher
  // holds the search position.
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, err));
  if (U_FAILURE(err)) return;
  const Range r = clampRange(range, text.length());
  // Clamping keeps start <= end <= length, which region() needs; from here on find() and
  // lookingAt() only see the region.
  m->region(static_cast<int64_t>(r.location), static_cast<int64_t>(r.end()), err);
  m->useTransparentBounds((matchingOptions & kMatchingWithTransparentBounds) != 0);
  // Anchoring bounds stay on unless kMatchingWithoutAnchoringBounds is given, so ^ and $ match at
  // the region's ends. Transparent bounds are on only with their option, so by default look-around
  // cannot see past the region.
  m->useAnchoringBounds((matchingOptions & kMatchingWithoutAnchoringBounds) == 0);
  if (U_FAILURE(err)) return;
  // Anchored matching tries once for a match starting exactly at the region's start and never
  // scans further.
  if (matchingOptions & kMatchingAnchored) {
    if (m->lookingAt(err) && U_SUCCESS(err)) visit(*m);
    return;
  }
  // Each find() resumes after the previous match, so matches never overlap; an ICU failure ends
  // the loop like the end of text.
  while (m->find(err) && U_SUCCESS(err)) {
    if (!visit(*m)) return;
  }
}

// Group references copy from text, so text must be the UTF-16 text the result was made from; a
// range running past its end is skipped.
void appendTemplate(icu::UnicodeString& out, const icu::UnicodeString& text, const TextCheckingResult& result,
                    const icu::UnicodeString& templ) {
  // The highest group number a template may name: for a result holding the whole match plus two
  // groups, this is 2.
  const std::size_t groups = result.ranges.empty() ? 0 : result.ranges.size() - 1;
  const int32_t n = templ.length();
  for (int32_t i = 0; i < n; ++i) {
    const char16_t c = templ.charAt(i);
    // A backslash copies the next character as is, so "\$1" gives a literal "$1". A backslash as
    // the last character falls through and is kept as itself.
    if (c == u'\\' && i + 1 < n) {
      out.append(templ.charAt(++i));
      continue;
    }
    // Only "$" followed by a digit starts a group reference; any other "$" is copied literally.
    if (c == u'$' && i + 1 < n && templ.charAt(i + 1) >= u'0' && templ.charAt(i + 1) <= u'9') {
      std::size_t group = static_cast<std::size_t>(templ.charAt(++i) - u'0');
      // Further digits are taken only while the number still names an existing group. With groups
      // = 2, "$12" reads group 1 and then copies "2"; with groups = 12 it reads group 12.
      while (i + 1 < n && templ.charAt(i + 1) >= u'0' && templ.charAt(i + 1) <= u'9') {
        const std::size_t next = group * 10 + static_cast<std::size_t>(templ.charAt(i + 1) - u'0');
        if (next > groups) break;
        group = next;
        ++i;
      }
      // A group past the last one, or one that did not take part, adds nothing.
      const Range r = result.rangeAtIndex(group);
      if (r.found() && r.end() <= static_cast<std::size_t>(text.length())) {
        out.append(text, static_cast<int32_t>(r.location), static_cast<int32_t>(r.length));
      }
      continue;
    }
    out.append(c);
  }
}

}  // namespace

// Held through a shared_ptr, so copies of a RegularExpression share one compiled pattern.
struct RegularExpression::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

// A single-range result: numberOfRanges() is 1 and rangeAtIndex(0) equals range.
TextCheckingResult TextCheckingResult::linkCheckingResult(Range range, Url url) {
  TextCheckingResult r;
  r.resultType = kTextCheckingTypeLink;
  r.range = range;
  r.ranges = {range};
  r.url = std::move(url);
  return r;
}

TextCheckingResult TextCheckingResult::phoneNumberCheckingResult(Range range, std::string phoneNumber) {
  TextCheckingResult r;
  r.resultType = kTextCheckingTypePhoneNumber;
  r.range = range;
  r.ranges = {range};
  r.phoneNumber = std::move(phoneNumber);
  return r;
}

// On failure only the error out-parameter, if given, is filled, so every returned object has a
// non-null compiled pattern.
std::optional<RegularExpression> RegularExpression::create(std::string_view pattern, unsigned options, Error* error) {
  UErrorCode err = U_ZERO_ERROR;
  UParseError parseError;
  auto impl = std::make_shared<Impl>();
  impl->pattern.reset(icu::RegexPattern::compile(toUnicodeString(pattern), icuFlags(options), parseError, err));
  if (U_FAILURE(err) || !impl->pattern) {
    if (error != nullptr) *error = invalidPatternError(pattern);
    return std::nullopt;
  }
  RegularExpression r;
  r.pattern_ = std::string(pattern);
  r.options_ = options;
  r.impl_ = std::move(impl);
  return r;
}

std::size_t RegularExpression::numberOfCaptureGroups() const {
  UErrorCode err = U_ZERO_ERROR;
  // A matcher created without input, made only to read groupCount().
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(err));
  if (U_FAILURE(err)) return 0;
  return static_cast<std::size_t>(m->groupCount());
}

std::vector<TextCheckingResult> RegularExpression::matches(std::string_view str, unsigned matchingOptions,
                                                           std::optional<Range> range) const {
  std::vector<TextCheckingResult> out;
  const icu::UnicodeString text = toUnicodeString(str);
  // Returning true keeps scanning, collecting every non-overlapping match in text order.
  forEachMatch(*impl_->pattern, text, matchingOptions, range, [&](icu::RegexMatcher& m) {
    out.push_back(resultFromMatcher(m));
    return true;
  });
  return out;
}

std::optional<TextCheckingResult> RegularExpression::firstMatch(std::string_view str, unsigned matchingOptions,
                                                                std::optional<Range> range) const {
  std::optional<TextCheckingResult> out;
  const icu::UnicodeString text = toUnicodeString(str);
  forEachMatch(*impl_->pattern, text, matchingOptions, range, [&](icu::RegexMatcher& m) {
    out = resultFromMatcher(m);
    // Returning false stops after the first match, so the rest of the text is not scanned.
    return false;
  });
  return out;
}

Range RegularExpression::rangeOfFirstMatch(std::string_view str, unsigned matchingOptions,
                                           std::optional<Range> range) const {
  const std::optional<TextCheckingResult> r = firstMatch(str, matchingOptions, range);
  return r ? r->range : kNotFoundRange;
}

std::size_t RegularExpression::numberOfMatches(std::string_view str, unsigned matchingOptions,
                                               std::optional<Range> range) const {
  std::size_t count = 0;
  const icu::UnicodeString text = toUnicodeString(str);
  forEachMatch(*impl_->pattern, text, matchingOptions, range, [&](icu::RegexMatcher&) {
    ++count;
    return true;
  });
  return count;
}

// Takes no range or matching options: ICU's matches() requires the whole text, not a prefix or a
// substring, to be one match.
bool RegularExpression::matchesEntireString(std::string_view str) const {
  UErrorCode err = U_ZERO_ERROR;
  const icu::UnicodeString text = toUnicodeString(str);
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(text, err));
  if (U_FAILURE(err)) return false;
  const bool matched = m->matches(err);
  return U_SUCCESS(err) && matched;
}

// copied marks the end of the text already emitted. With pattern "\d" and template "<$0>" on
// "a1b2", the match at 1 appends "a" then "<1>" and sets copied to 2. The match at 3 appends "b"
// then "<2>" and sets it to 4. The tail is empty, giving "a<1>b<2>".
std::string RegularExpression::stringByReplacingMatches(std::string_view str, std::string_view templ,
                                                        unsigned matchingOptions, std::optional<Range> range) const {
  const icu::UnicodeString text = toUnicodeString(str);
  const icu::UnicodeString t = toUnicodeString(templ);
  icu::UnicodeString out;
  int32_t copied = 0;
  forEachMatch(*impl_->pattern, text, matchingOptions, range, [&](icu::RegexMatcher& m) {
    const TextCheckingResult r = resultFromMatcher(m);
    const auto start = static_cast<int32_t>(r.range.location);
    out.append(text, copied, start - copied);
    appendTemplate(out, text, r, t);
    copied = start + static_cast<int32_t>(r.range.length);
    return true;
  });
  // Text after the last match, or the whole text when nothing matched, is copied unchanged.
  out.append(text, copied, text.length() - copied);
  return toUTF8(out);
}

std::string RegularExpression::replacementStringForResult(const TextCheckingResult& result, std::string_view str,
                                                          std::string_view templ) const {
  icu::UnicodeString out;
  // result's ranges must refer to str as it was matched, since groups are copied from it.
  appendTemplate(out, toUnicodeString(str), result, toUnicodeString(templ));
  return toUTF8(out);
}

// Works byte by byte on UTF-8. Every metacharacter is ASCII, so multibyte sequences pass through
// unchanged. "a.b" becomes "a\.b".
std::string RegularExpression::escapedPatternForString(std::string_view str) {
  static constexpr std::string_view kMeta = "\\*?+[](){}^$|./";
  std::string out;
  for (char c : str) {
    if (kMeta.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// "$5" becomes "\$5", which appendTemplate turns back into "$5".
std::string RegularExpression::escapedTemplateForString(std::string_view str) {
  std::string out;
  for (char c : str) {
    if (c == '\\' || c == '$') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---- Data detector -------------------------------------------------------------------------

namespace {

// URL characters as they stand in running text (ASCII only, so a URL stops at CJK text and
// full-width punctuation).
constexpr char kURLChars[] = "[A-Za-z0-9\\-._~:/?#\\[\\]@!$&'()*+,;=%]";

const RegularExpression& detectorRegex(int which) {
  static const RegularExpression schemeURL = *RegularExpression::create(
      std::string("(?<![A-Za-z0-9.+\\-])(?:[Hh][Tt][Tt][Pp][Ss]?|[Ff][Tt][Pp])://") + kURLChars + "+");
  static const RegularExpression wwwURL = *RegularExpression::create(
      std::string("(?<![A-Za-z0-9.\\-@/])[Ww][Ww][Ww]\\.[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+(?:[/?#]") + kURLChars +
      "*)?");
  static const RegularExpression email = *RegularExpression::create(
      "(?<![A-Za-z0-9._%+\\-])[A-Za-z0-9._%+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)*\\.[A-Za-z]{2,}(?![A-Za-z0-9\\-"
      "])");
  static const RegularExpression phone = *RegularExpression::create(
      "(?<![A-Za-z0-9+\\-.])(?:\\+[0-9]{1,3}[ .\\-]?)?(?:\\([0-9]{1,5}\\)[ .\\-]?)?[0-9]{2,}(?:[ .\\-][0-9]{2,})*"
      "(?![A-Za-z0-9]|[.\\-][0-9])");
  static const RegularExpression date = *RegularExpression::create("^[0-9]{4}[.\\-][0-9]{1,2}[.\\-][0-9]{1,2}$");
  switch (which) {
    case 0: return schemeURL;
    case 1: return wwwURL;
    case 2: return email;
    case 3: return phone;
    default: return date;
  }
}

// Drops trailing punctuation that ends a sentence rather than the URL, and closing brackets
// that have no opening partner inside it.
std::u16string trimURLTail(std::u16string s) {
  for (;;) {
    if (s.empty()) return s;
    const char16_t last = s.back();
    if (std::u16string_view(u".,;:!?'\"").find(last) != std::u16string_view::npos) {
      s.pop_back();
      continue;
    }
    if (last == u')' || last == u']') {
      const char16_t open = last == u')' ? u'(' : u'[';
      if (std::count(s.begin(), s.end(), open) < std::count(s.begin(), s.end(), last)) {
        s.pop_back();
        continue;
      }
    }
    return s;
  }
}

// Ranges are half-open, so {0, 5} and {5, 3} only touch and do not overlap.
bool overlaps(const std::vector<TextCheckingResult>& found, Range r) {
  return std::any_of(found.begin(), found.end(), [&](const TextCheckingResult& f) {
    return r.location < f.range.end() && f.range.location < r.end();
  });
}

}  // namespace

std::optional<DataDetector> DataDetector::create(std::uint64_t checkingTypes, Error* error) {
  // A zero mask gets the same invalid-value error as a rejected pattern, built with an empty
  // pattern.
  if (checkingTypes == 0) {
    if (error != nullptr) *error = invalidPatternError("");
    return std::nullopt;
  }
  return DataDetector(checkingTypes);
}

std::vector<TextCheckingResult> DataDetector::matches(std::string_view str, std::optional<Range> range) const {
  std::vector<TextCheckingResult> found;
  const std::u16string text = toUTF16(str);
  // Slices by UTF-16 offsets, the same units the detector's match ranges count.
  auto piece = [&](Range r) { return std::u16string(std::u16string_view(text).substr(r.location, r.length)); };

  if (types_ & kTextCheckingTypeLink) {
    for (int which = 0; which < 3; ++which) {
      for (const TextCheckingResult& m : detectorRegex(which).matches(str, 0, range)) {
        // E-mail matches are not trimmed, because their pattern already ends on a letter of the
        // top-level domain.
        std::u16string candidate = which == 2 ? piece(m.range) : trimURLTail(piece(m.range));
        if (candidate.empty()) continue;
        // Keeps the match start but the trimmed length, so the dropped punctuation stays outside
        // the link.
        const Range r{m.range.location, candidate.size()};
        if (overlaps(found, r)) continue;
        const std::string textForm = fromUTF16(candidate);
        const std::string urlString =
            which == 0 ? textForm : (which == 1 ? "http://" + textForm : "mailto:" + textForm);
        std::optional<Url> url = Url::URLWithString(urlString);
        if (!url) continue;
        found.push_back(TextCheckingResult::linkCheckingResult(r, std::move(*url)));
      }
    }
  }
  // Phone numbers run after links, so digits inside a found URL or address are not reported again.
  if (types_ & kTextCheckingTypePhoneNumber) {
    for (const TextCheckingResult& m : detectorRegex(3).matches(str, 0, range)) {
      const std::string number = fromUTF16(piece(m.range));
      const auto digits = static_cast<std::size_t>(
          std::count_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }));
      // Only digits are counted, so separators do not matter: "+1 (555) 123-4567" has 11 and is
      // kept, while 6 or 16 digits are rejected.
      if (digits < 7 || digits > 15) continue;
      if (detectorRegex(4).matchesEntireString(number)) continue;  // a date, not a number
      // One dot between two digit groups is a decimal number.
      if (number.find_first_of(" -()+") == std::string::npos && std::count(number.begin(), number.end(), '.') == 1) {
        continue;
      }
      if (overlaps(found, m.range)) continue;
      found.push_back(TextCheckingResult::phoneNumberCheckingResult(m.range, number));
    }
  }
  // Results were gathered by kind, not by position; sorting by start restores text order.
  std::sort(found.begin(), found.end(), [](const TextCheckingResult& a, const TextCheckingResult& b) {
    return a.range.location < b.range.location;
  });
  return found;
}

// Runs the full detection and takes the earliest result, since a phone number may come before any
// link.
std::optional<TextCheckingResult> DataDetector::firstMatch(std::string_view str, std::optional<Range> range) const {
  std::vector<TextCheckingResult> all = matches(str, range);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// A zero mask gives an empty vector instead of an error.
std::vector<TextCheckingResult> detectLinks(std::string_view str, std::uint64_t checkingTypes) {
  const std::optional<DataDetector> d = DataDetector::create(checkingTypes);
  if (!d) return {};
  return d->matches(str);
}

}  // namespace platform
