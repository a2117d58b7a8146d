/*
 * Keeps colours and paragraph styles as comparable objects, and an attributed string as UTF-16
 * text plus a list of runs, each a length and an attribute dictionary, whose lengths add up to the
 * text length (no runs for empty text). Queries find a run by walking and summing run lengths from
 * the start. Mutations first check the range with checkRange, which throws NSRangeException before
 * anything changes. They then split runs at both ends of the range with splitAt, edit or replace
 * the runs between, and finish with coalesce, which drops empty runs and merges neighbours with
 * equal attributes.
 */
#include "platform/text/AttributedString.h"

#include <cstdio>
#include <cstring>

namespace platform {

// ---- colours and paragraph styles -------------------------------------------------------

std::string CGColorObject::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<CGColor %g %g %g %g>", color.red, color.green, color.blue, color.alpha);
  return buf;
}

// A colour equals only another CGColorObject with an equal colour; any other object type gives
// false.
bool CGColorObject::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const CGColorObject*>(&other);
  return o && o->color == color;
}

const CGColor* colorFromValue(const Value& v) {
  auto obj = v.asObject();
  auto* c = dynamic_cast<const CGColorObject*>(obj.get());
  return c ? &c->color : nullptr;
}

// Only the four named alignments map across; every other value, including Natural, becomes
// Natural.
CTTextAlignment CTTextAlignmentFromNSTextAlignment(NSTextAlignment a) {
  switch (a) {
    case NSTextAlignment::Left: return CTTextAlignment::Left;
    case NSTextAlignment::Center: return CTTextAlignment::Center;
    case NSTextAlignment::Right: return CTTextAlignment::Right;
    case NSTextAlignment::Justified: return CTTextAlignment::Justified;
    default: return CTTextAlignment::Natural;
  }
}

NSTextAlignment NSTextAlignmentFromCTTextAlignment(CTTextAlignment a) {
  switch (a) {
    case CTTextAlignment::Left: return NSTextAlignment::Left;
    case CTTextAlignment::Center: return NSTextAlignment::Center;
    case CTTextAlignment::Right: return NSTextAlignment::Right;
    case CTTextAlignment::Justified: return NSTextAlignment::Justified;
    default: return NSTextAlignment::Natural;
  }
}

namespace {

// Copies a setting only when its declared size matches T exactly and it has a value; otherwise out
// is left as it was, so a mis-sized setting keeps the default.
template <typename T>
bool readSetting(const CTParagraphStyleSetting& s, T& out) {
  if (s.valueSize != sizeof(T) || !s.value) return false;
  std::memcpy(&out, s.value, sizeof(T));
  return true;
}

// The same size rule in reverse: a query with a buffer of the wrong size, or no buffer, writes
// nothing and fails.
template <typename T>
bool writeValue(const T& v, std::size_t size, void* out) {
  if (size != sizeof(T) || !out) return false;
  std::memcpy(out, &v, sizeof(T));
  return true;
}

}  // namespace

// Settings are applied in array order, so a specifier given twice keeps its last valid value;
// unknown specifiers and rejected values leave the defaults. A null array gives an all-default
// style.
std::shared_ptr<CTParagraphStyle> CTParagraphStyle::create(const CTParagraphStyleSetting* settings, std::size_t count) {
  ParagraphSettings p;
  for (std::size_t i = 0; settings && i < count; ++i) {
    const auto& s = settings[i];
    switch (s.spec) {
      case CTParagraphStyleSpecifier::Alignment: {
        std::uint8_t v;
        // Alignment and line break mode are read as one byte, and values above the enum's range
        // are dropped rather than cast.
        if (readSetting(s, v) && v <= 4) p.alignment = static_cast<CTTextAlignment>(v);
        break;
      }
      case CTParagraphStyleSpecifier::LineBreakMode: {
        std::uint8_t v;
        if (readSetting(s, v) && v <= 5) p.lineBreakMode = static_cast<CTLineBreakMode>(v);
        break;
      }
      // The readSetting result is ignored here: a failed read leaves the field at its default.
      case CTParagraphStyleSpecifier::BaseWritingDirection: readSetting(s, p.baseWritingDirection); break;
      case CTParagraphStyleSpecifier::FirstLineHeadIndent: readSetting(s, p.firstLineHeadIndent); break;
      case CTParagraphStyleSpecifier::HeadIndent: readSetting(s, p.headIndent); break;
      case CTParagraphStyleSpecifier::TailIndent: readSetting(s, p.tailIndent); break;
      case CTParagraphStyleSpecifier::LineHeightMultiple: readSetting(s, p.lineHeightMultiple); break;
      case CTParagraphStyleSpecifier::MaximumLineHeight: readSetting(s, p.maximumLineHeight); break;
      case CTParagraphStyleSpecifier::MinimumLineHeight: readSetting(s, p.minimumLineHeight); break;
      case CTParagraphStyleSpecifier::LineSpacing: readSetting(s, p.lineSpacing); break;
      case CTParagraphStyleSpecifier::ParagraphSpacing: readSetting(s, p.paragraphSpacing); break;
      case CTParagraphStyleSpecifier::ParagraphSpacingBefore: readSetting(s, p.paragraphSpacingBefore); break;
      default: break;
    }
  }
  return std::make_shared<CTParagraphStyle>(p);
}

