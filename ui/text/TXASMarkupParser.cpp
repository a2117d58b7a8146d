#include "ui/text/TXASMarkupParser.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"
#include "platform/text/CTFont.h"
#include "ui/text/NSAttributedString+TXCommodity.h"

using platform::NSAttributedString;
using platform::NSMutableAttributedString;
using platform::Range;
using platform::TextCheckingResult;

namespace {

// Dot matches line separators, anchors match lines, Unicode word boundaries.
constexpr unsigned kMarkupRegexOptions = platform::kRegexDotMatchesLineSeparators | platform::kRegexAnchorsMatchLines |
                                         platform::kRegexUseUnicodeWordBoundaries;

bool groupPresent(const TextCheckingResult& match, std::size_t group) {
  Range r = match.rangeAtIndex(group);
  return r.found() && r.length > 0;
}

std::shared_ptr<NSMutableAttributedString> groupCopy(const NSAttributedString& snapshot,
                                                     const TextCheckingResult& match, std::size_t group) {
  return snapshot.attributedSubstringFromRange(match.rangeAtIndex(group))->mutableCopy();
}

std::string groupText(const NSAttributedString& snapshot, const TextCheckingResult& match, std::size_t group) {
  return snapshot.attributedSubstringFromRange(match.rangeAtIndex(group))->string();
}

Range whole(const NSAttributedString& s) { return Range{0, s.length()}; }

// A rule styling one group with `style`; it needs every group in `uses`.
template <typename Style>
TXASMarkupParserBase::Rule styledGroup(std::size_t group, std::vector<std::size_t> uses, Style style) {
  return
      [group, uses = std::move(uses), style](const NSAttributedString& snapshot,
                                             const TextCheckingResult& match) -> std::shared_ptr<NSAttributedString> {
        for (std::size_t g : uses)
          if (!groupPresent(match, g)) return nullptr;
        auto text = groupCopy(snapshot, match, group);
        style(*text, snapshot, match);
        return text;
      };
}

void setColorNamed(NSMutableAttributedString& text, const std::string& name) {
  // A name that gives no colour leaves the text in the colour it had.
  if (auto color = TXASMarkupParserBase::colorFromName(name)) setTextColor(text, *color, whole(text));
}

void setLinkTo(NSMutableAttributedString& text, const std::string& address) {
  setLink(text, platform::Url::URLWithString(address), whole(text));
}

// ---- linear matcher ------------------------------------------------------------------------
// The tables' patterns are an opening text, lazy "(.+?)" contents, quote groups "(['"])" with
// their back references and "\b": a backtracking regex engine rescans the rest of the text for
// every unclosed tag. This matcher finds the same matches with the same groups in one scan per
// pattern: a content that found no end from a position finds none from any later position, so
// that is remembered and not scanned again.

enum class PieceKind { Text, Quote, SameQuote, Content, WordBoundary };

struct Piece {
  PieceKind kind;
  std::u16string text;    // Text
  std::size_t group = 0;  // Quote, Content: the capture group; SameQuote: the quote group named
  std::size_t slot = 0;   // Quote, SameQuote: which quote
};

struct TagPattern {
  std::vector<Piece> pieces;
  std::size_t groups = 0;
  std::size_t quotes = 0;
  bool boundaries = false;
};

constexpr std::size_t kMaxQuotes = 2;

// The pattern as pieces; nullopt for anything outside that form (it then runs on the regex engine).
std::optional<TagPattern> tagPattern(const std::string& pattern) {
  TagPattern out;
  std::vector<std::size_t> quoteSlotOfGroup;  // group -> slot + 1 (0: not a quote group)
  auto literal = [&](char c) {
    if (out.pieces.empty() || out.pieces.back().kind != PieceKind::Text) out.pieces.push_back({PieceKind::Text, {}});
    out.pieces.back().text += static_cast<char16_t>(static_cast<unsigned char>(c));
  };
  for (std::size_t i = 0; i < pattern.size();) {
    std::string_view rest(pattern.data() + i, pattern.size() - i);
    if (rest.substr(0, 5) == "(.+?)") {
      out.pieces.push_back({PieceKind::Content, {}, ++out.groups});
      quoteSlotOfGroup.resize(out.groups + 1, 0);
      i += 5;
    } else if (rest.substr(0, 6) == "(['\"])") {
      if (out.quotes == kMaxQuotes) return std::nullopt;
      out.pieces.push_back({PieceKind::Quote, {}, ++out.groups, out.quotes});
      quoteSlotOfGroup.resize(out.groups + 1, 0);
      quoteSlotOfGroup[out.groups] = ++out.quotes;
      i += 6;
    } else if (rest[0] == '\\') {
      if (rest.size() < 2) return std::nullopt;
      char c = rest[1];
      if (c == 'b') {
        out.pieces.push_back({PieceKind::WordBoundary, {}});
        out.boundaries = true;
      } else if (c >= '1' && c <= '9') {
        std::size_t group = static_cast<std::size_t>(c - '0');
        if (group >= quoteSlotOfGroup.size() || quoteSlotOfGroup[group] == 0) return std::nullopt;
        out.pieces.push_back({PieceKind::SameQuote, {}, group, quoteSlotOfGroup[group] - 1});
      } else if (std::ispunct(static_cast<unsigned char>(c))) {
        literal(c);
      } else {
        return std::nullopt;
      }
      i += 2;
    } else if (std::strchr(".^$*+?()[]{}|", rest[0]) || static_cast<unsigned char>(rest[0]) >= 0x80) {
      return std::nullopt;
    } else {
      literal(rest[0]);
      i += 1;
    }
  }
  // A content must be followed by text or a quote, so that its end is something to look for.
  for (std::size_t i = 0; i < out.pieces.size(); ++i)
    if (out.pieces[i].kind == PieceKind::Content &&
        (i + 1 == out.pieces.size() || out.pieces[i + 1].kind == PieceKind::Content))
      return std::nullopt;
  if (out.pieces.empty() || out.groups == 0) return std::nullopt;
  return out;
}

thread_local std::size_t tStepCount = 0;

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Word boundaries as the regex engine's "\b" with Unicode word boundaries finds them: the word
// break iterator's boundaries, and the end of the text.
std::vector<bool> wordBoundaries(const std::u16string& text) {
  std::vector<bool> at(text.size() + 1, false);
  at[text.size()] = true;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> words(icu::BreakIterator::createWordInstance(icu::Locale::getEnglish(), status));
  if (U_FAILURE(status) || !words) return at;
  icu::UnicodeString unicode(false, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()));
  words->setText(unicode);
  for (int32_t b = words->first(); b != icu::BreakIterator::DONE; b = words->next())
    if (b >= 0 && static_cast<std::size_t>(b) <= text.size()) at[static_cast<std::size_t>(b)] = true;
  return at;
}

