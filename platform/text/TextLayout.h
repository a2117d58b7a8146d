#pragma once

// Internal to platform/text: the one line-layout engine over Pango that string drawing,
// the Pango measurer and frames share. Paragraphs are laid out one Pango layout each; line
// heights and positions come from the fonts the text asks for (not from fallback fonts), so
// a block of one font is a whole number of that font's line heights.

#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/AttributedString.h"
#include "platform/text/PangoSupport.h"

namespace platform::text_detail {

// One Pango layout and the mapping between its UTF-8 bytes and the string's UTF-16 units.
struct Paragraph {
  GPtr<PangoLayout> layout;
  std::string utf8;
  std::size_t unitStart = 0;           // absolute UTF-16 index of utf8's first character
  std::vector<int> byteForUnit;        // size = units + 1 (both units of a pair: its first byte)
  std::size_t toUnit(int byte) const;  // absolute, the first unit of the character holding byte
  int toByte(std::size_t unit) const;  // from an absolute index, clamped
};

struct LaidRun {
  PangoGlyphItem* glyphItem = nullptr;  // owned by the line's layout
  int byteStart = 0, byteEnd = 0;       // part of the glyph item (paragraph bytes)
  Range range;                          // absolute UTF-16
  bool ellipsis = false;
  Attributes attributes;
  CGFloat x = 0;  // from the line origin
  CGFloat width = 0;
  CGFloat ascent = 0, descent = 0, leading = 0;
  int glyphStart = 0, glyphEnd = 0;  // glyph indexes inside the glyph string
};

struct LaidLine {
  std::shared_ptr<Paragraph> para;
  PangoLayoutLine* line = nullptr;  // owned by para->layout
  Range range;                      // absolute, the paragraph terminator included on its last line
  CGFloat x = 0;                    // origin x from the box's left (indent and alignment)
  CGFloat indentX = 0;              // indent part of x
  CGFloat top = 0;                  // box top of the line, from the box's top (y down)
  CGFloat baseline = 0;             // from the box's top
  CGFloat height = 0;               // line box height
  CGFloat ascent = 0, descent = 0, leading = 0;
  CGFloat width = 0;  // typographic width, trailing white space included
  CGFloat trailingWhitespace = 0;
  bool truncated = false;
  std::vector<LaidRun> runs;  // filled by layoutText (frames); shared layouts leave it empty
  std::string displayedText() const;
};

struct LayoutOptions {
  CGFloat width = 0;          // <= 0 or not finite: unbounded
  CGFloat height = 0;         // <= 0 or not finite: unbounded
  Range range{0, kNotFound};  // part of the string; kNotFound length = to the end
  bool frameRules = false;    // Core Text frame: clipping and truncation keep each paragraph on
                              // one line; only lines that fit entirely are kept (possibly none)
  bool multiline = true;      // false: no wrapping at all
  bool useFontLeading = true;
  std::size_t maxLines = 0;  // 0: no limit
};

struct LayoutResult {
  std::vector<LaidLine> lines;
  CGFloat usedWidth = 0;   // widest line without trailing white space, indents included
  CGFloat usedHeight = 0;  // bottom of the last line
  Range visibleRange;
};

// Lays the text out with the glyph runs of every line described.
LayoutResult layoutText(const NSAttributedString& text, const LayoutOptions& options);
// The same without the glyph runs (what measuring and drawing need), shared instead of copied
// (plain text comes from the cache of recent layouts).
std::shared_ptr<const LayoutResult> sharedLayoutText(const NSAttributedString& text, const LayoutOptions& options);
// Forgets the recent layouts of plain text (when the metrics they were made with change).
void clearLayoutCache();

// Draws the line with its origin (left end of the baseline) at (x, y) of the cairo user
// space. yUp: the space's y grows upwards (glyphs are flipped to stand upright).
void drawLine(cairo_t* cr, const LaidLine& line, double x, double y, bool yUp, const CGColor& defaultColor);

// The font of attributes (or the default font).
std::shared_ptr<CTFont> fontOf(const Attributes& a);

}  // namespace platform::text_detail
