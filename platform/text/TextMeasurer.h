#pragma once

// Text measurement, injectable. Every size that string drawing and font metrics report
// comes from the current measurer: the real one lays text out with Pango; tests of screen
// layout can install FixedMetricTextMeasurer so their arithmetic does not depend on the
// machine's fonts. Drawing always uses Pango.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Strings.h"
#include "platform/graphics/Geometry.h"
#include "platform/text/AttributedString.h"
#include "platform/text/CTFont.h"

namespace platform {

struct MeasuredLine {
  Range range;                // characters of the line (UTF-16), its newline included
  CGFloat x = 0;              // left edge from the box's left (indents; not alignment)
  CGFloat top = 0;            // from the box's top
  CGFloat height = 0;         // the line's height (spacing between lines excluded)
  CGFloat width = 0;          // typographic width without trailing white space
  std::string displayedText;  // what is drawn: truncated lines end (or start) with "…"
  bool truncated = false;
};

struct TextBlock {
  CGSize size;  // exact (not rounded) width and height of the lines that fit
  std::vector<MeasuredLine> lines;
  Range fitRange;  // characters that fit
};

struct MeasureOptions {
  // Wrap into the width (false: every paragraph on one line, as drawAtPoint does).
  bool multiline = true;
  // Include the fonts' leading in line heights.
  bool useFontLeading = true;
  // At most this many lines (0: no limit); like the height, the last kept line is truncated
  // in truncation modes.
  std::size_t maxLines = 0;
};

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  virtual FontMetrics metrics(const CTFont& font) = 0;
  // Lays the text out in `size` with the platform's string-drawing rules: each paragraph
  // wraps by its paragraph style's line-break mode (clipping and truncation wrap at words);
  // only lines that fit the height are kept, but always at least one; with a truncation mode
  // the last kept line is truncated when text is left over. A width or height <= 0 or not
  // finite is unbounded.
  virtual TextBlock measure(const NSAttributedString& text, CGSize size, const MeasureOptions& options) = 0;
  // measure(...).size, without describing the lines.
  virtual CGSize measureSize(const NSAttributedString& text, CGSize size, const MeasureOptions& options) {
    return measure(text, size, options).size;
  }

  // The measurer in use (Pango unless a test installed another).
  static std::shared_ptr<TextMeasurer> current();
  // nullptr restores the Pango measurer.
  static void setCurrent(std::shared_ptr<TextMeasurer> measurer);
  static std::shared_ptr<TextMeasurer> pango();
};

// Fixed metrics for layout tests: ascent 0.8, descent 0.2, leading 0 (line height = point
// size), cap height 0.7, x-height 0.5 of the point size; characters below U+1100 are half
// the point size wide, all others (CJK, emoji) the full point size; kern is added per
// character; "…" is one point size wide. Words wrap at spaces, long words by character.
class FixedMetricTextMeasurer : public TextMeasurer {
 public:
  FontMetrics metrics(const CTFont& font) override;
  TextBlock measure(const NSAttributedString& text, CGSize size, const MeasureOptions& options) override;
  static CGFloat advance(char32_t c, CGFloat pointSize);
};

// Installs a measurer for the lifetime of the guard (tests).
class ScopedTextMeasurer {
 public:
  explicit ScopedTextMeasurer(std::shared_ptr<TextMeasurer> m) : previous_(TextMeasurer::current()) {
    TextMeasurer::setCurrent(std::move(m));
  }
  ~ScopedTextMeasurer() { TextMeasurer::setCurrent(previous_); }
  ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
  ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

 private:
  std::shared_ptr<TextMeasurer> previous_;
};

}  // namespace platform