class TagMatcher {
 public:
  TagMatcher(const TagPattern& pattern, const std::u16string& text) : p_(pattern), s_(text) {
    if (p_.boundaries) boundaries_ = wordBoundaries(s_);
    std::size_t states = 1;
    for (std::size_t i = 0; i < p_.quotes; ++i) states *= 3;
    failFrom_.assign(p_.pieces.size() * states, kNone);
    groups_.assign(p_.groups + 1, platform::kNotFoundRange);
  }

  // Every match, left to right, not overlapping.
  std::vector<TextCheckingResult> matches() {
    std::vector<TextCheckingResult> out;
    for (std::size_t start = 0; start < s_.size();) {
      ++tStepCount;
      std::fill(groups_.begin(), groups_.end(), platform::kNotFoundRange);
      if (!match(0, start)) {
        ++start;
        continue;
      }
      TextCheckingResult result;
      result.range = Range{start, end_ - start};
      result.ranges = groups_;
      result.ranges[0] = result.range;
      out.push_back(std::move(result));
      start = end_ > start ? end_ : start + 1;
    }
    return out;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::size_t state() const {
    std::size_t code = 0;
    for (std::size_t i = 0; i < p_.quotes; ++i)
      code = code * 3 + (quotes_[i] == u'\'' ? 1 : quotes_[i] == u'"' ? 2 : 0);
    return code;
  }

  // The code point after the one at i.
  std::size_t next(std::size_t i) const {
    return isHighSurrogate(s_[i]) && i + 1 < s_.size() && isLowSurrogate(s_[i + 1]) ? i + 2 : i + 1;
  }

  bool match(std::size_t piece, std::size_t pos) {
    if (piece == p_.pieces.size()) {
      end_ = pos;
      return true;
    }
    const Piece& p = p_.pieces[piece];
    switch (p.kind) {
      case PieceKind::Text:
        return s_.compare(pos, p.text.size(), p.text) == 0 && pos + p.text.size() <= s_.size() &&
               match(piece + 1, pos + p.text.size());
      case PieceKind::Quote:
        if (pos >= s_.size() || (s_[pos] != u'\'' && s_[pos] != u'"')) return false;
        quotes_[p.slot] = s_[pos];
        if (!match(piece + 1, pos + 1)) return false;
        groups_[p.group] = Range{pos, 1};
        return true;
      case PieceKind::SameQuote: return pos < s_.size() && s_[pos] == quotes_[p.slot] && match(piece + 1, pos + 1);
      case PieceKind::WordBoundary: return boundaries_[pos] && match(piece + 1, pos);
      case PieceKind::Content: {
        // The shortest content after which the rest matches. If none does from here, none does
        // from any later position either: the ends tried from there are a part of these.
        std::size_t& failed = failFrom_[piece * (failFrom_.size() / p_.pieces.size()) + state()];
        if (pos >= s_.size() || pos >= failed) return false;
        for (std::size_t e = next(pos); e <= s_.size(); e = e < s_.size() ? next(e) : e + 1) {
          ++tStepCount;
          if (match(piece + 1, e)) {
            groups_[p.group] = Range{pos, e - pos};
            return true;
          }
        }
        failed = pos;
        return false;
      }
    }
    return false;
  }

  const TagPattern& p_;
  const std::u16string& s_;
  std::vector<bool> boundaries_;
  std::vector<std::size_t> failFrom_;
  std::vector<Range> groups_;
  std::array<char16_t, kMaxQuotes> quotes_{};
  std::size_t end_ = 0;
};

// Reads the runs of a text front to back: each call's range starts at or after the last one's.
class RunReader {
 public:
  explicit RunReader(const NSAttributedString& source) : source_(source) {}
  template <typename Each>
  void forEach(Range range, Each each) {
    const auto& runs = source_.runs();
    while (run_ < runs.size() && start_ + runs[run_].length <= range.location) {
      start_ += runs[run_].length;
      ++run_;
    }
    for (std::size_t run = run_, start = start_; run < runs.size() && start < range.end();
         start += runs[run++].length) {
      std::size_t from = std::max(start, range.location);
      std::size_t to = std::min(start + runs[run].length, range.end());
      if (to > from) each(to - from, runs[run].attributes);
    }
  }
  const NSAttributedString& source() const { return source_; }

