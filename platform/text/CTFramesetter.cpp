/*
 * Presents the output of text_detail::layoutText as Core Text–style objects. A framesetter keeps a
 * copy of the attributed string and lays out a range in a size, either to suggest dimensions or to
 * build a frame. A frame lays its text out once, when it is made, and stores each line with an
 * origin measured up from the frame's bottom. Lines and runs share one immutable LaidLine through
 * shared_ptr, and each run refers to it by index. Calls that read Pango glyph or layout data take
 * the shared Pango lock.
 */
#include "platform/text/CTFramesetter.h"

#include <cmath>

#include "platform/text/TextLayout.h"

namespace platform {

using text_detail::LaidLine;
using text_detail::LaidRun;

namespace {
CGFloat fromPango(double v) { return v / PANGO_SCALE; }

// Clamps a glyph range measured from the run's first glyph, where a length of 0 means to the end
// of the run. For example, with 10 glyphs, {3,0} gives {3,7}, {8,5} gives {8,2} and {12,1} gives
// {10,0}.
Range glyphSpan(const LaidRun& r, Range glyphRange) {
  std::size_t count = static_cast<std::size_t>(r.glyphEnd - r.glyphStart);
  std::size_t lo = std::min(glyphRange.location, count);
  std::size_t len = glyphRange.length == 0 ? count - lo : std::min(glyphRange.length, count - lo);
  return Range{lo, len};
}
}  // namespace

// ---- runs ---------------------------------------------------------------------------------

const LaidRun& CTRun::run() const { return line_->runs[index_]; }
Range CTRun::stringRange() const { return run().range; }
const Attributes& CTRun::attributes() const { return run().attributes; }
std::size_t CTRun::glyphCount() const { return static_cast<std::size_t>(run().glyphEnd - run().glyphStart); }
CGFloat CTRun::xOffset() const { return run().x; }
bool CTRun::isEllipsis() const { return run().ellipsis; }

// The metrics are reported even for a run without glyphs, whose width is 0. Otherwise the width is
// the sum of the selected glyph advances in Pango units, divided by PANGO_SCALE.
double CTRun::typographicBounds(Range glyphRange, CGFloat* ascent, CGFloat* descent, CGFloat* leading) const {
  const LaidRun& r = run();
  if (ascent) *ascent = r.ascent;
  if (descent) *descent = r.descent;
  if (leading) *leading = r.leading;
  if (!r.glyphItem) return 0;
  Range g = glyphSpan(r, glyphRange);
  std::lock_guard lock(text_detail::pangoLock());
  long w = 0;
  for (std::size_t i = 0; i < g.length; ++i) {
    w += r.glyphItem->glyphs->glyphs[r.glyphStart + static_cast<int>(g.location + i)].geometry.width;
  }
  return fromPango(static_cast<double>(w));
}

// The x position is the run's x plus the advances of the run's earlier glyphs plus the ink's x.
// Pango's y grows downward, so -(ink.y + ink.height) gives the bottom edge in y-up coordinates. An
// empty span or a run without glyphs gives CGRectNull.
CGRect CTRun::imageBounds(Range glyphRange) const {
  const LaidRun& r = run();
  Range g = glyphSpan(r, glyphRange);
  if (!r.glyphItem || g.length == 0) return CGRectNull();
  std::lock_guard lock(text_detail::pangoLock());
  PangoGlyphString* glyphs = r.glyphItem->glyphs;
  int start = r.glyphStart + static_cast<int>(g.location);
  long before = 0;
  for (int i = r.glyphStart; i < start; ++i) before += glyphs->glyphs[i].geometry.width;
  PangoRectangle ink;
  pango_glyph_string_extents_range(glyphs, start, start + static_cast<int>(g.length), r.glyphItem->item->analysis.font,
                                   &ink, nullptr);
  return CGRect{{r.x + fromPango(static_cast<double>(before + ink.x)), -fromPango(ink.y + ink.height)},
                {fromPango(ink.width), fromPango(ink.height)}};
}

// ---- lines --------------------------------------------------------------------------------

CTLine::CTLine(std::shared_ptr<const LaidLine> line) : line_(std::move(line)) {
  for (std::size_t i = 0; i < line_->runs.size(); ++i) runs_.emplace_back(line_, i);
}

Range CTLine::stringRange() const { return line_->range; }
bool CTLine::isTruncated() const { return line_->truncated; }
double CTLine::trailingWhitespaceWidth() const { return line_->trailingWhitespace; }

std::string CTLine::displayedText() const {
  std::lock_guard lock(text_detail::pangoLock());
  return line_->displayedText();
}

double CTLine::typographicBounds(CGFloat* ascent, CGFloat* descent, CGFloat* leading) const {
  if (ascent) *ascent = line_->ascent;
  if (descent) *descent = line_->descent;
  if (leading) *leading = line_->leading;
  return line_->width;
}

// The UTF-16 index becomes a byte offset in the paragraph, clamped to the line's bytes, so an
// index outside the line maps to one of its edges. The leading edge is used, and the secondary
// offset always equals the primary one.
CGFloat CTLine::offsetForStringIndex(std::size_t index, CGFloat* secondaryOffset) const {
  std::lock_guard lock(text_detail::pangoLock());
  const auto& p = *line_->para;
  int lineStart = line_->line->start_index, lineEnd = lineStart + line_->line->length;
  int byte = std::clamp(p.toByte(index), lineStart, lineEnd);
  int x = 0;
  pango_layout_line_index_to_x(line_->line, byte, FALSE, &x);
  CGFloat off = fromPango(x);
  if (secondaryOffset) *secondaryOffset = off;
  return off;
}

std::size_t CTLine::stringIndexForPosition(CGPoint position) const {
  std::lock_guard lock(text_detail::pangoLock());
  const auto& p = *line_->para;
  int index = 0, trailing = 0;
  // Non-finite x is treated as 0, and the clamp keeps x times PANGO_SCALE within int.
  double x = std::isfinite(position.x) ? position.x : 0;
  x = std::clamp(x, -1e6, 1e6);
  int px = static_cast<int>(std::lround(x * PANGO_SCALE));
  pango_layout_line_x_to_index(line_->line, px, &index, &trailing);
  std::size_t unit = p.toUnit(index);
  // Decide before/after from the character's own edges (Pango reports the last character
  // of a wrapped line without its trailing half).
  int lineEnd = line_->line->start_index + line_->line->length;
  if (index < lineEnd) {
    int lead = 0, trail = 0;
    pango_layout_line_index_to_x(line_->line, index, FALSE, &lead);
    pango_layout_line_index_to_x(line_->line, index, TRUE, &trail);
    // Compares the point with the character's midpoint, which also works for right-to-left text,
    // where the trailing edge lies left of the leading one. For example, with lead 0, trail 1000
    // and px 600, 1200 > 1000, so the index after the character is returned.
    bool after = trail >= lead ? 2 * px > lead + trail : 2 * px < lead + trail;
    if (after) unit = p.toUnit(static_cast<int>(g_utf8_next_char(p.utf8.data() + index) - p.utf8.data()));
  }
  // Keeps the result inside the line's own string range, even when Pango's answer is outside it.
  return std::clamp(unit, line_->range.location, line_->range.end());
}

// ---- frames -------------------------------------------------------------------------------

CTFrame::CTFrame(std::shared_ptr<const NSAttributedString> text, CGRect rect, Range range)
    : text_(std::move(text)), rect_(CGRectStandardize(rect)) {
  // Clamps the stored range to the text; for example, with 10 characters, {8, kNotFound} becomes
  // {8,2}.
  std::size_t begin = std::min(range.location, text_->length());
  range_ = Range{begin, std::min(range.length, text_->length() - begin)};
  text_detail::LayoutOptions lo;
  lo.width = rect_.size.width;
  lo.height = rect_.size.height;
  lo.range = range;
  lo.frameRules = true;
  auto r = text_detail::layoutText(*text_, lo);
  visible_ = r.visibleRange;
  for (auto& l : r.lines) {
    // Turns the top-down baseline into an origin measured up from the frame's bottom; for example
    // a height of 100 and a baseline of 12 give y = 88.
    origins_.push_back(CGPoint{l.x, rect_.size.height - l.baseline});
    lines_.push_back(std::make_shared<CTLine>(std::make_shared<const LaidLine>(std::move(l))));
  }
}

// Each line is drawn at its origin offset by the frame rectangle's origin.
void CTFrame::draw(CGContext& context) const {
  cairo_t* cr = context.cairo();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    lines_[i]->drawAt(cr, rect_.origin.x + origins_[i].x, rect_.origin.y + origins_[i].y);
  }
}

