/*
 * Lays out attributed strings with Pango, one PangoLayout per paragraph. layoutUncached splits the
 * range at paragraph ends and converts each paragraph to UTF-8 with a UTF-16-to-byte map. It
 * builds a layout carrying Pango attributes from the attribute runs and sets indent, width,
 * wrapping and ellipsizing from the paragraph style. It then stacks the Pango lines with heights
 * from font metrics, stops at the height or line limit, and may re-lay the last kept line
 * truncated. Each laid line holds its paragraph by shared pointer, which keeps the Pango layout
 * alive. Results for plain text are kept in an LRU cache consulted by layoutText and
 * sharedLayoutText under pangoLock(), and drawLine paints a laid line with cairo.
 */
#include "platform/text/TextLayout.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <list>
#include <unordered_map>

namespace platform::text_detail {

namespace {

// Tolerance for height comparisons, so a line whose bottom lands on the limit up to rounding still
// fits.
constexpr double kFitSlack = 1e-6;

// LF, CR and U+2029 (paragraph separator) end a paragraph. A CR LF pair is joined by the caller.
bool isParagraphEnd(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2029; }

// Extents beyond this many points are unbounded (Pango measures in 32-bit 1/1024 points).
constexpr double kMaxExtent = 1e6;
// For example, a width of 0, -5, NaN or 2e6 is treated as no limit.
bool bounded(CGFloat v) { return std::isfinite(v) && v > 0 && v < kMaxExtent; }
// Caps indents and spacings at ±100000 and turns NaN or infinity into 0, so later arithmetic stays
// finite.
double clampExtent(double v) { return std::isfinite(v) ? std::clamp(v, -kMaxExtent / 10, kMaxExtent / 10) : 0; }

// Settings usable for layout: finite, spacing not negative.
ParagraphSettings settingsOf(const Attributes& a) {
  auto p = a.get(kCTParagraphStyleAttributeName).asObject<CTParagraphStyle>();
  // Text without a paragraph style gets default settings.
  if (!p) return {};
  ParagraphSettings s = p->settings();
  for (double* v : {&s.firstLineHeadIndent, &s.headIndent, &s.tailIndent, &s.maximumLineHeight, &s.minimumLineHeight,
                    &s.lineSpacing, &s.paragraphSpacing, &s.paragraphSpacingBefore}) {
    *v = clampExtent(*v);
  }
  // Negative line spacing is raised to 0. A non-finite multiple becomes 0, which the line height
  // code reads as no multiple.
  s.lineSpacing = std::max(0.0, s.lineSpacing);
  s.lineHeightMultiple = std::isfinite(s.lineHeightMultiple) ? std::clamp(s.lineHeightMultiple, 0.0, 100.0) : 0;
  return s;
}

struct Metrics3 {
  CGFloat ascent = 0, descent = 0, leading = 0;
};

Metrics3 metricsOfFont(const CTFont& f) {
  FontMetrics m = f.metrics();
  return {m.ascent, m.descent, m.leading};
}

// The metrics of the font of an attribute run, looked up once for a run of the text being
// laid out (lines and glyph runs ask again and again).
class RunMetrics {
 public:
  // Hits are by address, not equality: a walk over runs in order asks for the same object many
  // times in a row, but two equal attribute sets at different addresses are looked up twice.
  const Metrics3& of(const Attributes& a) {
    if (&a != last_) {
      last_ = &a;
      metrics_ = metricsOfFont(*fontOf(a));
    }
    return metrics_;
  }

