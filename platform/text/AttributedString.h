#pragma once

// Attributed strings: text (kept as UTF-16, the platform's unit for lengths and ranges) with
// runs of attribute dictionaries. Adjacent runs with equal attributes are always merged, so
// an effective range is also the longest one.
//
// Attribute values are platform::Values: fonts are CTFont objects, colours CGColorObject,
// paragraph styles CTParagraphStyle, underline style and kern numbers, links any value (a URL
// object or text).

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Strings.h"
#include "platform/foundation/Value.h"
#include "platform/graphics/CGContext.h"
#include "platform/text/CTFont.h"

namespace platform {

// Attribute keys (the platform's key strings).
inline const std::string kCTFontAttributeName = "NSFont";
inline const std::string kCTForegroundColorAttributeName = "CTForegroundColor";
inline const std::string kCTUnderlineStyleAttributeName = "NSUnderline";
inline const std::string kCTParagraphStyleAttributeName = "NSParagraphStyle";
inline const std::string kCTKernAttributeName = "NSKern";
inline const std::string kTXLinkAttributeName = "NSLinkAttributeName";

// Underline styles (low byte) and patterns.
enum : std::int32_t {
  kCTUnderlineStyleNone = 0,
  kCTUnderlineStyleSingle = 1,
  kCTUnderlineStyleThick = 2,
  kCTUnderlineStyleDouble = 9,
};

// A colour as an attribute value.
class CGColorObject : public Object {
 public:
  explicit CGColorObject(const CGColor& c) : color(c) {}
  static std::shared_ptr<CGColorObject> create(const CGColor& c) { return std::make_shared<CGColorObject>(c); }
  CGColor color;
  std::string className() const override { return "CGColor"; }
  std::string description() const override;
  bool isEqual(const Object& other) const override;
};
// The colour in a value (a CGColorObject), if any.
const CGColor* colorFromValue(const Value& v);

// Core Text alignment and line-break modes.
enum class CTTextAlignment : std::uint8_t { Left = 0, Right = 1, Center = 2, Justified = 3, Natural = 4 };
enum class CTLineBreakMode : std::uint8_t {
  WordWrapping = 0,
  CharWrapping = 1,
  Clipping = 2,
  TruncatingHead = 3,
  TruncatingTail = 4,
  TruncatingMiddle = 5,
};
// UIKit's alignment numbering (left 0, centre 1, right 2).
enum class NSTextAlignment : int { Left = 0, Center = 1, Right = 2, Justified = 3, Natural = 4 };
using NSLineBreakMode = CTLineBreakMode;
CTTextAlignment CTTextAlignmentFromNSTextAlignment(NSTextAlignment a);
NSTextAlignment NSTextAlignmentFromCTTextAlignment(CTTextAlignment a);

// Paragraph-style specifiers with their Core Text numbers.
enum class CTParagraphStyleSpecifier : int {
  Alignment = 0,                // CTTextAlignment, 1 byte
  FirstLineHeadIndent = 1,      // double
  HeadIndent = 2,               // double
  TailIndent = 3,               // double
  TabStops = 4,                 // not supported
  DefaultTabInterval = 5,       // not supported
  LineBreakMode = 6,            // CTLineBreakMode, 1 byte
  LineHeightMultiple = 7,       // double
  MaximumLineHeight = 8,        // double
  MinimumLineHeight = 9,        // double
  LineSpacing = 10,             // double
  ParagraphSpacing = 11,        // double
  ParagraphSpacingBefore = 12,  // double
  BaseWritingDirection = 13,    // int8_t: -1 natural, 0 left-to-right, 1 right-to-left
};

struct CTParagraphStyleSetting {
  CTParagraphStyleSpecifier spec;
  std::size_t valueSize;
  const void* value;
};

// The twelve settings, with Core Text's defaults.
struct ParagraphSettings {
  CTTextAlignment alignment = CTTextAlignment::Natural;
  CTLineBreakMode lineBreakMode = CTLineBreakMode::WordWrapping;
  double firstLineHeadIndent = 0;
  double headIndent = 0;
  double tailIndent = 0;          // > 0: line width from the leading margin; <= 0: from the trailing margin
  double lineHeightMultiple = 0;  // 0: none
  double maximumLineHeight = 0;   // 0: no maximum
  double minimumLineHeight = 0;
  double lineSpacing = 0;
  double paragraphSpacing = 0;
  double paragraphSpacingBefore = 0;
  std::int8_t baseWritingDirection = -1;
  friend bool operator==(const ParagraphSettings&, const ParagraphSettings&) = default;
};

class CTParagraphStyle : public Object {
 public:
  explicit CTParagraphStyle(const ParagraphSettings& s) : settings_(s) {}
  // Settings with a wrong value size or an unsupported specifier are ignored; later settings
  // of the same specifier win.
  static std::shared_ptr<CTParagraphStyle> create(const CTParagraphStyleSetting* settings, std::size_t count);
  static std::shared_ptr<CTParagraphStyle> create(const ParagraphSettings& s) {
    return std::make_shared<CTParagraphStyle>(s);
  }
  // Copies the value into `out` when the specifier is supported and the size matches.
  bool getValueForSpecifier(CTParagraphStyleSpecifier spec, std::size_t valueSize, void* out) const;
  const ParagraphSettings& settings() const { return settings_; }

