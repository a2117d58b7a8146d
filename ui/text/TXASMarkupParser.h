#pragma once

// Light markup to attributes: a small HTML-like tag set and a plain-text markup. A parser is a
// table of (regular expression, rule); processing replaces every match by the styled text its
// rule builds from the match's captured groups (styling already inside a group stays).
// Patterns made of texts, lazy "(.+?)" contents, quote groups "(['\"])" with back references and
// "\b" are matched in time linear in the text; others go to the regex engine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Regex.h"
#include "platform/text/AttributedString.h"
#include "platform/uikit/UIColor.h"

class TXASMarkupParserBase {
 public:
  // The replacement for one match, or nullptr to leave the match in place. `snapshot` is the
  // matched part of the text as it was before the pattern's replacements; the match's ranges
  // count from its start.
  using Rule = std::function<std::shared_ptr<platform::NSAttributedString>(const platform::NSAttributedString& snapshot,
                                                                           const platform::TextCheckingResult& match)>;
  using TagMappings = std::vector<std::pair<std::string, Rule>>;

  virtual ~TXASMarkupParserBase() = default;
  // The parser's table, applied in this order.
  virtual const TagMappings& tagMappings() const = 0;

  // Applies every pattern once over the whole text, in place. Later matches of a pattern land
  // correctly after earlier replacements changed the text's length.
  void processMarkupInAttributedString(platform::NSMutableAttributedString& text) const;
  // Positions this thread's matching has looked at so far (a measure of the work done).
  static std::size_t matchSteps();
  std::shared_ptr<platform::NSMutableAttributedString> attributedStringByProcessingMarkupInAttributedString(
      const platform::NSAttributedString& text) const;
  // nullptr for no text.
  std::shared_ptr<platform::NSMutableAttributedString> attributedStringByProcessingMarkupInString(
      const std::optional<std::string>& text) const;

  // The colour a markup names: "#RGB", "#RGBA", "#RRGGBB", "#RRGGBBAA", or a name of the
  // platform's fixed colour table taken in lower case ("red", "Red"); nullptr for anything else.
  static std::shared_ptr<platform::UIColor> colorFromName(const std::string& name);
};

// <b>, <u>, <i>, <font name='..' size='..'>, <font color='..'>, <a href='..'>.
class TXASBasicHTMLParser : public TXASMarkupParserBase {
 public:
  const TagMappings& tagMappings() const override;
};

// *bold*, _underlined_, |italic|, `code`, {colour|text}, [text](url).
class TXASBasicMarkupParser : public TXASMarkupParserBase {
 public:
  const TagMappings& tagMappings() const override;
};
