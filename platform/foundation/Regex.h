#pragma once

// Regular expressions on ICU with the platform's option bits, UTF-16 ranges and "$1" templates,
// and a small data detector for links and phone numbers in running text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"

namespace platform {

// The platform's regular-expression option bits.
enum RegularExpressionOptions : unsigned {
  kRegexCaseInsensitive = 1,
  kRegexAllowCommentsAndWhitespace = 2,
  kRegexIgnoreMetacharacters = 4,
  kRegexDotMatchesLineSeparators = 8,
  kRegexAnchorsMatchLines = 16,
  kRegexUseUnixLineSeparators = 32,
  kRegexUseUnicodeWordBoundaries = 64,
};

// The platform's matching option bits (the ones that change results).
enum MatchingOptions : unsigned {
  kMatchingAnchored = 4,                 // only a match starting at the start of the range
  kMatchingWithTransparentBounds = 8,    // look-around may see text outside the range
  kMatchingWithoutAnchoringBounds = 16,  // ^ and $ do not match at the range's ends
};

// The platform's text-checking types.
enum TextCheckingType : std::uint64_t {
  kTextCheckingTypeDate = 1ull << 3,
  kTextCheckingTypeAddress = 1ull << 4,
  kTextCheckingTypeLink = 1ull << 5,
  kTextCheckingTypeRegularExpression = 1ull << 10,
  kTextCheckingTypePhoneNumber = 1ull << 11,
};

// One match: the whole range, the capture-group ranges, and for detector results the URL or
// phone number found. Ranges count UTF-16 code units.
struct TextCheckingResult {
  std::uint64_t resultType = kTextCheckingTypeRegularExpression;
  Range range = kNotFoundRange;
  std::vector<Range> ranges;  // ranges[0] is the whole match; unmatched groups are kNotFoundRange
  std::optional<Url> url;     // links
  std::string phoneNumber;    // phone numbers, as written in the text

  std::size_t numberOfRanges() const { return ranges.size(); }
  // kNotFoundRange for a group that did not take part or an index past the last group.
  Range rangeAtIndex(std::size_t index) const { return index < ranges.size() ? ranges[index] : kNotFoundRange; }

  static TextCheckingResult linkCheckingResult(Range range, Url url);
  static TextCheckingResult phoneNumberCheckingResult(Range range, std::string phoneNumber);
};

class RegularExpression {
 public:
  // nullopt for a pattern ICU does not accept; `error` then gets a "NSCocoaErrorDomain" error
  // with code 2048 and the pattern under "NSInvalidValue".
  static std::optional<RegularExpression> create(std::string_view pattern, unsigned options = 0,
                                                 Error* error = nullptr);

  const std::string& pattern() const { return pattern_; }
  unsigned options() const { return options_; }
  std::size_t numberOfCaptureGroups() const;

  // All non-overlapping matches within `range` (UTF-16; the whole text when absent).
  std::vector<TextCheckingResult> matches(std::string_view str, unsigned matchingOptions = 0,
                                          std::optional<Range> range = std::nullopt) const;
  std::optional<TextCheckingResult> firstMatch(std::string_view str, unsigned matchingOptions = 0,
                                               std::optional<Range> range = std::nullopt) const;
  Range rangeOfFirstMatch(std::string_view str, unsigned matchingOptions = 0,
                          std::optional<Range> range = std::nullopt) const;
  std::size_t numberOfMatches(std::string_view str, unsigned matchingOptions = 0,
                              std::optional<Range> range = std::nullopt) const;
  // Whether the whole text is one match (the platform's predicate "MATCHES").
  bool matchesEntireString(std::string_view str) const;

  // Every match within the range replaced by the template: "$n" is capture group n (as many
  // digits as still name an existing group; a group that did not take part gives ""), "\"
  // makes the next character literal ("\$" is a dollar sign).
  std::string stringByReplacingMatches(std::string_view str, std::string_view templ, unsigned matchingOptions = 0,
                                       std::optional<Range> range = std::nullopt) const;
  // The template filled in for one result of a match over `str`.
  std::string replacementStringForResult(const TextCheckingResult& result, std::string_view str,
                                         std::string_view templ) const;

  // The text with every pattern metacharacter escaped, so it matches itself literally.
  static std::string escapedPatternForString(std::string_view str);
  // The text with "\" and "$" escaped, so it is inserted literally by a template.
  static std::string escapedTemplateForString(std::string_view str);

 private:
  struct Impl;
  RegularExpression() = default;
  std::string pattern_;
  unsigned options_ = 0;
  std::shared_ptr<const Impl> impl_;
};

// Finds links (http, https and ftp URLs; "www." addresses, given "http://"; e-mail addresses,
// given "mailto:") and phone numbers (7 to 15 digits with the usual separators) in running
// text. Other checking types are accepted and find nothing.
class DataDetector {
 public:
  // nullopt (with a "NSCocoaErrorDomain" 2048 error) for a mask of 0.
  static std::optional<DataDetector> create(std::uint64_t checkingTypes, Error* error = nullptr);
  std::uint64_t checkingTypes() const { return types_; }
  // Results in text order, never overlapping.
  std::vector<TextCheckingResult> matches(std::string_view str, std::optional<Range> range = std::nullopt) const;
  std::optional<TextCheckingResult> firstMatch(std::string_view str, std::optional<Range> range = std::nullopt) const;

 private:
  explicit DataDetector(std::uint64_t types) : types_(types) {}
  std::uint64_t types_;
};

// Links and phone numbers of the text (DataDetector with the given mask).
std::vector<TextCheckingResult> detectLinks(std::string_view str,
                                            std::uint64_t checkingTypes = kTextCheckingTypeLink |
                                                                          kTextCheckingTypePhoneNumber);

}  // namespace platform
