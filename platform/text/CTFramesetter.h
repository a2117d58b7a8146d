#pragma once

// Frame layout of attributed strings (the platform's framesetter, frames, lines and glyph
// runs) over Pango. Geometry follows Core Text: a frame is laid out in a rectangle of a y-up
// space; line origins are relative to the rectangle's origin (the bottom-left corner), each
// the left end of the line's baseline; run and line offsets are relative to the line origin.
// In a frame, clipping and truncation modes keep each paragraph on one line (cut or
// truncated to the width), and only lines that fit the height entirely are in the frame.

#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/CGContext.h"
#include "platform/text/AttributedString.h"

namespace platform {

namespace text_detail {
struct LaidLine;
struct LaidRun;
}  // namespace text_detail

class CTRun {
 public:
  Range stringRange() const;
  const Attributes& attributes() const;
  std::size_t glyphCount() const;
  // Width over the glyph range (run-relative; length 0 = to the end), with the run font's
  // ascent, descent and leading.
  double typographicBounds(Range glyphRange, CGFloat* ascent = nullptr, CGFloat* descent = nullptr,
                           CGFloat* leading = nullptr) const;
  // Inked bounds of the glyph range, relative to the line origin, y up.
  CGRect imageBounds(Range glyphRange) const;
  // Offset of the run's first glyph from the line origin.
  CGFloat xOffset() const;
  bool isEllipsis() const;

  CTRun(std::shared_ptr<const text_detail::LaidLine> line, std::size_t index) : line_(std::move(line)), index_(index) {}

 private:
  const text_detail::LaidRun& run() const;
  std::shared_ptr<const text_detail::LaidLine> line_;
  std::size_t index_;
};

class CTLine {
 public:
  Range stringRange() const;
  // Width with ascent, descent and leading of the line.
  double typographicBounds(CGFloat* ascent = nullptr, CGFloat* descent = nullptr, CGFloat* leading = nullptr) const;
  double trailingWhitespaceWidth() const;
  // x of the caret before the character at `index`, from the line origin. Indexes past the
  // line give its end.
  CGFloat offsetForStringIndex(std::size_t index, CGFloat* secondaryOffset = nullptr) const;
  // The string index nearest to the position (x from the line origin): positions in the right
  // half of a character give the index after it.
  std::size_t stringIndexForPosition(CGPoint position) const;
  const std::vector<CTRun>& glyphRuns() const { return runs_; }
  bool isTruncated() const;
  // What the line shows (the ellipsis included).
  std::string displayedText() const;

  // Draws the line with its origin at (x, y) of a y-up cairo user space (default colour black).
  void drawAt(cairo_t* cr, double x, double y) const;

  explicit CTLine(std::shared_ptr<const text_detail::LaidLine> line);

 private:
  std::shared_ptr<const text_detail::LaidLine> line_;
  std::vector<CTRun> runs_;
};

class CTFrame {
 public:
  const std::vector<std::shared_ptr<CTLine>>& lines() const { return lines_; }
  std::vector<CGPoint> lineOrigins() const { return origins_; }
  CGRect pathRect() const { return rect_; }
  Range stringRange() const { return range_; }
  Range visibleStringRange() const { return visible_; }
  // Draws every line into the context, whose user space is taken as y-up (flip a UIKit
  // context first, as the platform's text drawing does).
  void draw(CGContext& context) const;

  CTFrame(std::shared_ptr<const NSAttributedString> text, CGRect rect, Range range);

 private:
  std::shared_ptr<const NSAttributedString> text_;
  CGRect rect_;
  Range range_;
  Range visible_;
  std::vector<std::shared_ptr<CTLine>> lines_;
  std::vector<CGPoint> origins_;
};

class CTFramesetter {
 public:
  // The string is copied (later changes to a mutable string do not reach the framesetter).
  static std::shared_ptr<CTFramesetter> create(const NSAttributedString& text);

  // The size the range needs within the constraints (a dimension <= 0 or not finite is
  // unbounded), and the part of the range that fits. A range length of 0 means to the end.
  CGSize suggestFrameSizeWithConstraints(Range range, CGSize constraints, Range* fitRange = nullptr) const;
  // Lays out the range in the rectangle.
  std::shared_ptr<CTFrame> createFrame(Range range, CGRect rect) const;

  const NSAttributedString& attributedString() const { return *text_; }

  explicit CTFramesetter(std::shared_ptr<const NSAttributedString> text) : text_(std::move(text)) {}

 private:
  std::shared_ptr<const NSAttributedString> text_;
};

}  // namespace platform