// Alignment and line break mode are stored as enums but handed out as one byte each, so the caller
// must pass size 1 for them.
bool CTParagraphStyle::getValueForSpecifier(CTParagraphStyleSpecifier spec, std::size_t size, void* out) const {
  const auto& p = settings_;
  switch (spec) {
    case CTParagraphStyleSpecifier::Alignment: return writeValue(static_cast<std::uint8_t>(p.alignment), size, out);
    case CTParagraphStyleSpecifier::LineBreakMode:
      return writeValue(static_cast<std::uint8_t>(p.lineBreakMode), size, out);
    case CTParagraphStyleSpecifier::BaseWritingDirection: return writeValue(p.baseWritingDirection, size, out);
    case CTParagraphStyleSpecifier::FirstLineHeadIndent: return writeValue(p.firstLineHeadIndent, size, out);
    case CTParagraphStyleSpecifier::HeadIndent: return writeValue(p.headIndent, size, out);
    case CTParagraphStyleSpecifier::TailIndent: return writeValue(p.tailIndent, size, out);
    case CTParagraphStyleSpecifier::LineHeightMultiple: return writeValue(p.lineHeightMultiple, size, out);
    case CTParagraphStyleSpecifier::MaximumLineHeight: return writeValue(p.maximumLineHeight, size, out);
    case CTParagraphStyleSpecifier::MinimumLineHeight: return writeValue(p.minimumLineHeight, size, out);
    case CTParagraphStyleSpecifier::LineSpacing: return writeValue(p.lineSpacing, size, out);
    case CTParagraphStyleSpecifier::ParagraphSpacing: return writeValue(p.paragraphSpacing, size, out);
    case CTParagraphStyleSpecifier::ParagraphSpacingBefore: return writeValue(p.paragraphSpacingBefore, size, out);
    default: return false;
  }
}

std::string CTParagraphStyle::description() const {
  char buf[256];
  const auto& p = settings_;
  // Only some of the settings are printed; snprintf cuts the text at 255 characters.
  std::snprintf(buf, sizeof buf,
                "<CTParagraphStyle alignment=%d lineBreakMode=%d lineSpacing=%g paragraphSpacing=%g "
                "headIndent=%g firstLineHeadIndent=%g tailIndent=%g>",
                static_cast<int>(p.alignment), static_cast<int>(p.lineBreakMode), p.lineSpacing, p.paragraphSpacing,
                p.headIndent, p.firstLineHeadIndent, p.tailIndent);
  return buf;
}

bool CTParagraphStyle::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const CTParagraphStyle*>(&other);
  return o && o->settings_ == settings_;
}

// ---- NSAttributedString -----------------------------------------------------------------

NSAttributedString::NSAttributedString(std::string_view utf8, const Attributes& attributes)
    : NSAttributedString(toUTF16(utf8), attributes) {}

// An empty string gets no run at all, which keeps every run non-empty.
NSAttributedString::NSAttributedString(std::u16string text, const Attributes& attributes) : text_(std::move(text)) {
  if (!text_.empty()) runs_.push_back({text_.size(), attributes});
}

std::string NSAttributedString::string() const { return fromUTF16(text_); }

void NSAttributedString::checkRange(Range r, const char* what) const {
  // Written as length > size - location so a huge length cannot overflow location + length: on a
  // 5-unit string, {3, SIZE_MAX} fails because SIZE_MAX > 2. A zero-length range at the very end,
  // such as {5, 0}, passes.
  if (r.location > text_.size() || r.length > text_.size() - r.location) {
    throw NSRangeException(std::string(what) + ": range {" + std::to_string(r.location) + ", " +
                           std::to_string(r.length) + "} out of bounds; string length " + std::to_string(text_.size()));
  }
}

