// Lays out and draws 50 wrapped Chinese and English paragraphs (a table's worth of cells)
// through platform/text, next to raw Pango doing the same work in the same run (each paragraph
// measured, then laid out again and drawn). One iteration is one frame: its time is the
// milliseconds per frame. The platform keeps laid-out text, so the same paragraphs again cost
// it less than Pango laying them out anew: the NewText pair ends every paragraph with a number
// that changes every frame, so that neither side has seen the text before. Repetitions are
// interleaved; the ratios of the medians are printed with the machine's load.
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/text/PangoSupport.h"

using namespace platform;

namespace {

constexpr double kWidth = 280;
constexpr double kRowHeight = 80;

const std::vector<std::string>& paragraphs() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 50; ++i) {
      out.push_back("第" + std::to_string(i + 1) +
                    "条 Tollivance 员工自助服务 brings company news, pay slips and certificate requests together. "
                    "每月的工资单都可以在这里查看，并保存为图片。");
    }
    return out;
  }();
  return p;
}

cairo_surface_t* newSurface() {
  return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(320 * 2),
                                    static_cast<int>(kRowHeight * 50 * 2));
}

// The paragraphs, each ending in the generation when it is not 0.
std::string paragraph(const std::string& p, long generation) {
  return generation ? p + " " + std::to_string(generation) : p;
}

void platformFrame(CGContext& ctx, const CTFont& font, long generation) {
  double y = 0;
  for (const auto& p : paragraphs()) {
    std::string text = paragraph(p, generation);
    CGSize size = sizeWithFont(text, font, {kWidth, 0});
    drawInRect(ctx, text, {{20, y + 5}, {kWidth, size.height}}, font);
    y += kRowHeight;
  }
}

void BM_PlatformTextLayoutAndDraw(benchmark::State& state) {
  auto font = CTFont::create("Helvetica", 15);
  UIGraphicsBeginImageContextWithOptions({320, kRowHeight * 50}, false, 2);
  auto ctx = UIGraphicsGetCurrentContext();
  for (auto _ : state) platformFrame(*ctx, *font, 0);
  UIGraphicsEndImageContext();
}
BENCHMARK(BM_PlatformTextLayoutAndDraw)->Unit(benchmark::kMillisecond);

void pangoFrame(cairo_t* cr, PangoContext* pctx, const CTFont& font, long generation) {
  double y = 0;
  for (const auto& p : paragraphs()) {
    std::string text = paragraph(p, generation);
    // Measure, then lay out again and draw, as the platform's measure-then-draw does.
    for (int pass = 0; pass < 2; ++pass) {
      PangoLayout* layout = pango_layout_new(pctx);
      pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
      pango_layout_set_font_description(layout, font.pangoDescription());
      pango_layout_set_width(layout, static_cast<int>(kWidth * PANGO_SCALE));
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      int w = 0, h = 0;
      pango_layout_get_size(layout, &w, &h);
      benchmark::DoNotOptimize(h);
      if (pass == 1) {
        cairo_move_to(cr, 20, y + 5);
        pango_cairo_show_layout(cr, layout);
      }
      g_object_unref(layout);
    }
    y += kRowHeight;
  }
}

void pangoAlone(benchmark::State& state, bool newText) {
  auto font = CTFont::create("Helvetica", 15);
  cairo_surface_t* surface = newSurface();
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 2, 2);
  PangoContext* pctx = text_detail::newContext();
  static long generation = 1000000;
  for (auto _ : state) pangoFrame(cr, pctx, *font, newText ? ++generation : 0);
  g_object_unref(pctx);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

void BM_PangoAloneLayoutAndDraw(benchmark::State& state) { pangoAlone(state, false); }
BENCHMARK(BM_PangoAloneLayoutAndDraw)->Unit(benchmark::kMillisecond);

void BM_PlatformTextLayoutAndDrawNewText(benchmark::State& state) {
  auto font = CTFont::create("Helvetica", 15);
  UIGraphicsBeginImageContextWithOptions({320, kRowHeight * 50}, false, 2);
  auto ctx = UIGraphicsGetCurrentContext();
  static long generation = 0;
  for (auto _ : state) platformFrame(*ctx, *font, ++generation);
  UIGraphicsEndImageContext();
}
BENCHMARK(BM_PlatformTextLayoutAndDrawNewText)->Unit(benchmark::kMillisecond);

void BM_PangoAloneLayoutAndDrawNewText(benchmark::State& state) { pangoAlone(state, true); }
BENCHMARK(BM_PangoAloneLayoutAndDrawNewText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  const char* pairs[][3] = {
      {"50 paragraphs laid out and drawn", "BM_PlatformTextLayoutAndDraw", "BM_PangoAloneLayoutAndDraw"},
      {"the same with new text every frame", "BM_PlatformTextLayoutAndDrawNewText",
       "BM_PangoAloneLayoutAndDrawNewText"},
  };
  for (const auto& p : pairs)
    if (reporter.has(p[1]) && reporter.has(p[2]))
      std::printf("%s: %.3f ms, Pango alone %.3f ms, %.2fx (medians)\n", p[0], reporter.real(p[1]), reporter.real(p[2]),
                  reporter.ratio(p[1], p[2]));
  return 0;
}