 private:
  const NSAttributedString& source_;
  std::size_t run_ = 0;
  std::size_t start_ = 0;
};

// A text put together from parts of others in one pass: runs are copied as they come and
// merged once at the end.
class TextAssembly : public NSMutableAttributedString {
 public:
  void append(RunReader& reader, Range range) {
    if (range.length == 0) return;
    text_.append(reader.source().utf16(), range.location, range.length);
    reader.forEach(range, [&](std::size_t length, const platform::Attributes& a) { runs_.push_back({length, a}); });
  }
  void appendAll(const NSAttributedString& source) {
    text_ += source.utf16();
    runs_.insert(runs_.end(), source.runs().begin(), source.runs().end());
  }
  void finish() { coalesce(); }
};

}  // namespace

std::size_t TXASMarkupParserBase::matchSteps() { return tStepCount; }

void TXASMarkupParserBase::processMarkupInAttributedString(NSMutableAttributedString& text) const {
  for (const auto& [pattern, rule] : tagMappings()) {
    std::vector<TextCheckingResult> found;
    if (auto tags = tagPattern(pattern)) {
      found = TagMatcher(*tags, text.utf16()).matches();
    } else {
      auto expression = platform::RegularExpression::create(pattern, kMarkupRegexOptions);
      if (!expression) continue;
      found = expression->matches(text.string());
    }
    if (found.empty()) continue;
    // The text is put together anew from the stretches between matches and the replacements.
    // A rule sees the matched part of the text, its ranges counted from the match's start.
    auto snapshot = text.copy();
    RunReader matchReader(*snapshot);
    RunReader gapReader(*snapshot);
    TextAssembly result;
    std::size_t done = 0;
    for (TextCheckingResult& match : found) {
      if (match.range.location < done || match.range.end() > snapshot->length()) continue;
      TextAssembly part;
      part.append(matchReader, match.range);
      part.finish();
      std::size_t base = match.range.location;
      match.range.location -= base;
      for (Range& r : match.ranges)
        if (r.found()) r.location -= base;
      auto replacement = rule(part, match);
      if (!replacement) continue;
      result.append(gapReader, Range{done, base - done});
      result.appendAll(*replacement);
      done = base + match.range.length;
    }
    result.append(gapReader, Range{done, snapshot->length() - done});
    result.finish();
    text.setAttributedString(result);
  }
}

std::shared_ptr<NSMutableAttributedString> TXASMarkupParserBase::attributedStringByProcessingMarkupInAttributedString(
    const NSAttributedString& text) const {
  auto copy = text.mutableCopy();
  processMarkupInAttributedString(*copy);
  return copy;
}

