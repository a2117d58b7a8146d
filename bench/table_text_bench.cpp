// A 50-row table of wrapped Chinese and English text, laid out and rendered whole into one
// image (reload, row heights from measuring, cells, labels, compositing), next to raw Pango
// and Cairo doing the same work in the same run: every reference that stands for a frame
// lays the paragraphs out and draws them. One iteration is one frame: its time is the
// milliseconds per frame. Repetitions are interleaved; the medians are compared pair by pair
// and printed with the machine's load:
//   TableLayoutAndRender      / PangoAloneLayoutAndDraw       (the whole table into one image)
//   TableScreenFrameNewText   / PangoAloneScreenNewText       (one screen, new text every frame)
//   RowHeightsNewText         / PangoAloneLayoutNewText       (measuring only)
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "platform/text/PangoSupport.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITableView.h"

using namespace platform;

namespace {

constexpr double kTableWidth = 320;
// The width of a default cell's text label (the row less its 10-point insets): rows are
// measured at the width their labels lay the text out at, and Pango alone uses it too.
constexpr double kTextWidth = kTableWidth - 20;
constexpr double kScale = 2;
constexpr int kRows = 50;
constexpr double kScreenHeight = 568;

const std::vector<std::string>& paragraphs() {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRows; ++i) {
      out.push_back("第" + std::to_string(i + 1) +
                    "条 Tollivance 员工自助服务 brings company news, pay slips and certificate requests together. "
                    "每月的工资单都可以在这里查看，并保存为图片。");
    }
    return out;
  }();
  return p;
}

std::shared_ptr<UIFont> textFont() { return UIFont::fontWithName("Helvetica", 15); }

class Rows : public UITableViewDataSource, public UITableViewDelegate {
 public:
  std::shared_ptr<UIFont> font = textFont();
  // Non-zero: every paragraph ends with this number, so that no frame repeats an earlier text.
  long generation = 0;
  std::string paragraph(long row) const {
    const auto& p = paragraphs()[static_cast<std::size_t>(row)];
    return generation ? p + " " + std::to_string(generation) : p;
  }
  long tableViewNumberOfRowsInSection(UITableView&, long) override { return kRows; }
  std::shared_ptr<UITableViewCell> tableViewCellForRowAtIndexPath(UITableView& table,
                                                                  const NSIndexPath& indexPath) override {
    auto cell = table.dequeueReusableCellWithIdentifier("text");
    if (!cell) cell = UITableViewCell::create(UITableViewCellStyle::Default, "text");
    auto& label = cell->textLabel();
    label->setFont(font);
    label->setNumberOfLines(0);
    label->setLineBreakMode(NSLineBreakMode::WordWrapping);
    label->setText(paragraph(indexPath.row));
    return cell;
  }
  CGFloat tableViewHeightForRowAtIndexPath(UITableView&, const NSIndexPath& indexPath) override {
    return sizeWithFont(paragraph(indexPath.row), *font, CGSizeMake(kTextWidth, 0)).height + 12;
  }
};

// A screen-high table showing the rows.
std::shared_ptr<UITableView> tableOf(const std::shared_ptr<Rows>& rows) {
  auto table = UITableView::create(CGRectMake(0, 0, kTableWidth, kScreenHeight));
  table->setDelegate(rows);
  table->setDataSource(rows);
  return table;
}