// Linear search: with runs of lengths 3 and 2, index 4 skips the first run (start becomes 3) and
// returns run 1 with runStart 3. An index at or past the text length matches no run and throws, so
// every index throws on an empty string.
std::size_t NSAttributedString::runIndexAt(std::size_t index, std::size_t* runStart) const {
  std::size_t start = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (index < start + runs_[i].length) {
      if (runStart) *runStart = start;
      return i;
    }
    start += runs_[i].length;
  }
  throw NSRangeException("index " + std::to_string(index) + " out of bounds; string length " +
                         std::to_string(text_.size()));
}

const Attributes& NSAttributedString::attributesAtIndex(std::size_t index, Range* effectiveRange) const {
  std::size_t start = 0;
  std::size_t i = runIndexAt(index, &start);
  if (effectiveRange) *effectiveRange = Range{start, runs_[i].length};
  return runs_[i].attributes;
}

// The effective range grows past the found run over neighbours whose value for this key compares
// equal, and stops at the first one that differs.
Value NSAttributedString::attributeAtIndex(const std::string& key, std::size_t index, Range* effectiveRange) const {
  std::size_t start = 0;
  std::size_t i = runIndexAt(index, &start);
  Value v = runs_[i].attributes.get(key);
  if (effectiveRange) {
    // The value may stay the same over neighbouring runs whose other attributes differ.
    std::size_t lo = start, hi = start + runs_[i].length;
    // Counts j down from i - 1 to 0; the post-decrement stops the loop before unsigned j wraps
    // below zero.
    for (std::size_t j = i; j-- > 0;) {
      if (runs_[j].attributes.get(key) != v) break;
      lo -= runs_[j].length;
    }
    for (std::size_t j = i + 1; j < runs_.size(); ++j) {
      if (runs_[j].attributes.get(key) != v) break;
      hi += runs_[j].length;
    }
    *effectiveRange = Range{lo, hi - lo};
  }
  return v;
}

namespace {
// Intersection of two ranges. For r {2, 3} and limit {4, 5}, lo is 4 and hi is 5, giving {4, 1}.
// Disjoint ranges give a zero-length range at lo, which can lie past the limit's end.
Range clampTo(Range r, Range limit) {
  std::size_t lo = std::max(r.location, limit.location);
  std::size_t hi = std::min(r.end(), limit.end());
  return hi > lo ? Range{lo, hi - lo} : Range{lo, 0};
}
}  // namespace

// Only rangeLimit is checked. The index is looked up in the whole string, and only the reported
// range is clamped to the limit.
const Attributes& NSAttributedString::attributesAtIndexLongest(std::size_t index, Range* longestRange,
                                                               Range rangeLimit) const {
  checkRange(rangeLimit, "attributesAtIndex:longestEffectiveRange:inRange:");
  Range r;
  const Attributes& a = attributesAtIndex(index, &r);
  if (longestRange) *longestRange = clampTo(r, rangeLimit);
  return a;
}

Value NSAttributedString::attributeAtIndexLongest(const std::string& key, std::size_t index, Range* longestRange,
                                                  Range rangeLimit) const {
  checkRange(rangeLimit, "attribute:atIndex:longestEffectiveRange:inRange:");
  Range r;
  Value v = attributeAtIndex(key, index, &r);
  if (longestRange) *longestRange = clampTo(r, rangeLimit);
  return v;
}

void NSAttributedString::enumerateAttributesInRange(
    Range range, unsigned options, const std::function<void(const Attributes&, Range, bool&)>& block) const {
  // A zero-length range is valid but reaches no run, so the block is never called.
  checkRange(range, "enumerateAttributesInRange");
  if (range.length == 0) return;
  // The pieces are gathered before any block runs, so edits the block makes cannot change which
  // ranges it is handed.
  std::vector<std::pair<Range, const Attributes*>> parts;
  std::size_t start = 0;
  for (const auto& run : runs_) {
    Range r = clampTo(Range{start, run.length}, range);
    if (r.length) parts.push_back({r, &run.attributes});
    start += run.length;
  }
  // Reverse only flips the order of delivery; the ranges themselves are the same.
  if (options & Reverse) std::reverse(parts.begin(), parts.end());
  bool stop = false;
  for (auto& [r, a] : parts) {
    Attributes copy = *a;  // the block may change the string
    block(copy, r, stop);
    if (stop) break;
  }
}

