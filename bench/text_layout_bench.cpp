// Lays out and draws 50 wrapped Chinese and English paragraphs (a table's worth of cells)
// through platform/text, next to raw Pango doing the same work in the same run. One
// iteration is one frame: its time is the milliseconds per frame.
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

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

void BM_PlatformTextLayoutAndDraw(benchmark::State& state) {
  auto font = CTFont::create("Helvetica", 15);
  UIGraphicsBeginImageContextWithOptions({320, kRowHeight * 50}, false, 2);
  auto ctx = UIGraphicsGetCurrentContext();
  for (auto _ : state) {
    double y = 0;
    for (const auto& p : paragraphs()) {
      CGSize size = sizeWithFont(p, *font, {kWidth, 0});
      drawInRect(*ctx, p, {{20, y + 5}, {kWidth, size.height}}, *font);
      y += kRowHeight;
    }
  }
  UIGraphicsEndImageContext();
}
BENCHMARK(BM_PlatformTextLayoutAndDraw)->Unit(benchmark::kMillisecond);

void BM_PangoAloneLayoutAndDraw(benchmark::State& state) {
  auto font = CTFont::create("Helvetica", 15);
  cairo_surface_t* surface = newSurface();
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, 2, 2);
  PangoContext* pctx = text_detail::newContext();
  for (auto _ : state) {
    double y = 0;
    for (const auto& p : paragraphs()) {
      // Measure, then lay out again and draw, as the platform's measure-then-draw does.
      for (int pass = 0; pass < 2; ++pass) {
        PangoLayout* layout = pango_layout_new(pctx);
        pango_layout_set_text(layout, p.data(), static_cast<int>(p.size()));
        pango_layout_set_font_description(layout, font->pangoDescription());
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
  g_object_unref(pctx);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_PangoAloneLayoutAndDraw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