void CTLine::drawAt(cairo_t* cr, double x, double y) const {
  text_detail::drawLine(cr, *line_, x, y, true, CGColor{0, 0, 0, 1});
}

// ---- framesetter --------------------------------------------------------------------------

std::shared_ptr<CTFramesetter> CTFramesetter::create(const NSAttributedString& text) {
  // Lays out a copy, so later changes to a mutable source string do not affect this framesetter.
  return std::make_shared<CTFramesetter>(text.copy());
}

CGSize CTFramesetter::suggestFrameSizeWithConstraints(Range range, CGSize constraints, Range* fitRange) const {
  text_detail::LayoutOptions lo;
  lo.width = constraints.width;
  lo.height = constraints.height;
  // A length of 0 means from the location to the end of the text. fitRange receives the range that
  // fit inside the constraints.
  lo.range = range.length == 0 ? Range{range.location, kNotFound} : range;
  lo.frameRules = true;
  auto r = text_detail::layoutText(*text_, lo);
  if (fitRange) *fitRange = r.visibleRange;
  return CGSize{r.usedWidth, r.usedHeight};
}

std::shared_ptr<CTFrame> CTFramesetter::createFrame(Range range, CGRect rect) const {
  // Uses the same rule: a zero length extends the range to the end of the text.
  return std::make_shared<CTFrame>(text_, rect, range.length == 0 ? Range{range.location, kNotFound} : range);
}

}  // namespace platform