// Unlike enumerateAttributesInRange, consecutive runs with an equal value for this key are merged
// into one range, even when their other attributes differ.
void NSAttributedString::enumerateAttribute(const std::string& key, Range range, unsigned options,
                                            const std::function<void(const Value&, Range, bool&)>& block) const {
  checkRange(range, "enumerateAttribute");
  if (range.length == 0) return;
  std::vector<std::pair<Range, Value>> parts;
  std::size_t start = 0;
  for (const auto& run : runs_) {
    Range r = clampTo(Range{start, run.length}, range);
    start += run.length;
    if (!r.length) continue;
    const Value& v = run.attributes.get(key);
    if (!parts.empty() && parts.back().second == v && parts.back().first.end() == r.location) {
      parts.back().first.length += r.length;
    } else {
      parts.push_back({r, v});
    }
  }
  if (options & Reverse) std::reverse(parts.begin(), parts.end());
  bool stop = false;
  for (auto& [r, v] : parts) {
    block(v, r, stop);
    if (stop) break;
  }
}

// Each run is clipped to the range, so the new runs' lengths add up to the new text length, and
// runs outside the range are dropped.
std::shared_ptr<NSAttributedString> NSAttributedString::attributedSubstringFromRange(Range range) const {
  checkRange(range, "attributedSubstringFromRange");
  auto out = std::make_shared<NSAttributedString>();
  out->text_ = text_.substr(range.location, range.length);
  std::size_t start = 0;
  for (const auto& run : runs_) {
    Range r = clampTo(Range{start, run.length}, range);
    if (r.length) out->runs_.push_back({r.length, run.attributes});
    start += run.length;
  }
  return out;
}

std::shared_ptr<NSAttributedString> NSAttributedString::copy() const {
  auto out = std::make_shared<NSAttributedString>();
  out->text_ = text_;
  out->runs_ = runs_;
  return out;
}

std::shared_ptr<NSMutableAttributedString> NSAttributedString::mutableCopy() const {
  auto out = std::make_shared<NSMutableAttributedString>();
  // Assigning through the base class copies the text and runs into the new mutable string.
  static_cast<NSAttributedString&>(*out) = *this;
  return out;
}

// Compares run by run, so equal text with equal attributes split at different run boundaries
// counts as unequal. Dictionaries are compared by size, then key lookup, so key order does not
// matter.
bool NSAttributedString::isEqualToAttributedString(const NSAttributedString& other) const {
  if (text_ != other.text_ || runs_.size() != other.runs_.size()) return false;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].length != other.runs_[i].length) return false;
    const auto& a = runs_[i].attributes;
    const auto& b = other.runs_[i].attributes;
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      const Value* w = b.find(k);
      if (!w || !(*w == v)) return false;
    }
  }
  return true;
}

bool NSAttributedString::isEqual(const Object& other) const {
  auto* o = dynamic_cast<const NSAttributedString*>(&other);
  return o && isEqualToAttributedString(*o);
}

std::string NSAttributedString::description() const {
  std::string out;
  std::size_t start = 0;
  for (const auto& run : runs_) {
    // Prints each run's text followed by its attributes in braces, in run order.
    out += fromUTF16(std::u16string_view(text_).substr(start, run.length));
    out += "{";
    for (const auto& [k, v] : run.attributes) out += k + " = " + v.description() + "; ";
    out += "}";
    start += run.length;
  }
  return out;
}

namespace {
bool sameAttributes(const Attributes& a, const Attributes& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const Value* w = b.find(k);
    if (!w || !(*w == v)) return false;
  }
  return true;
}
}  // namespace

// Drops zero-length runs and merges each run into the one before it when the attributes match. For
// example, {2, A}, {0, B}, {3, A} becomes {5, A}.
void NSAttributedString::coalesce() {
  std::vector<Run> out;
  out.reserve(runs_.size());
  for (auto& run : runs_) {
    if (run.length == 0) continue;
    if (!out.empty() && sameAttributes(out.back().attributes, run.attributes)) {
      out.back().length += run.length;
    } else {
      out.push_back(std::move(run));
    }
  }
  runs_ = std::move(out);
}

// ---- NSMutableAttributedString -----------------------------------------------------------

