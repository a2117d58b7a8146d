/*
 * Implements the text measurers: the Pango one hands line layout to the shared layout engine and
 * caches font metrics per font description, and FixedMetricTextMeasurer lays text out
 * arithmetically so tests do not depend on installed fonts. The current measurer sits in a slot
 * that is never destroyed, guarded by its own mutex. Replacing the measurer clears the shared
 * layout cache. The fixed measurer walks paragraphs and builds per-character widths. It then
 * breaks lines at spaces or characters, stacks lines until the height or maxLines stops it, and
 * may truncate the last kept line with "…".
 */
#include "platform/text/TextMeasurer.h"

#include <hb-ot.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <mutex>

#include "platform/text/TextLayout.h"

namespace platform {

namespace {

class PangoTextMeasurer : public TextMeasurer {
 public:
  FontMetrics metrics(const CTFont& font) override {
    std::lock_guard lock(text_detail::pangoLock());
    // Fonts of one description have the same metrics.
    const PangoFontDescription* desc = font.pangoDescription();
    // Buckets by description hash; pango_font_description_equal resolves collisions, so different
    // descriptions with one hash each keep their own entry.
    auto& known = cache_[pango_font_description_hash(desc)];
    for (const auto& [d, m] : known)
      if (pango_font_description_equal(d.get(), desc)) return m;
    FontMetrics out;
    PangoFont* pf =
        pango_font_map_load_font(text_detail::fontMap(), text_detail::sharedContext(), font.pangoDescription());
    if (pf) {
      PangoFontMetrics* m = pango_font_get_metrics(pf, pango_language_from_string("en"));
      out.ascent = static_cast<CGFloat>(pango_font_metrics_get_ascent(m)) / PANGO_SCALE;
      out.descent = static_cast<CGFloat>(pango_font_metrics_get_descent(m)) / PANGO_SCALE;
      CGFloat height = static_cast<CGFloat>(pango_font_metrics_get_height(m)) / PANGO_SCALE;
      // Pango's height can exceed ascent + descent; the excess is the leading, clamped to 0 when
      // the height is smaller.
      out.leading = std::max<CGFloat>(0, height - out.ascent - out.descent);
      pango_font_metrics_unref(m);
      // Cap and x heights from the font's OS/2 table, scaled like the ascender.
      hb_font_t* hb = pango_font_get_hb_font(pf);
      hb_position_t asc = 0, cap = 0, xh = 0;
      if (hb && hb_ot_metrics_get_position(hb, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &asc) && asc > 0) {
        // k turns font units into points, e.g. an ascender of 2000 units and a 16 pt ascent give k
        // 0.008, so a cap height of 1400 units becomes 11.2 pt.
        double k = out.ascent / asc;
        if (hb_ot_metrics_get_position(hb, HB_OT_METRICS_TAG_CAP_HEIGHT, &cap)) out.capHeight = cap * k;
        if (hb_ot_metrics_get_position(hb, HB_OT_METRICS_TAG_X_HEIGHT, &xh)) out.xHeight = xh * k;
      }
      // Used when the font has no such value or reports 0.
      if (out.capHeight <= 0) out.capHeight = out.ascent * 0.75;
      if (out.xHeight <= 0) out.xHeight = out.ascent * 0.55;
      g_object_unref(pf);
    } else {
      // No font could be loaded: the fixed measurer's proportions, e.g. 10 pt gives ascent 8,
      // descent 2, cap height 7, x-height 5; this result is cached too.
      out = {font.pointSize() * 0.8, font.pointSize() * 0.2, 0, font.pointSize() * 0.7, font.pointSize() * 0.5};
    }
    // The entry owns a copy, since desc belongs to the font.
    known.emplace_back(Description(pango_font_description_copy(desc)), out);
    return out;
  }

  static text_detail::LayoutOptions layoutOptions(CGSize size, const MeasureOptions& options) {
    text_detail::LayoutOptions lo;
    lo.width = size.width;
    lo.height = size.height;
    lo.multiline = options.multiline;
    lo.useFontLeading = options.useFontLeading;
    lo.maxLines = options.maxLines;
    return lo;
  }

  CGSize measureSize(const NSAttributedString& text, CGSize size, const MeasureOptions& options) override {
    auto r = text_detail::sharedLayoutText(text, layoutOptions(size, options));
    return CGSize{r->usedWidth, r->usedHeight};
  }