 private:
  const Attributes* last_ = nullptr;
  Metrics3 metrics_;
};

// Largest ascent, descent and leading of the fonts over [lo, hi) (at least one character).
Metrics3 metricsOver(const NSAttributedString& s, std::size_t lo, std::size_t hi, RunMetrics& known) {
  // Empty text has no characters, so the default font stands in.
  if (s.length() == 0) return metricsOfFont(*CTFont::defaultFont());
  lo = std::min(lo, s.length() - 1);
  // Makes the range hold at least one character: [5, 5) on a five-unit string becomes [4, 5).
  hi = std::max(std::min(hi, s.length()), lo + 1);
  Metrics3 out;
  std::size_t i = lo;
  while (i < hi) {
    Range r;
    const Attributes& a = s.attributesAtIndex(i, &r);
    const Metrics3& m = known.of(a);
    out.ascent = std::max(out.ascent, m.ascent);
    out.descent = std::max(out.descent, m.descent);
    out.leading = std::max(out.leading, m.leading);
    // Jumps to the end of the attribute run, so each run's font is read once.
    i = r.end();
  }
  return out;
}

// Converts in two passes. The first counts the exact UTF-8 size so the buffer is sized once. The
// second writes the bytes and records where each UTF-16 unit starts, plus a final entry for the
// total. For "aé" and one surrogate pair, the unit starts are 0, 1, 3, 3 and the end is 7. The low
// surrogate shares its pair's offset.
std::shared_ptr<Paragraph> makeParagraph(const NSAttributedString& s, std::size_t start, std::size_t end) {
  auto p = std::make_shared<Paragraph>();
  p->unitStart = start;
  const std::u16string& t = s.utf16();
  const std::size_t units = end - start;
  // Lone surrogates become U+FFFD; NUL (which Pango refuses) a zero-width space.
  auto isPair = [&](std::size_t i) {
    // A high surrogate whose partner lies past `end` is treated as lone.
    return t[i] >= 0xD800 && t[i] <= 0xDBFF && i + 1 < end && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF;
  };
  std::size_t bytes = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char16_t c = t[i];
    // NUL is counted as three bytes because it is written as U+200B.
    if (c < 0x80) bytes += c == 0 ? 3 : 1;
    else if (c < 0x800) bytes += 2;
    else if (isPair(i)) bytes += 4, ++i;
    else bytes += 3;
  }
  p->utf8.resize(bytes);
  p->byteForUnit.resize(units + 1);
  char* out = p->utf8.data();
  int* byteFor = p->byteForUnit.data();
  std::size_t at = 0;
  for (std::size_t i = start; i < end;) {
    char32_t c = t[i];
    const std::size_t unit = i - start;
    byteFor[unit] = static_cast<int>(at);
    // ASCII other than NUL takes one byte and needs no decoding.
    if (c < 0x80 && c != 0) {
      out[at++] = static_cast<char>(c);
      i += 1;
      continue;
    }
    if (isPair(i)) {
      c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      byteFor[unit + 1] = static_cast<int>(at);
      i += 2;
    } else {
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      else if (c == 0) c = 0x200B;
      i += 1;
    }
    if (c < 0x800) {
      out[at++] = static_cast<char>(0xC0 | (c >> 6));
      out[at++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[at++] = static_cast<char>(0xE0 | (c >> 12));
      out[at++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[at++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out[at++] = static_cast<char>(0xF0 | (c >> 18));
      out[at++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[at++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[at++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // The sentinel lets toByte map the paragraph end to the byte length.
  byteFor[units] = static_cast<int>(at);
  return p;
}

// The attributes of [start, end) for Pango; nullptr when there are none beyond the layout's
// own font (base), which runs in that font need not repeat.
PangoAttrList* attributesFor(const NSAttributedString& s, const Paragraph& p, std::size_t start, std::size_t end,
                             const PangoFontDescription* base) {
  // Walks the attribute runs clipped to [start, end) and converts unit positions to byte offsets.
  // The list is created only when the first attribute is needed.
  PangoAttrList* list = nullptr;
  std::size_t i = start;
  while (i < end) {
    Range r;
    const Attributes& a = s.attributesAtIndex(i, &r);
    std::size_t stop = std::min(r.end(), end);
    guint b0 = static_cast<guint>(p.toByte(i));
    guint b1 = static_cast<guint>(p.toByte(stop));
    auto add = [&](PangoAttribute* attr) {
      attr->start_index = b0;
      attr->end_index = b1;
      if (!list) list = pango_attr_list_new();
      pango_attr_list_insert(list, attr);
    };
    const PangoFontDescription* font = fontOf(a)->pangoDescription();
    if (!pango_font_description_equal(font, base)) add(pango_attr_font_desc_new(font));
    if (const CGColor* c = colorFromValue(a.get(kCTForegroundColorAttributeName))) {
      // Clamps to [0, 1] and scales to 16 bits with rounding: 0.5 gives 32768.
      auto comp = [](double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); };
      add(pango_attr_foreground_new(comp(c->red), comp(c->green), comp(c->blue)));
      add(pango_attr_foreground_alpha_new(std::max<guint16>(1, comp(c->alpha))));
    }
    if (const Value& u = a.get(kCTUnderlineStyleAttributeName); u.isNumber()) {
      // Only the low byte holds the style. The double style maps to Pango's double underline, and
      // any other non-zero style maps to a single underline.
      int style = static_cast<int>(u.longLongValue()) & 0xFF;
      if (style == kCTUnderlineStyleDouble) {
        add(pango_attr_underline_new(PANGO_UNDERLINE_DOUBLE));
      } else if (style != 0) {
        add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      }
    }
    if (const Value& k = a.get(kCTKernAttributeName); k.isNumber() && std::isfinite(k.doubleValue())) {
      // Kerning in points becomes Pango units (1024 per point) after clamping: 1.5 gives 1536.
      add(pango_attr_letter_spacing_new(
          static_cast<int>(std::lround(std::clamp(k.doubleValue(), -1e4, 1e4) * PANGO_SCALE))));
    }
    i = stop;
  }
  return list;
}

PangoLayout* newLayout(const NSAttributedString& s, const Paragraph& p, std::size_t start, std::size_t end) {
  PangoLayout* L = pango_layout_new(sharedContext());
  pango_layout_set_text(L, p.utf8.data(), static_cast<int>(p.utf8.size()));
  // The base font is that of the paragraph's first character, clamped to the last character, or
  // the default font when the string is empty. Runs in that font get no font attribute.
  std::size_t at = s.length() ? std::min(start, s.length() - 1) : 0;
  auto font = s.length() ? fontOf(s.attributesAtIndex(at)) : CTFont::defaultFont();
  if (PangoAttrList* list = attributesFor(s, p, start, end, font->pangoDescription())) {
    pango_layout_set_attributes(L, list);
    pango_attr_list_unref(list);
  }
  // The base description is set after the attribute list. Runs with their own font override it
  // through their attribute.
  pango_layout_set_font_description(L, font->pangoDescription());
  return L;
}

PangoAlignment pangoAlignment(CTTextAlignment a) {
  switch (a) {
    case CTTextAlignment::Right: return PANGO_ALIGN_RIGHT;
    case CTTextAlignment::Center: return PANGO_ALIGN_CENTER;
    // Natural, Left and Justified all map to left. Justification is turned on separately with
    // pango_layout_set_justify.
    default: return PANGO_ALIGN_LEFT;
  }
}

PangoEllipsizeMode ellipsizeFor(CTLineBreakMode m) {
  switch (m) {
    case CTLineBreakMode::TruncatingHead: return PANGO_ELLIPSIZE_START;
    case CTLineBreakMode::TruncatingMiddle: return PANGO_ELLIPSIZE_MIDDLE;
    case CTLineBreakMode::TruncatingTail: return PANGO_ELLIPSIZE_END;
    default: return PANGO_ELLIPSIZE_NONE;
  }
}

bool truncating(CTLineBreakMode m) { return ellipsizeFor(m) != PANGO_ELLIPSIZE_NONE; }

// Only spaces and tabs count as trailing white space. Other blanks are measured as content.
bool isTrailingSpace(unsigned char c) { return c == ' ' || c == '\t'; }

// Fills the glyph runs of a line from its Pango line.
void describeRuns(const NSAttributedString& s, LaidLine& out, RunMetrics& known) {
  const Paragraph& p = *out.para;
  PangoLayoutLine* line = out.line;
  out.runs.clear();
  int x = 0;
  for (GSList* l = line->runs; l; l = l->next) {
    auto* gi = static_cast<PangoGlyphItem*>(l->data);
    PangoItem* item = gi->item;
    PangoGlyphString* glyphs = gi->glyphs;
    std::vector<int> pos(static_cast<std::size_t>(glyphs->num_glyphs) + 1, 0);
    for (int g = 0; g < glyphs->num_glyphs; ++g) pos[g + 1] = pos[g] + glyphs->glyphs[g].geometry.width;
    bool ellipsis = (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) != 0;
    std::size_t u0 = p.toUnit(item->offset), u1 = p.toUnit(item->offset + item->length);
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    // An ellipsis item, an empty item or an empty string gives one piece. An ellipsis item's bytes
    // are the text it hides, not its glyphs.
    if (ellipsis || u1 <= u0 || s.length() == 0) {
      pieces.push_back({u0, u1});
    } else {
      for (std::size_t i = u0; i < u1;) {
        Range r;
        s.attributesAtIndex(std::min(i, s.length() - 1), &r);
        // Stopping at least one unit ahead guarantees progress even if the run range ends at or
        // before i.
        std::size_t stop = std::min(std::max(r.end(), i + 1), u1);
        pieces.push_back({i, stop});
        i = stop;
      }
    }
    for (auto [a, b] : pieces) {
      LaidRun run;
      run.glyphItem = gi;
      run.ellipsis = ellipsis;
      run.byteStart = ellipsis ? item->offset : p.toByte(a);
      run.byteEnd = ellipsis ? item->offset + item->length : p.toByte(b);
      run.range = Range{a, b - a};
      const Attributes* attrs = nullptr;
      if (s.length()) {
        attrs = &s.attributesAtIndex(std::min(a, s.length() - 1));
        run.attributes = *attrs;
      }
      int gFirst = -1, gLast = -1;
      for (int g = 0; g < glyphs->num_glyphs; ++g) {
        int cb = item->offset + glyphs->log_clusters[g];
        // log_clusters are byte offsets relative to the item's start, hence the addition of
        // item->offset.
        if (ellipsis || (cb >= run.byteStart && cb < run.byteEnd)) {
          if (gFirst < 0) gFirst = g;
          gLast = g;
        }
      }
      // A piece with no glyphs of its own gets zero width at the run's current x.
      if (gFirst < 0) {
        run.glyphStart = run.glyphEnd = 0;
        run.x = static_cast<CGFloat>(x) / PANGO_SCALE;
      } else {
        run.glyphStart = gFirst;
        run.glyphEnd = gLast + 1;
        // For example, with pos = {0, 512, 1024, 1536}, gFirst 1 and gLast 2, the piece starts
        // half a point into the run and is one point wide.
        run.x = static_cast<CGFloat>(x + pos[gFirst]) / PANGO_SCALE;
        run.width = static_cast<CGFloat>(pos[gLast + 1] - pos[gFirst]) / PANGO_SCALE;
      }
      Metrics3 m = attrs ? known.of(*attrs) : metricsOfFont(*CTFont::defaultFont());
      run.ascent = m.ascent;
      run.descent = m.descent;
      run.leading = m.leading;
      out.runs.push_back(std::move(run));
    }
    // Advances by the whole Pango run, whatever pieces it was split into.
    x += pos.back();
  }
}

// Fills width and trailing white space of a line from its Pango line (and its glyph runs
// when asked).
void describeLine(const NSAttributedString& s, LaidLine& out, RunMetrics& known, bool withRuns) {
  const Paragraph& p = *out.para;
  PangoLayoutLine* line = out.line;
  PangoRectangle logical;
  pango_layout_line_get_extents(line, nullptr, &logical);
  out.width = static_cast<CGFloat>(logical.width) / PANGO_SCALE;

  int end = line->start_index + line->length;
  int contentEnd = end;
  while (contentEnd > line->start_index && isTrailingSpace(static_cast<unsigned char>(p.utf8[contentEnd - 1])))
    --contentEnd;
  out.trailingWhitespace = 0;
  if (contentEnd < end) {
    int xpos = 0;
    // FALSE asks for the leading edge of the first trailing space.
    pango_layout_line_index_to_x(line, contentEnd, FALSE, &xpos);
    out.trailingWhitespace = std::max<CGFloat>(0, out.width - static_cast<CGFloat>(xpos) / PANGO_SCALE);
  }
  if (withRuns) describeRuns(s, out, known);
}

struct ParaGeometry {
  CGFloat base = 0;    // left edge of the narrowest indent
  CGFloat indent = 0;  // first-line indent relative to the others (Pango's sense)
  CGFloat avail = -1;  // width for Pango, -1 unbounded
};

// Indents are made non-negative. The smaller of first-line and head indent becomes the base, and
// their difference Pango's indent, negative for a hanging indent. A positive tail is the right
// edge from the left. Zero or less is an offset back from the width. With width 200, first 20,
// head 10 and tail -30: base 10, indent 10, right 170, avail 160. The width never drops below 1.
ParaGeometry geometryFor(const ParagraphSettings& ps, CGFloat width, bool bound) {
  ParaGeometry g;
  double first = std::max(0.0, clampExtent(ps.firstLineHeadIndent));
  double head = std::max(0.0, clampExtent(ps.headIndent));
  double tail = clampExtent(ps.tailIndent);
  g.base = std::min(first, head);
  g.indent = first - head;
  if (bound) {
    CGFloat right = tail > 0 ? tail : width + tail;
    g.avail = std::max(1.0, std::min(right, width) - g.base);
  }
  return g;
}

}  // namespace

// upper_bound finds the first unit starting after the byte. The one before it holds the byte, and
// equal entries are skipped back so a pair answers its high surrogate. With starts 0, 1, 3, 3, 7:
// byte 2 gives unit 1, byte 3 gives unit 2, and byte 7 gives 4, the paragraph end.
std::size_t Paragraph::toUnit(int byte) const {
  if (byte <= 0) return unitStart;
  // The last unit starting at or before the byte; the first of a surrogate pair.
  auto after = std::upper_bound(byteForUnit.begin(), byteForUnit.end(), byte);
  auto u = static_cast<std::size_t>(after - byteForUnit.begin()) - 1;
  while (u > 0 && byteForUnit[u - 1] == byteForUnit[u]) --u;
  return unitStart + u;
}

int Paragraph::toByte(std::size_t unit) const {
  // Units before the paragraph give 0 and units past it give the byte length, so callers may pass
  // clamped or overlong positions.
  if (unit <= unitStart) return 0;
  std::size_t u = unit - unitStart;
  if (u >= byteForUnit.size()) return byteForUnit.back();
  return byteForUnit[u];
}

std::shared_ptr<CTFont> fontOf(const Attributes& a) {
  // Any font attribute that is missing or not a CTFont falls back to the default font.
  if (auto f = a.get(kCTFontAttributeName).asObject<CTFont>()) return f;
  return CTFont::defaultFont();
}

std::string LaidLine::displayedText() const {
  std::string out;
  for (GSList* l = line ? line->runs : nullptr; l; l = l->next) {
    const PangoItem* item = static_cast<PangoGlyphItem*>(l->data)->item;
    if (item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) {
      // An ellipsis item's offset and length cover the hidden text, so it is shown as the single
      // character U+2026.
      out += "\u2026";
    } else if (item->length > 0) {
      out.append(para->utf8, static_cast<std::size_t>(item->offset), static_cast<std::size_t>(item->length));
    }
  }
  // Drop the paragraph terminator of the last line, if Pango kept it.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

namespace {

// Walks the range paragraph by paragraph and accumulates y, the top of the next line. `visibleEnd`
// is the end of the last kept line, and `stopped` is set once a line no longer fits.
LayoutResult layoutUncached(const NSAttributedString& s, const LayoutOptions& opt, bool withRuns) {
  LayoutResult result;
  RunMetrics known;
  const std::u16string& t = s.utf16();
  std::size_t begin = std::min(opt.range.location, t.size());
  // A length of kNotFound means to the end of the string. Other lengths are clamped to it.
  std::size_t finish = opt.range.length == kNotFound ? t.size() : std::min(t.size(), begin + opt.range.length);
  // A width bounds wrapping only in multi-line layout. Single-line modes use it just for
  // truncation.
  bool wBound = bounded(opt.width) && opt.multiline;
  bool hBound = bounded(opt.height);
  CGFloat y = 0;
  std::size_t visibleEnd = begin;
  bool stopped = false;
  bool firstParagraph = true;

  std::size_t pstart = begin;
  // Empty text has no lines at all.
  if (begin >= finish) {
    result.visibleRange = Range{begin, 0};
    return result;
  }
  do {
    std::size_t pend = pstart;
    while (pend < finish && !isParagraphEnd(t[pend])) ++pend;
    std::size_t term = 0;
    // CR LF is one two-unit terminator. A lone CR, LF or U+2029 is one unit.
    if (pend < finish) term = (t[pend] == u'\r' && pend + 1 < finish && t[pend + 1] == u'\n') ? 2 : 1;
    std::size_t next = pend + term;

    std::size_t styleAt = s.length() ? std::min(pstart, s.length() - 1) : 0;
    // The paragraph style is read at the paragraph's first character.
    ParagraphSettings ps = s.length() ? settingsOf(s.attributesAtIndex(styleAt)) : ParagraphSettings{};
    if (!firstParagraph) y += std::max(0.0, ps.paragraphSpacingBefore);

    auto para = makeParagraph(s, pstart, pend);
    para->layout.reset(newLayout(s, *para, pstart, pend));
    PangoLayout* L = para->layout.get();
    ParaGeometry geo = geometryFor(ps, opt.width, wBound);
    // Single-line layout is used when the caller asks for one line, and, under frame rules, for
    // clipping and truncating paragraphs, which keep each paragraph to one line.
    bool oneLine = !opt.multiline ||
                   (opt.frameRules && (ps.lineBreakMode == CTLineBreakMode::Clipping || truncating(ps.lineBreakMode)));
    pango_layout_set_alignment(L, pangoAlignment(ps.alignment));
    pango_layout_set_justify(L, ps.alignment == CTTextAlignment::Justified);
    pango_layout_set_indent(L, static_cast<int>(std::lround(geo.indent * PANGO_SCALE)));
    // With a bounded width, a truncating single line gets the width and ellipsizing. A clipping
    // single line gets no width, so Pango does not wrap and the line runs past the edge. A
    // wrapping paragraph breaks at avail, and WORD_CHAR falls back to character breaks for words
    // wider than a line.
    if (geo.avail > 0) {
      if (oneLine) {
        if (truncating(ps.lineBreakMode) && bounded(opt.width)) {
          pango_layout_set_width(L, static_cast<int>(geo.avail * PANGO_SCALE));
          pango_layout_set_ellipsize(L, ellipsizeFor(ps.lineBreakMode));
          pango_layout_set_height(L, -1);
        } else {
          pango_layout_set_width(L, -1);
        }
      } else {
        pango_layout_set_width(L, static_cast<int>(geo.avail * PANGO_SCALE));
        pango_layout_set_wrap(
            L, ps.lineBreakMode == CTLineBreakMode::CharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
      }
    } else if (!opt.multiline && truncating(ps.lineBreakMode) && bounded(opt.width)) {
      // A single line truncated to the width (drawAtPoint:forWidth:...).
      pango_layout_set_width(L, static_cast<int>(std::max(1.0, opt.width - geo.base) * PANGO_SCALE));
      pango_layout_set_ellipsize(L, ellipsizeFor(ps.lineBreakMode));
    }

    // Lines of this paragraph.
    PangoLayoutIter* iter = pango_layout_get_iter(L);
    std::vector<LaidLine> lines;
    do {
      LaidLine ll;
      ll.para = para;
      ll.line = pango_layout_iter_get_line_readonly(iter);
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(iter, nullptr, &logical);
      // Pango's line x includes the alignment offset and its own indent. indentX is where content
      // may start, ignoring alignment.
      ll.x = geo.base + static_cast<CGFloat>(logical.x) / PANGO_SCALE;
      bool first = lines.empty();
      // For base 10 and indent 10, the first line starts at 20 and the rest at 10. For indent -5,
      // a hanging indent, the first line starts at 10 and the rest at 15.
      ll.indentX = geo.base + (first ? std::max(0.0, geo.indent) : std::max(0.0, -geo.indent));
      std::size_t u0 = para->toUnit(ll.line->start_index);
      std::size_t u1 = para->toUnit(ll.line->start_index + ll.line->length);
      ll.range = Range{u0, u1 - u0};
      ll.truncated = pango_layout_line_is_paragraph_start(ll.line) && pango_layout_is_ellipsized(L);
      lines.push_back(std::move(ll));
    } while (pango_layout_iter_next_line(iter));
    pango_layout_iter_free(iter);
    if (!lines.empty()) {
      // The last line runs to the end of the paragraph and owns its terminator.
      lines.back().range.length = next - lines.back().range.location;
      if (pango_layout_is_ellipsized(L)) lines.back().truncated = true;
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
      LaidLine& ll = lines[i];
      // Metrics cover the line's characters without the paragraph terminator, and at least one
      // character.
      Metrics3 m =
          metricsOver(s, ll.range.location, std::max(ll.range.location + 1, std::min(ll.range.end(), pend)), known);
      CGFloat leading = opt.useFontLeading ? m.leading : 0;
      CGFloat natural = m.ascent + m.descent + leading;
      // Height is the natural height (ascent, descent and, only with font leading, leading),
      // scaled by the multiple, then clamped by the minimum and maximum. The change goes into the
      // ascent, moving the baseline. Ascent 10, descent 3, multiple 1.5: natural 13, height 19.5,
      // ascent 16.5.
      CGFloat h = ps.lineHeightMultiple > 0 ? natural * ps.lineHeightMultiple : natural;
      if (ps.minimumLineHeight > 0) h = std::max(h, ps.minimumLineHeight);
      if (ps.maximumLineHeight > 0) h = std::min(h, ps.maximumLineHeight);
      ll.ascent = m.ascent + (h - natural);
      ll.descent = m.descent;
      ll.leading = leading;
      ll.height = h;
      bool anyKept = !result.lines.empty();
      // A line fits when its bottom is within the height and the line limit is not yet reached.
      bool fits =
          (!hBound || y + h <= opt.height + kFitSlack) && (opt.maxLines == 0 || result.lines.size() < opt.maxLines);
      // A line that does not fit ends the layout, except that outside frame rules the very first
      // line is kept even if too tall.
      if (!fits && (opt.frameRules || anyKept)) {
        stopped = true;
        break;
      }
      ll.top = y;
      ll.baseline = y + ll.ascent;
      describeLine(s, ll, known, withRuns);
      y += h;
      result.lines.push_back(std::move(ll));
      visibleEnd = result.lines.back().range.end();
      // Line spacing applies only between lines of the same paragraph, not after its last line.
      if (i + 1 < lines.size()) y += ps.lineSpacing;
      if (!fits) {  // the one line that is always kept
        // Stops only if text remained after this line, in this paragraph or in later ones.
        stopped = i + 1 < lines.size() || next < finish;
        break;
      }
    }

    // Text left over in this paragraph: truncate the last kept line with the rest.
    if (stopped && !opt.frameRules && truncating(ps.lineBreakMode) && !result.lines.empty() &&
        result.lines.back().para == para && visibleEnd < next) {
      LaidLine& last = result.lines.back();
      std::size_t from = last.range.location;
      auto rest = makeParagraph(s, from, pend);
      rest->layout.reset(newLayout(s, *rest, from, pend));
      PangoLayout* R = rest->layout.get();
      // The extra indent of the kept line is taken off avail. Without a bound width the caller's
      // width is used.
      CGFloat avail = geo.avail > 0 ? geo.avail - (last.indentX - geo.base) : opt.width;
      pango_layout_set_alignment(R, pangoAlignment(ps.alignment));
      pango_layout_set_width(R, static_cast<int>(std::max(1.0, avail) * PANGO_SCALE));
      pango_layout_set_ellipsize(R, ellipsizeFor(ps.lineBreakMode));
      pango_layout_set_height(R, -1);
      PangoLayoutIter* it = pango_layout_get_iter(R);
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(it, nullptr, &logical);
      pango_layout_iter_free(it);
      LaidLine repl = last;
      repl.para = rest;
      repl.line = pango_layout_get_line_readonly(R, 0);
      // Starts at the kept line's indent, plus the alignment offset Pango gives the new line.
      repl.x = last.indentX + static_cast<CGFloat>(logical.x) / PANGO_SCALE;
      repl.range = Range{from, next - from};
      repl.truncated = pango_layout_is_ellipsized(R);
      repl.runs.clear();
      describeLine(s, repl, known, withRuns);
      last = std::move(repl);
      visibleEnd = last.range.end();
    }
    if (stopped) break;

    // Spacing after a paragraph is added only when more text follows.
    if (next < finish) y += std::max(0.0, ps.paragraphSpacing);
    firstParagraph = false;
    pstart = next;
  } while (pstart < finish);

  for (const auto& l : result.lines) {
    // Used width counts the indent but not trailing white space or the alignment offset: indentX
    // 10, width 100 and trailing 5 give 105.
    result.usedWidth = std::max(result.usedWidth, l.indentX + l.width - l.trailingWhitespace);
  }
  if (!result.lines.empty()) {
    const auto& last = result.lines.back();
    // Used height is the last kept line's bottom. No spacing after it is added.
    result.usedHeight = last.top + last.height;
  }
  result.visibleRange = Range{begin, visibleEnd - begin};
  return result;
}

}  // namespace

namespace {

// Recent layouts of plain text (one run: a font and a paragraph style), which labels and
// tables measure and draw again and again with the same text, font and box. Results are
// immutable once made (their Pango layouts are only read and drawn), so a hit shares them.
struct FontDescriptionDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

struct CachedLayout {
  std::u16string text;
  std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> font;
  ParagraphSettings settings;
  LayoutOptions options;
  std::shared_ptr<const LayoutResult> result;
};

// Widths and heights are compared exactly, so 100 and 100.0001 are different keys.
bool sameOptions(const LayoutOptions& a, const LayoutOptions& b) {
  return a.width == b.width && a.height == b.height && a.range.location == b.range.location &&
         a.range.length == b.range.length && a.frameRules == b.frameRules && a.multiline == b.multiline &&
         a.useFontLeading == b.useFontLeading && a.maxLines == b.maxLines;
}

class LayoutCache {
 public:
  // A screenful of text (a table's rows measured and the visible ones drawn) fits; more would
  // keep megabytes of old Pango layouts that new layouts then allocate around and free cold.
  static constexpr std::size_t kCapacity = 128;

  // The plain font and settings of s, when s is plain text; false otherwise.
  static bool plain(const NSAttributedString& s, const CTFont** font, ParagraphSettings* settings) {
    // Plain means one attribute run whose attributes are a font and, optionally, a paragraph
    // style. Any other attribute, such as a colour, makes `known` fall short of the attribute
    // count and the text is not cached.
    if (s.runs().size() != 1) return false;
    const Attributes& a = s.runs().front().attributes;
    std::size_t known = 0;
    *font = nullptr;
    if (auto f = a.get(kCTFontAttributeName).asObject<CTFont>()) {
      *font = f.get();
      ++known;
    }
    *settings = ParagraphSettings{};
    if (auto p = a.get(kCTParagraphStyleAttributeName).asObject<CTParagraphStyle>()) {
      *settings = p->settings();
      ++known;
    }
    // Natural and left alignment lay out alike (Pango mirrors both for right-to-left text),
    // so a label drawing left-aligned text reuses the layout its row was measured with.
    if (settings->alignment == CTTextAlignment::Natural) settings->alignment = CTTextAlignment::Left;
    return *font && known == a.size();
  }

  // The range is not hashed. find compares it through sameOptions.
  static std::size_t hashOf(std::size_t textHash, const PangoFontDescription* font, const LayoutOptions& o) {
    std::size_t h = textHash;
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(pango_font_description_hash(font));
    mix(std::hash<double>{}(o.width));
    mix(std::hash<double>{}(o.height));
    mix(o.maxLines);
    mix((o.multiline ? 1u : 0u) | (o.frameRules ? 2u : 0u) | (o.useFontLeading ? 4u : 0u));
    return h;
  }

  std::shared_ptr<const LayoutResult> find(std::size_t hash, const std::u16string& text,
                                           const PangoFontDescription* font, const ParagraphSettings& settings,
                                           const LayoutOptions& o) {
    // Entries sharing a hash are compared in full, so a hash collision costs only a comparison.
    auto [lo, hi] = index_.equal_range(hash);
    for (auto it = lo; it != hi; ++it) {
      const CachedLayout& c = *it->second;
      if (c.text == text && c.settings == settings && sameOptions(c.options, o) &&
          pango_font_description_equal(c.font.get(), font)) {
        // splice moves the entry to the front without invalidating the list iterators held in
        // index_.
        order_.splice(order_.begin(), order_, it->second);
        return c.result;
      }
    }
    return nullptr;
  }

  void add(std::size_t hash, const std::u16string& text, const PangoFontDescription* font,
           const ParagraphSettings& settings, const LayoutOptions& o, std::shared_ptr<const LayoutResult> result) {
    // At capacity, the least recently used entry is evicted. Its index entry is found among those
    // sharing its hash by comparing iterators.
    if (order_.size() >= kCapacity) {
      auto last = std::prev(order_.end());
      auto [lo, hi] = index_.equal_range(last->hash);
      for (auto it = lo; it != hi; ++it) {
        if (it->second == last) {
          index_.erase(it);
          break;
        }
      }
      order_.pop_back();
    }
    // The font description is copied, so the key stays valid after the caller's font is freed.
    order_.push_front(
        Entry{{text, std::unique_ptr<PangoFontDescription, FontDescriptionDeleter>(pango_font_description_copy(font)),
               settings, o, std::move(result)},
              hash});
    index_.emplace(hash, order_.begin());
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  struct Entry : CachedLayout {
    Entry(CachedLayout c, std::size_t h) : CachedLayout(std::move(c)), hash(h) {}
    std::size_t hash;
  };
  std::list<Entry> order_;  // most recently used first
  std::unordered_multimap<std::size_t, std::list<Entry>::iterator> index_;
};

LayoutCache& layoutCache() {
  static auto* cache = new LayoutCache;  // used under pangoLock(); never destroyed
  return *cache;
}

}  // namespace

void clearLayoutCache() {
  std::lock_guard lock(pangoLock());
  layoutCache().clear();
}

namespace {

// The cached layout of plain text, or nullptr when s is not plain (caller holds pangoLock()).
std::shared_ptr<const LayoutResult> cachedLayout(const NSAttributedString& s, const LayoutOptions& opt) {
  const CTFont* font = nullptr;
  ParagraphSettings settings;
  if (!LayoutCache::plain(s, &font, &settings)) return nullptr;
  const PangoFontDescription* desc = font->pangoDescription();
  const std::size_t textHash = std::hash<std::u16string>{}(s.utf16());
  std::size_t hash = LayoutCache::hashOf(textHash, desc, opt);
  if (auto hit = layoutCache().find(hash, s.utf16(), desc, settings, opt)) return hit;
  if (bounded(opt.height)) {
    // A table measures a row with no height limit and its label then lays the same text out
    // in a box of that height: a layout without a limit whose lines all fit is exactly what
    // the limit would give (no line is dropped or truncated), so it serves.
    LayoutOptions open = opt;
    open.height = 0;
    // For example, an unbounded layout with used height 42 serves a request for height 50. For
    // height 40, the text is laid out anew. Such a reuse is not stored again under the bounded
    // options.
    if (auto hit = layoutCache().find(LayoutCache::hashOf(textHash, desc, open), s.utf16(), desc, settings, open);
        hit && (hit->lines.empty() || hit->usedHeight <= opt.height + kFitSlack))
      return hit;
  }
  auto made = std::make_shared<const LayoutResult>(layoutUncached(s, opt, false));
  layoutCache().add(hash, s.utf16(), desc, settings, opt, made);
  return made;
}

}  // namespace

// Returns a result with glyph runs: on a cache hit they are described on a copy, and on a miss
// they are described during layout.
LayoutResult layoutText(const NSAttributedString& s, const LayoutOptions& opt) {
  std::lock_guard lock(pangoLock());
  if (auto r = cachedLayout(s, opt)) {
    // Cached layouts keep no glyph runs: describe them on the copy, from this text's own
    // attributes (equal to the cached text's).
    LayoutResult copy = *r;
    RunMetrics known;
    for (auto& line : copy.lines) describeRuns(s, line, known);
    return copy;
  }
  return layoutUncached(s, opt, true);
}

std::shared_ptr<const LayoutResult> sharedLayoutText(const NSAttributedString& s, const LayoutOptions& opt) {
  std::lock_guard lock(pangoLock());
  if (auto r = cachedLayout(s, opt)) return r;
  // Results from here carry no glyph runs. Misses on non-plain text are not cached.
  return std::make_shared<const LayoutResult>(layoutUncached(s, opt, false));
}

// The default colour is set as the cairo source. Colour attributes in the line override it per
// run. The origin moves to the baseline's left end, which is where pango_cairo_show_layout_line
// draws from the current point.
void drawLine(cairo_t* cr, const LaidLine& line, double x, double y, bool yUp, const CGColor& defaultColor) {
  std::lock_guard lock(pangoLock());
  cairo_save(cr);
  cairo_set_source_rgba(cr, defaultColor.red, defaultColor.green, defaultColor.blue, defaultColor.alpha);
  cairo_translate(cr, x, y);
  // Flipping y makes the glyphs upright when the user space grows upwards.
  if (yUp) cairo_scale(cr, 1, -1);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout_line(cr, line.line);
  cairo_restore(cr);
}

}  // namespace platform::text_detail