std::size_t NSMutableAttributedString::splitAt(std::size_t at) {
  // Returns the index of the first run starting at at, splitting the run that contains it. With
  // runs {3, A}, {4, B} and at 5, run 1 is cut into {2, B} and a new {2, B} tail, and 2 is
  // returned. An at equal to the text length returns runs_.size().
  std::size_t start = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (at == start) return i;
    if (at < start + runs_[i].length) {
      Run tail{start + runs_[i].length - at, runs_[i].attributes};
      runs_[i].length = at - start;
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
      return i + 1;
    }
    start += runs_[i].length;
  }
  return runs_.size();
}

// Splitting at the start first matters: the second split inserts only at or after index first, so
// first stays valid. Splitting at the end first could shift the end index.
void NSMutableAttributedString::modify(Range range, const std::function<void(Attributes&)>& change) {
  if (range.length == 0) return;
  std::size_t first = splitAt(range.location);
  std::size_t last = splitAt(range.end());
  for (std::size_t i = first; i < last; ++i) change(runs_[i].attributes);
  coalesce();
}

void NSMutableAttributedString::setAttributes(const Attributes& attributes, Range range) {
  checkRange(range, "setAttributes:range:");
  // Replaces the whole dictionary of each run in the range, unlike addAttributes, which merges
  // keys in.
  modify(range, [&](Attributes& a) { a = attributes; });
}

void NSMutableAttributedString::addAttribute(const std::string& key, const Value& value, Range range) {
  checkRange(range, "addAttribute:value:range:");
  modify(range, [&](Attributes& a) { a.set(key, value); });
}

void NSMutableAttributedString::addAttributes(const Attributes& attributes, Range range) {
  checkRange(range, "addAttributes:range:");
  modify(range, [&](Attributes& a) {
    for (const auto& [k, v] : attributes) a.set(k, v);
  });
}

void NSMutableAttributedString::removeAttribute(const std::string& key, Range range) {
  checkRange(range, "removeAttribute:range:");
  modify(range, [&](Attributes& a) { a.remove(key); });
}

void NSMutableAttributedString::replaceCharactersInRange(Range range, std::string_view utf8) {
  checkRange(range, "replaceCharactersInRange:withString:");
  // Plain text takes the attributes of the first replaced character, or of the character before an
  // insertion point, or of the first run when inserting at 0. It gets an empty dictionary only
  // when the string is empty.
  Attributes attrs;
  if (range.length > 0) {
    attrs = attributesAtIndex(range.location);
  } else if (range.location > 0) {
    attrs = attributesAtIndex(range.location - 1);
  } else if (!runs_.empty()) {
    attrs = runs_.front().attributes;
  }
  // Empty utf8 makes a replacement with no runs, which amounts to deleting the range.
  replaceCharactersInRange(range, NSAttributedString(utf8, attrs));
}

void NSMutableAttributedString::replaceCharactersInRange(Range range, const NSAttributedString& replacement) {
  checkRange(range, "replaceCharactersInRange:withAttributedString:");
  // Copy first: the replacement may be this string.
  std::u16string newText = replacement.utf16();
  std::vector<Run> newRuns = replacement.runs();
  // Same split order as modify. The runs between first and last cover exactly the replaced range.
  std::size_t first = splitAt(range.location);
  std::size_t last = splitAt(range.end());
  // Swapping in the replacement's runs keeps the lengths summing to the text length, since the
  // replacement's runs add up to its own text.
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first), runs_.begin() + static_cast<std::ptrdiff_t>(last));
  runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(first), newRuns.begin(), newRuns.end());
  text_.replace(range.location, range.length, newText);
  // Merges the inserted runs with equal-attribute neighbours on either side.
  coalesce();
}

void NSMutableAttributedString::insertAttributedString(const NSAttributedString& s, std::size_t index) {
  // An insertion is a zero-length replacement, so index may equal the length but not exceed it.
  replaceCharactersInRange(Range{index, 0}, s);
}

void NSMutableAttributedString::appendAttributedString(const NSAttributedString& s) {
  replaceCharactersInRange(Range{text_.size(), 0}, s);
}

void NSMutableAttributedString::deleteCharactersInRange(Range range) {
  // A default-constructed string has no text and no runs, so the range's runs are removed without
  // anything inserted.
  replaceCharactersInRange(range, NSAttributedString());
}

void NSMutableAttributedString::setAttributedString(const NSAttributedString& s) {
  // Replaces the whole text and all runs with those of s.
  replaceCharactersInRange(Range{0, text_.size()}, s);
}

}  // namespace platform