  TextBlock measure(const NSAttributedString& text, CGSize size, const MeasureOptions& options) override {
    // The layout is taken before pangoLock, which is then held only while the lines are converted.
    auto shared = text_detail::sharedLayoutText(text, layoutOptions(size, options));
    const auto& r = *shared;
    TextBlock out;
    out.size = CGSize{r.usedWidth, r.usedHeight};
    out.fitRange = r.visibleRange;
    std::lock_guard lock(text_detail::pangoLock());
    for (const auto& l : r.lines) {
      // Only the indent goes into x, not the alignment offset; width drops trailing white space
      // like usedWidth.
      out.lines.push_back(MeasuredLine{l.range, l.indentX, l.top, l.height, l.width - l.trailingWhitespace,
                                       l.displayedText(), l.truncated});
    }
    return out;
  }

 private:
  struct FreeDescription {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
  };
  using Description = std::unique_ptr<PangoFontDescription, FreeDescription>;
  std::unordered_map<guint, std::vector<std::pair<Description, FontMetrics>>> cache_;
};

// Allocated once and never freed, so the mutex stays usable during static destruction.
std::mutex& currentMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::shared_ptr<TextMeasurer>& currentSlot() {
  // Starts as the Pango measurer.
  static auto* slot = new std::shared_ptr<TextMeasurer>(TextMeasurer::pango());
  return *slot;
}

// ---- fixed metrics ------------------------------------------------------------------------

bool isSpace(char32_t c) { return c == ' ' || c == '\t'; }

struct Glyph {
  char32_t c;
  std::size_t unit;  // absolute UTF-16 index
  std::size_t units;
  CGFloat width;
  CGFloat size;
};

}  // namespace

std::shared_ptr<TextMeasurer> TextMeasurer::pango() {
  // Every call returns the same instance.
  static const auto* m = new std::shared_ptr<TextMeasurer>(std::make_shared<PangoTextMeasurer>());  // never destroyed
  return *m;
}

std::shared_ptr<TextMeasurer> TextMeasurer::current() {
  std::lock_guard lock(currentMutex());
  return currentSlot();
}

void TextMeasurer::setCurrent(std::shared_ptr<TextMeasurer> measurer) {
  std::lock_guard lock(currentMutex());
  currentSlot() = measurer ? std::move(measurer) : pango();
  // Line heights of cached layouts came from the previous measurer's metrics.
  text_detail::clearLayoutCache();
}

FontMetrics FixedMetricTextMeasurer::metrics(const CTFont& font) {
  CGFloat s = font.pointSize();
  return {0.8 * s, 0.2 * s, 0, 0.7 * s, 0.5 * s};
}

CGFloat FixedMetricTextMeasurer::advance(char32_t c, CGFloat pointSize) {
  // E.g. at 12 pt "A" is 6 wide and U+4E00 is 12.
  return c < 0x1100 ? pointSize * 0.5 : pointSize;
}

TextBlock FixedMetricTextMeasurer::measure(const NSAttributedString& text, CGSize size, const MeasureOptions& options) {
  const std::u16string& t = text.utf16();
  // A width bound applies only when wrapping; otherwise each paragraph is one line.
  bool wBound = options.multiline && std::isfinite(size.width) && size.width > 0;
  bool hBound = std::isfinite(size.height) && size.height > 0;
  TextBlock out;
  CGFloat y = 0;
  std::size_t pstart = 0;
  bool stop = false;
  // Empty text: no lines, zero size, fitRange {0, 0}.
  if (t.empty()) return out;
  do {
    std::size_t pend = pstart;
    while (pend < t.size() && t[pend] != u'\n' && t[pend] != u'\r' && t[pend] != 0x2029) ++pend;
    // next skips exactly one terminator unit; the last paragraph has none.
    std::size_t next = pend < t.size() ? pend + 1 : pend;
    ParagraphSettings ps;
    CGFloat paraSize = 12;
    // Style and base size come from the paragraph's first character, clamped to the last index;
    // the default size is 12.
    if (text.length()) {
      const Attributes& a = text.attributesAtIndex(std::min(pstart, text.length() - 1));
      if (auto p = a.get(kCTParagraphStyleAttributeName).asObject<CTParagraphStyle>()) ps = p->settings();
      paraSize = text_detail::fontOf(a)->pointSize();
    }
    std::vector<Glyph> glyphs;
    for (std::size_t i = pstart; i < pend;) {
      char32_t c = t[i];
      std::size_t n = 1;
      // A high surrogate followed by another unit is combined, e.g. D83D DE00 gives U+1F600; a
      // lone one stays a single unit.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < pend) {
        c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
        n = 2;
      }
      const Attributes& a = text.attributesAtIndex(i);
      CGFloat fs = text_detail::fontOf(a)->pointSize();
      CGFloat kern = a.get(kCTKernAttributeName).isNumber() ? a.get(kCTKernAttributeName).doubleValue() : 0;
      glyphs.push_back({c, i, n, advance(c, fs) + kern, fs});
      i += n;
    }
    // Break into lines.
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // glyph index ranges
    std::size_t g = 0;
    // do-while, so an empty paragraph still gets one empty line.
    do {
      std::size_t start = g;
      CGFloat w = 0;
      std::size_t lastBreak = 0;  // glyph index after a space
      while (g < glyphs.size()) {
        CGFloat gw = glyphs[g].width;
        // Breaks only before a non-space glyph after the first one, so spaces hang past the width.
        // E.g. width 30 at 12 pt, "abc def": "e" reaches 36 and g backs up to after the space,
        // giving "abc " then "def".
        if (wBound && g > start && w + gw > size.width && !isSpace(glyphs[g].c)) {
          if (ps.lineBreakMode != CTLineBreakMode::CharWrapping && lastBreak > start) g = lastBreak;
          break;
        }
        w += gw;
        ++g;
        if (isSpace(glyphs[g - 1].c)) lastBreak = g;
      }
      lines.push_back({start, g});
    } while (g < glyphs.size());

    CGFloat lineHeight = paraSize;
    for (std::size_t li = 0; li < lines.size(); ++li) {
      auto [a, b] = lines[li];
      CGFloat h = paraSize;
      // The tallest point size on the line, at least the paragraph's.
      for (std::size_t k = a; k < b; ++k) h = std::max(h, glyphs[k].size);
      lineHeight = h;
      bool fits =
          (!hBound || y + h <= size.height + 1e-6) && (options.maxLines == 0 || out.lines.size() < options.maxLines);
      // The first line is kept even when it does not fit.
      if (!fits && !out.lines.empty()) {
        stop = true;
        break;
      }
      MeasuredLine ml;
      // Past the last glyph the range runs to next, so the last line includes the terminator.
      std::size_t u0 = a < glyphs.size() ? glyphs[a].unit : pend;
      std::size_t u1 = b < glyphs.size() ? glyphs[b].unit : next;
      ml.range = Range{u0, u1 - u0};
      ml.top = y;
      ml.height = h;
      std::size_t contentEnd = b;
      while (contentEnd > a && isSpace(glyphs[contentEnd - 1].c)) --contentEnd;
      for (std::size_t k = a; k < contentEnd; ++k) ml.width += glyphs[k].width;
      ml.displayedText = text.attributedSubstringFromRange(Range{u0, std::min(u1, pend) - u0})->string();
      y += h;
      out.lines.push_back(ml);
      if (li + 1 < lines.size()) y += ps.lineSpacing;
      if (!fits) {
        // A kept line that did not fit ends layout; stop is set only if text is left over.
        stop = li + 1 < lines.size() || next < t.size();
        break;
      }
    }
    bool truncMode = ps.lineBreakMode == CTLineBreakMode::TruncatingHead ||
                     ps.lineBreakMode == CTLineBreakMode::TruncatingTail ||
                     ps.lineBreakMode == CTLineBreakMode::TruncatingMiddle;
    // Truncates only when the last kept line is in this paragraph and ends before its end.
    if (stop && truncMode && !out.lines.empty() && out.lines.back().range.end() < next &&
        out.lines.back().range.location >= pstart) {
      // The rest of the paragraph on the last line, cut to the width with "…" at the end
      // (head and middle modes keep the same count of characters, placed accordingly).
      MeasuredLine& last = out.lines.back();
      // The ellipsis is as wide as the line's point size.
      CGFloat ell = lineHeight;
      CGFloat limit = wBound ? size.width : 1e300;
      CGFloat w = 0;
      std::string kept;
      for (const auto& gl : glyphs) {
        if (gl.unit < last.range.location) continue;
        // E.g. limit 30 at 12 pt: three 6-wide glyphs fit (18 + 12 = 30), so width is 30.
        if (w + gl.width + ell > limit) break;
        w += gl.width;
        kept += text.attributedSubstringFromRange(Range{gl.unit, gl.units})->string();
      }
      last.displayedText = ps.lineBreakMode == CTLineBreakMode::TruncatingHead ? "\u2026" + kept : kept + "\u2026";
      last.width = w + ell;
      last.truncated = true;
      // The truncated line claims the rest of the paragraph, terminator included.
      last.range.length = next - last.range.location;
    }
    if (stop) break;
    // Paragraph spacing is added only between paragraphs.
    if (next < t.size()) y += ps.paragraphSpacing;
    pstart = next;
  } while (pstart < t.size());

  // x stays 0 here, so the width is the widest line.
  for (const auto& l : out.lines) out.size.width = std::max(out.size.width, l.x + l.width);
  if (!out.lines.empty()) out.size.height = out.lines.back().top + out.lines.back().height;
  // fitRange runs from 0 to the end of the last kept line.
  out.fitRange = Range{0, out.lines.empty() ? 0 : out.lines.back().range.end()};
  return out;
}

}  // namespace platform