void BM_TableLayoutAndRender(benchmark::State& state) {
  auto rows = std::make_shared<Rows>();
  auto table = tableOf(rows);
  for (auto _ : state) {
    table->reloadData();
    auto image = table->renderWholeTable(kScale);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_TableLayoutAndRender)->Unit(benchmark::kMillisecond);

// One screen of the same table: reload, lay out the rows in view and composite the screen.
void BM_TableScreenFrame(benchmark::State& state) {
  auto rows = std::make_shared<Rows>();
  auto table = tableOf(rows);
  for (auto _ : state) {
    table->reloadData();
    auto image = table->snapshotImage(kScale);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_TableScreenFrame)->Unit(benchmark::kMillisecond);

// The same screen when every frame shows new text: nothing drawn or laid out before helps.
void BM_TableScreenFrameNewText(benchmark::State& state) {
  auto rows = std::make_shared<Rows>();
  auto table = tableOf(rows);
  for (auto _ : state) {
    ++rows->generation;
    table->reloadData();
    auto image = table->snapshotImage(kScale);
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_TableScreenFrameNewText)->Unit(benchmark::kMillisecond);

// Part of that frame: the rows measured with new text, nothing drawn.
void BM_RowHeightsNewText(benchmark::State& state) {
  auto rows = std::make_shared<Rows>();
  long generation = 1000000;
  for (auto _ : state) {
    rows->generation = ++generation;
    CGFloat total = 0;
    for (int r = 0; r < kRows; ++r)
      total += sizeWithFont(rows->paragraph(r), *rows->font, CGSizeMake(kTextWidth, 0)).height;
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_RowHeightsNewText)->Unit(benchmark::kMillisecond);

// Pango alone: one paragraph laid out at the text width (the caller frees the layout).
PangoLayout* pangoLayout(PangoContext* pctx, const UIFont& font, const std::string& text) {
  PangoLayout* layout = pango_layout_new(pctx);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  pango_layout_set_font_description(layout, font.pangoDescription());
  pango_layout_set_width(layout, static_cast<int>(kTextWidth * PANGO_SCALE));
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  return layout;
}

int pangoHeight(PangoContext* pctx, const UIFont& font, const std::string& text) {
  PangoLayout* layout = pangoLayout(pctx, font, text);
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  g_object_unref(layout);
  return h;
}

// Pango alone: one layout per paragraph at the text width.
void BM_PangoAloneLayout(benchmark::State& state) {
  auto font = textFont();
  PangoContext* pctx = text_detail::newContext();
  for (auto _ : state) {
    for (const auto& p : paragraphs()) benchmark::DoNotOptimize(pangoHeight(pctx, *font, p));
  }
  g_object_unref(pctx);
}
BENCHMARK(BM_PangoAloneLayout)->Unit(benchmark::kMillisecond);

// Pango alone laying out what BM_TableScreenFrameNewText lays out: the paragraphs ending in a
// number that changes every frame.
void BM_PangoAloneLayoutNewText(benchmark::State& state) {
  auto font = textFont();
  PangoContext* pctx = text_detail::newContext();
  Rows rows;
  for (auto _ : state) {
    ++rows.generation;
    for (int r = 0; r < kRows; ++r) benchmark::DoNotOptimize(pangoHeight(pctx, *font, rows.paragraph(r)));
  }
  g_object_unref(pctx);
}
BENCHMARK(BM_PangoAloneLayoutNewText)->Unit(benchmark::kMillisecond);

// Pango alone: the same layouts drawn into one image of the table's size.
void BM_PangoAloneLayoutAndDraw(benchmark::State& state) {
  auto font = textFont();
  PangoContext* pctx = text_detail::newContext();
  double height = 0;
  for (const auto& p : paragraphs()) height += sizeWithFont(p, *font, CGSizeMake(kTextWidth, 0)).height + 12;
  for (auto _ : state) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kTableWidth * kScale),
                                                          static_cast<int>(height * kScale));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = 0;
    for (const auto& p : paragraphs()) {
      PangoLayout* layout = pangoLayout(pctx, *font, p);
      int w = 0, h = 0;
      pango_layout_get_size(layout, &w, &h);
      cairo_move_to(cr, 10, y + 6);
      pango_cairo_show_layout(cr, layout);
      y += static_cast<double>(h) / PANGO_SCALE + 12;
      g_object_unref(layout);
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  g_object_unref(pctx);
}
BENCHMARK(BM_PangoAloneLayoutAndDraw)->Unit(benchmark::kMillisecond);

// Pango and Cairo alone doing what BM_TableScreenFrameNewText does: every paragraph, ending in
// a number that changes every frame, laid out for its row's height; the rows within one screen
// drawn into a new screen-sized image over the table's white.
void BM_PangoAloneScreenNewText(benchmark::State& state) {
  auto font = textFont();
  PangoContext* pctx = text_detail::newContext();
  Rows rows;
  for (auto _ : state) {
    ++rows.generation;
    std::vector<PangoLayout*> layouts;
    std::vector<double> heights;
    for (int r = 0; r < kRows; ++r) {
      layouts.push_back(pangoLayout(pctx, *font, rows.paragraph(r)));
      int w = 0, h = 0;
      pango_layout_get_size(layouts.back(), &w, &h);
      heights.push_back(static_cast<double>(h) / PANGO_SCALE + 12);
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kTableWidth * kScale),
                                                          static_cast<int>(kScreenHeight * kScale));
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kScale, kScale);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = 0;
    for (int r = 0; r < kRows && y < kScreenHeight; ++r) {
      cairo_move_to(cr, 10, y + 6);
      pango_cairo_show_layout(cr, layouts[static_cast<std::size_t>(r)]);
      y += heights[static_cast<std::size_t>(r)];
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    for (auto* layout : layouts) g_object_unref(layout);
  }
  g_object_unref(pctx);
}
BENCHMARK(BM_PangoAloneScreenNewText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  const char* pairs[][3] = {
      {"whole table into one image", "BM_TableLayoutAndRender", "BM_PangoAloneLayoutAndDraw"},
      {"one screen, new text every frame", "BM_TableScreenFrameNewText", "BM_PangoAloneScreenNewText"},
      {"row heights of new text", "BM_RowHeightsNewText", "BM_PangoAloneLayoutNewText"},
  };
  for (const auto& p : pairs)
    if (reporter.has(p[1]) && reporter.has(p[2]))
      std::printf("%s: %.3f ms, reference %.3f ms, %.2fx (medians)\n", p[0], reporter.real(p[1]), reporter.real(p[2]),
                  reporter.ratio(p[1], p[2]));
  return 0;
}