std::shared_ptr<NSMutableAttributedString> TXASMarkupParserBase::attributedStringByProcessingMarkupInString(
    const std::optional<std::string>& text) const {
  if (!text) return nullptr;
  auto s = NSMutableAttributedString::create(*text);
  processMarkupInAttributedString(*s);
  return s;
}

std::shared_ptr<platform::UIColor> TXASMarkupParserBase::colorFromName(const std::string& name) {
  if (!name.empty() && name[0] == '#') {
    // The leading hexadecimal digits after "#"; the length of the whole name picks the layout.
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 1; i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i])) && digits < 8;
         ++i, ++digits)
      value = value * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, name[i]), nullptr, 16));
    if (digits == 0) return nullptr;
    auto part = [&](int shift, int bits) {
      return static_cast<double>((value >> shift) & ((1u << bits) - 1)) / ((1u << bits) - 1);
    };
    switch (name.size()) {
      case 4: return platform::UIColor::colorWithRed(part(8, 4), part(4, 4), part(0, 4), 1);
      case 5: return platform::UIColor::colorWithRed(part(12, 4), part(8, 4), part(4, 4), part(0, 4));
      case 7: return platform::UIColor::colorWithRed(part(16, 8), part(8, 8), part(0, 8), 1);
      case 9: return platform::UIColor::colorWithRed(part(24, 8), part(16, 8), part(8, 8), part(0, 8));
      default: return nullptr;
    }
  }
  // Only the platform's fixed table of named colours, looked up by the lower-cased name: the
  // text never selects anything else.
  return platform::UIColor::colorNamed(platform::lowercase(name));
}

const TXASMarkupParserBase::TagMappings& TXASBasicHTMLParser::tagMappings() const {
  static const TagMappings mappings = {
      {R"(<b>(.+?)</b>)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextBold(t, true, whole(t)); })},
      {R"(<u>(.+?)</u>)", styledGroup(1, {1},
                                      [](NSMutableAttributedString& t, auto&, auto&) {
                                        setTextUnderlineStyle(t, platform::kCTUnderlineStyleSingle, whole(t));
                                      })},
      {R"(<i>(.+?)</i>)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextItalics(t, true, whole(t)); })},
      {R"(<font name=(['"])(.+?)\1 size=(['"])(.+?)\3>(.+?)</font>)",
       styledGroup(5, {2, 4, 5},
                   [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
                     platform::Value size(groupText(s, m, 4));
                     setFontName(t, groupText(s, m, 2), size.floatValue(), whole(t));
                   })},
      {R"(<font color=(['"])(.+?)\1>(.+?)</font>)",
       styledGroup(3, {2, 3},
                   [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
                     setColorNamed(t, groupText(s, m, 2));
                   })},
      {R"(<a href=(['"])(.+?)\1>(.+?)</a>)",
       styledGroup(3, {2, 3},
                   [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
                     setLinkTo(t, groupText(s, m, 2));
                   })},
  };
  return mappings;
}

const TXASMarkupParserBase::TagMappings& TXASBasicMarkupParser::tagMappings() const {
  static const TagMappings mappings = {
      {R"(\b\*(.+?)\*\b)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextBold(t, true, whole(t)); })},
      {R"(\b_(.+?)_\b)", styledGroup(1, {1},
                                     [](NSMutableAttributedString& t, auto&, auto&) {
                                       setTextUnderlineStyle(t, platform::kCTUnderlineStyleSingle, whole(t));
                                     })},
      {R"(\b\|(.+?)\|\b)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextItalics(t, true, whole(t)); })},
      {R"(\b`(.+?)`\b)",
       styledGroup(1, {1},
                   [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
                     // The size of the font where the code starts; the platform's default size without one.
                     auto font = fontAtIndex(s, m.rangeAtIndex(1).location);
                     double size = font ? font->pointSize() : platform::CTFont::defaultFont()->pointSize();
                     setFontName(t, "Courier", size, whole(t));
                   })},
      {R"(\{(.+?)\|(.+?)\})", styledGroup(2, {1, 2},
                                          [](NSMutableAttributedString& t, const NSAttributedString& s,
                                             const TextCheckingResult& m) { setColorNamed(t, groupText(s, m, 1)); })},
      {R"(\b\[(.+?)\]\((.+?)\)\b)", styledGroup(1, {1, 2},
                                                [](NSMutableAttributedString& t, const NSAttributedString& s,
                                                   const TextCheckingResult& m) { setLinkTo(t, groupText(s, m, 2)); })},
  };
  return mappings;
}
