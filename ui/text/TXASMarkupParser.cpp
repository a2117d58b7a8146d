#include "ui/text/TXASMarkupParser.h"

#include <cctype>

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

std::shared_ptr<NSMutableAttributedString> groupCopy(const NSAttributedString& snapshot, const TextCheckingResult& match,
                                                     std::size_t group) {
  return snapshot.attributedSubstringFromRange(match.rangeAtIndex(group))->mutableCopy();
}

std::string groupText(const NSAttributedString& snapshot, const TextCheckingResult& match, std::size_t group) {
  return snapshot.attributedSubstringFromRange(match.rangeAtIndex(group))->string();
}

Range whole(const NSAttributedString& s) { return Range{0, s.length()}; }

// A rule styling one group with `style`; it needs every group in `uses`.
template <typename Style>
TXASMarkupParserBase::Rule styledGroup(std::size_t group, std::vector<std::size_t> uses, Style style) {
  return [group, uses = std::move(uses), style](const NSAttributedString& snapshot,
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

}  // namespace

void TXASMarkupParserBase::processMarkupInAttributedString(NSMutableAttributedString& text) const {
  for (const auto& [pattern, rule] : tagMappings()) {
    auto expression = platform::RegularExpression::create(pattern, kMarkupRegexOptions);
    if (!expression) continue;
    auto snapshot = text.copy();
    long long offset = 0;
    for (const TextCheckingResult& match : expression->matches(snapshot->string())) {
      auto replacement = rule(*snapshot, match);
      if (!replacement) continue;
      auto location = static_cast<long long>(match.range.location) - offset;
      if (location < 0) continue;
      text.replaceCharactersInRange(Range{static_cast<std::size_t>(location), match.range.length}, *replacement);
      offset += static_cast<long long>(match.range.length) - static_cast<long long>(replacement->length());
    }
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
    for (std::size_t i = 1; i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i])) && digits < 8; ++i, ++digits)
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
      {R"(<u>(.+?)</u>)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) {
         setTextUnderlineStyle(t, platform::kCTUnderlineStyleSingle, whole(t));
       })},
      {R"(<i>(.+?)</i>)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextItalics(t, true, whole(t)); })},
      {R"(<font name=(['"])(.+?)\1 size=(['"])(.+?)\3>(.+?)</font>)",
       styledGroup(5, {2, 4, 5}, [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
         platform::Value size(groupText(s, m, 4));
         setFontName(t, groupText(s, m, 2), size.floatValue(), whole(t));
       })},
      {R"(<font color=(['"])(.+?)\1>(.+?)</font>)",
       styledGroup(3, {2, 3}, [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
         setColorNamed(t, groupText(s, m, 2));
       })},
      {R"(<a href=(['"])(.+?)\1>(.+?)</a>)",
       styledGroup(3, {2, 3}, [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
         setLinkTo(t, groupText(s, m, 2));
       })},
  };
  return mappings;
}

const TXASMarkupParserBase::TagMappings& TXASBasicMarkupParser::tagMappings() const {
  static const TagMappings mappings = {
      {R"(\b\*(.+?)\*\b)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextBold(t, true, whole(t)); })},
      {R"(\b_(.+?)_\b)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) {
         setTextUnderlineStyle(t, platform::kCTUnderlineStyleSingle, whole(t));
       })},
      {R"(\b\|(.+?)\|\b)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, auto&, auto&) { setTextItalics(t, true, whole(t)); })},
      {R"(\b`(.+?)`\b)",
       styledGroup(1, {1}, [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
         // The size of the font where the code starts; the platform's default size without one.
         auto font = fontAtIndex(s, m.rangeAtIndex(1).location);
         double size = font ? font->pointSize() : platform::CTFont::defaultFont()->pointSize();
         setFontName(t, "Courier", size, whole(t));
       })},
      {R"(\{(.+?)\|(.+?)\})",
       styledGroup(2, {1, 2}, [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
         setColorNamed(t, groupText(s, m, 1));
       })},
      {R"(\b\[(.+?)\]\((.+?)\)\b)",
       styledGroup(1, {1, 2}, [](NSMutableAttributedString& t, const NSAttributedString& s, const TextCheckingResult& m) {
         setLinkTo(t, groupText(s, m, 2));
       })},
  };
  return mappings;
}