  std::string className() const override { return "CTParagraphStyle"; }
  std::string description() const override;
  bool isEqual(const Object& other) const override;

 private:
  ParagraphSettings settings_;
};

using Attributes = Dictionary;

// Raised for a range or index outside the string (the platform's NSRangeException).
class NSRangeException : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class NSMutableAttributedString;

class NSAttributedString : public Object {
 public:
  NSAttributedString() = default;
  explicit NSAttributedString(std::string_view utf8, const Attributes& attributes = {});
  explicit NSAttributedString(std::u16string text, const Attributes& attributes = {});
  static std::shared_ptr<NSAttributedString> create(std::string_view utf8, const Attributes& attributes = {}) {
    return std::make_shared<NSAttributedString>(utf8, attributes);
  }

  std::string string() const;
  const std::u16string& utf16() const { return text_; }
  std::size_t length() const { return text_.size(); }

  // Attributes at an index (< length) and the range over which they are the same.
  const Attributes& attributesAtIndex(std::size_t index, Range* effectiveRange = nullptr) const;
  Value attributeAtIndex(const std::string& key, std::size_t index, Range* effectiveRange = nullptr) const;
  // The same, with the longest range limited to `rangeLimit` (which must contain the index).
  const Attributes& attributesAtIndexLongest(std::size_t index, Range* longestRange, Range rangeLimit) const;
  Value attributeAtIndexLongest(const std::string& key, std::size_t index, Range* longestRange, Range rangeLimit) const;

  enum EnumerationOptions : unsigned { Reverse = 1u << 1, LongestEffectiveRangeNotRequired = 1u << 20 };
  // Runs of equal attributes (or of an equal value of one key) inside the range, in order.
  void enumerateAttributesInRange(Range range, unsigned options,
                                  const std::function<void(const Attributes&, Range, bool& stop)>& block) const;
  void enumerateAttribute(const std::string& key, Range range, unsigned options,
                          const std::function<void(const Value&, Range, bool& stop)>& block) const;

  std::shared_ptr<NSAttributedString> attributedSubstringFromRange(Range range) const;
  std::shared_ptr<NSAttributedString> copy() const;
  std::shared_ptr<NSMutableAttributedString> mutableCopy() const;
  bool isEqualToAttributedString(const NSAttributedString& other) const;

  std::string className() const override { return "NSAttributedString"; }
  std::string description() const override;
  bool isEqual(const Object& other) const override;

  // Internal run list (runs are never empty; adjacent runs differ).
  struct Run {
    std::size_t length;
    Attributes attributes;
  };
  const std::vector<Run>& runs() const { return runs_; }

 protected:
  void checkRange(Range r, const char* what) const;
  std::size_t runIndexAt(std::size_t index, std::size_t* runStart) const;
  void coalesce();

  std::u16string text_;
  std::vector<Run> runs_;
};

class NSMutableAttributedString : public NSAttributedString {
 public:
  using NSAttributedString::NSAttributedString;
  static std::shared_ptr<NSMutableAttributedString> create(std::string_view utf8, const Attributes& attributes = {}) {
    return std::make_shared<NSMutableAttributedString>(utf8, attributes);
  }

  // New characters take the attributes of the first replaced character, or of the
  // character before the range when nothing is replaced (none at the very start).
  void replaceCharactersInRange(Range range, std::string_view utf8);
  void replaceCharactersInRange(Range range, const NSAttributedString& replacement);
  void insertAttributedString(const NSAttributedString& s, std::size_t index);
  void appendAttributedString(const NSAttributedString& s);
  void deleteCharactersInRange(Range range);
  void setAttributedString(const NSAttributedString& s);

  void setAttributes(const Attributes& attributes, Range range);
  void addAttribute(const std::string& key, const Value& value, Range range);
  void addAttributes(const Attributes& attributes, Range range);
  void removeAttribute(const std::string& key, Range range);

  // Brackets a group of changes; nesting is counted.
  void beginEditing() { ++editing_; }
  void endEditing() {
    if (editing_ > 0) --editing_;
  }
  bool isEditing() const { return editing_ > 0; }

  std::string className() const override { return "NSMutableAttributedString"; }

 private:
  // Splits runs so that `at` starts a run; returns that run's index.
  std::size_t splitAt(std::size_t at);
  void modify(Range range, const std::function<void(Attributes&)>& change);
  int editing_ = 0;
};

}  // namespace platform
