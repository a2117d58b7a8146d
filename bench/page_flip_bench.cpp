// Reading forward through pages never shown, through the real page-flip container on the
// headless host, frame by frame at 640 x 1136 pixels: each display frame moves the clock by
// 1/60 s, runs the main loop (touches, the turn's timers and stage switch, layout) and
// composites the window as the host shows it. Target: every frame under 4 ms.
//
// - ForwardThroughNewPages: one repetition is one reading: a new container over 21 new pages
//   (text, a picture), turned forward 20 times by a tap in the right edge zone; every turn goes
//   to a page whose controller has never been shown (its view loads during the touch that
//   starts the turn). Per repetition: the worst and the median frame.
// - CairoPixmanTurns (the reference, interleaved with it): the same reading done with the
//   libraries alone: for each turn the new page is drawn with Cairo and Pango (the same
//   picture, texts and fonts) into a new bitmap, and each frame is cleared and composited with
//   pixman (the flat halves copied, the turning half through its projective transform with
//   bilinear filtering), as many frames as the container's turns take.
// - MemcpyFrame: copying one full frame, a floor for any frame.
//
// Reported at the end: medians over the interleaved repetitions of each side's worst and median
// frame, their ratio, the most page faults in one frame, and the machine's load.
// PAGE_FLIP_FRAMES=1 prints every frame's milliseconds (and for the container its page
// faults) of every turn to standard error.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <pixman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/InterleavedMain.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Clock.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIWindow.h"
#include "tests/ui/FlipPages.h"
#include "ui/flip/LFFlipViewController.h"

using namespace platform;

namespace {

constexpr int kWidth = 640, kHeight = 1136;
constexpr double kFrame = 1.0 / 60;
constexpr int kTurns = 20;

using Ms = std::chrono::duration<double, std::milli>;

// Page faults of the process so far (first touches of new memory among them).
long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

// Per benchmark: the worst and median frame of every repetition, frames per turn, and the most
// page faults in one frame.
struct Figures {
  std::vector<double> worst, median;
  double framesPerTurn = 0;
  long faults = 0;
};
std::map<std::string, Figures> g_figures;

void record(benchmark::State& state, const std::string& name, const std::vector<double>& frames, int turns,
            long faults) {
  double worst = *std::max_element(frames.begin(), frames.end()), med = percentile(frames, 0.5);
  state.counters["worst_ms"] = worst;
  state.counters["median_ms"] = med;
  state.counters["frames"] = double(frames.size());
  auto& f = g_figures[name];
  f.worst.push_back(worst);
  f.median.push_back(med);
  f.framesPerTurn = double(frames.size()) / turns;
  f.faults = std::max(f.faults, faults);
  state.counters["faults"] = double(faults);
}

struct Host {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<UIWindow> window;
  std::shared_ptr<flip_test::Pages> pages = std::make_shared<flip_test::Pages>(kTurns + 1);
  std::shared_ptr<LFFlipViewController> flip;
  std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(std::size_t(kWidth) * kHeight);

  Host() {
    Clock::setCurrent(clock);
    window = UIWindow::create(UIScreen::mainScreen().bounds());
    window->makeKeyAndVisible();
    flip = std::make_shared<LFFlipViewController>(LFFlipViewControllerOrientationHorizontal);
    flip->setDataSource(pages);
    window->setRootViewController(flip);
    flip->setViewController(pages->pages[0], 0, false, nullptr);
    settle();
    frame();
  }
  ~Host() {
    window->setRootViewController(nullptr);
    window.reset();
    Clock::setCurrent(nullptr);
  }
  void settle() {
    runMainUntilIdle();
    window->layoutIfNeeded();
  }
  // The window as the headless host composites it, into the frame buffer.
  void frame() {
    window->layoutIfNeeded();
    CATransaction::flush();
    CACompositor::fill(pixels.data(), pixels.size(), 0xFF000000u);  // the host clears the frame first
    CATransform3D toPixels = CATransform3DMakeScale(2, 2, 1);
    CACompositor::composite(*window->layer(), pixels.data(), kWidth, kHeight, kWidth * 4, toPixels, 2);
    benchmark::DoNotOptimize(pixels.data());
  }
  // One display frame: the clock moves, the main loop runs (with what the finger does now),
  // the window is composited.
  void displayFrame(const std::function<void()>& input) {
    clock->advance(kFrame);
    if (input) input();
    settle();
    frame();
  }
  // One forward turn by a tap in the right edge zone, frame by frame until it has ended; the
  // milliseconds of every frame.
  std::vector<double> turn(long& mostFaults) {
    const CGPoint at = CGPointMake(300, 300);
    std::vector<double> ms;
    auto timed = [&](const std::function<void()>& input) {
      long f0 = minorFaults();
      auto t0 = std::chrono::steady_clock::now();
      displayFrame(input);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      long faults = minorFaults() - f0;
      mostFaults = std::max(mostFaults, faults);
      if (std::getenv("PAGE_FLIP_FRAMES")) std::fprintf(stderr, "%ld ", faults);
    };
    timed([&] { window->touchDown(1, at); });
    timed([&] { window->touchUp(1, at); });  // the turn starts here
    while (flip->isAnimating()) timed(nullptr);
    timed(nullptr);  // the settled page
    if (std::getenv("PAGE_FLIP_FRAMES")) std::fprintf(stderr, "faults\n");
    return ms;
  }
};

void printFrames(const std::vector<double>& ms) {
  if (!std::getenv("PAGE_FLIP_FRAMES")) return;
  for (double m : ms) std::fprintf(stderr, "%.2f ", m);
  std::fprintf(stderr, "\n");
}

void ForwardThroughNewPages(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<Host>();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the reader looks at the first page
    state.ResumeTiming();
    std::vector<double> all;
    long faults = 0;
    for (int i = 0; i < kTurns; ++i) {
      auto ms = h->turn(faults);
      printFrames(ms);
      all.insert(all.end(), ms.begin(), ms.end());
    }
    if (h->pages->indexOf(h->flip->viewController()) != kTurns) state.SkipWithError("did not reach the last page");
    double sum = 0;
    for (double m : all) sum += m;
    state.SetIterationTime(sum / 1000 / double(all.size()));
    record(state, "ours", all, kTurns, faults);
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(ForwardThroughNewPages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- the reference: the same reading with Cairo, Pango and pixman alone

// A page as the test pages show it, drawn with Cairo and Pango into a new bitmap of w x h pixels
// at scale 2 (background, title, picture, paragraph, page number).
cairo_surface_t* drawPage(int index, const cairo_surface_t* picture, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 2, 2);
  const double pw = w / 2.0, ph = h / 2.0;
  if (index % 2) cairo_set_source_rgb(cr, 0.98, 0.97, 0.93);
  else cairo_set_source_rgb(cr, 0.93, 0.96, 0.99);
  cairo_paint(cr);
  auto text = [&](const std::string& t, const char* font, double x, double y, double width, bool centre) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_width(layout, int(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    if (centre) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_text(layout, t.c_str(), -1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(desc);
    g_object_unref(layout);
  };
  cairo_set_source_rgb(cr, 0.15, 0.2, 0.35);
  text("第" + std::to_string(index + 1) + "页 Page " + std::to_string(index + 1), "Liberation Sans Bold 24px", 20, 24,
       pw - 40, false);
  cairo_save(cr);
  cairo_translate(cr, 20, 70);
  cairo_scale(cr, 0.5, 0.5);
  cairo_set_source_surface(cr, const_cast<cairo_surface_t*>(picture), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  text(
      "维安特纺织的员工可以在这里阅读公司新闻、查看每月工资单并申请证明。"
      " Staff read company news, see their monthly pay slips and file certificate requests. "
      "翻页时页面像纸一样翻转。 Pages turn like paper, with perspective and shadows.",
      "Liberation Sans 15px", 20, 262, pw - 40, false);
  text("— " + std::to_string(index + 1) + " —", "Liberation Sans 13px", 20, ph - 44, pw - 40, true);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

// The picture of a test page as a Cairo surface (made as the page makes it).
cairo_surface_t* pictureSurface(int index) {
  auto image = flip_test::picture(index, kWidth / 2.0 - 40, 180);
  auto cg = image->CGImage();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(cg->width()), int(cg->height()));
  cairo_surface_flush(s);
  for (std::size_t y = 0; y < cg->height(); ++y)
    std::memcpy(cairo_image_surface_get_data(s) + y * std::size_t(cairo_image_surface_get_stride(s)),
                cg->bytes() + y * cg->bytesPerRow(), cg->width() * 4);
  cairo_surface_mark_dirty(s);
  return s;
}

pixman_image_t* wrap(cairo_surface_t* s) {
  return pixman_image_create_bits(PIXMAN_a8r8g8b8, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s),
                                  reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s)),
                                  cairo_image_surface_get_stride(s));
}

// One frame of a forward turn at progress p (0...2): the left half of the source and the right
// half of the destination flat, the turning half (the source's right half, then the
// destination's left half) through the perspective rotation about the spine.
void referenceFrame(pixman_image_t* target, pixman_image_t* from, pixman_image_t* to, double p) {
  const int half = kWidth / 2;
  pixman_color_t black{0, 0, 0, 0xFFFF};
  pixman_image_t* fill = pixman_image_create_solid_fill(&black);
  pixman_image_composite32(PIXMAN_OP_SRC, fill, nullptr, target, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
  pixman_image_unref(fill);
  pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, target, 0, 0, 0, 0, 0, 0, half, kHeight);
  pixman_image_composite32(PIXMAN_OP_SRC, to, nullptr, target, half, 0, 0, 0, half, 0, half, kHeight);
  const bool first = p < 1;
  const double angle = (first ? p : 2 - p) * M_PI / 2;  // away from flat
  pixman_image_t* turning = first ? from : to;
  // In pixels: the perspective of the container (eye over the page's middle, at 4.67 half-page
  // widths), z = d sin(angle) toward the eye for the distance d from the spine, y about the
  // page's middle; [X Y W] = H [d y 1], d = x - half, y = y - middle.
  const double m34 = -1.0 / (kWidth / 2.0 * 4.6666667), cy = kHeight / 2.0;
  const double c = std::cos(angle), s = std::sin(angle) * (first ? 1 : -1);
  pixman_f_transform fwd{}, shiftIn{}, h{}, inv{};
  fwd.m[0][0] = c + half * m34 * s, fwd.m[0][1] = 0, fwd.m[0][2] = half;
  fwd.m[1][0] = cy * m34 * s, fwd.m[1][1] = 1, fwd.m[1][2] = cy;
  fwd.m[2][0] = m34 * s, fwd.m[2][1] = 0, fwd.m[2][2] = 1;
  pixman_f_transform_init_translate(&shiftIn, -half, -cy);
  pixman_f_transform_multiply(&h, &fwd, &shiftIn);
  if (!pixman_f_transform_invert(&inv, &h)) return;
  pixman_transform_t xt;
  if (!pixman_transform_from_pixman_f_transform(&xt, &inv)) return;
  pixman_image_set_transform(turning, &xt);
  pixman_image_set_filter(turning, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  const int x0 = first ? half : 0;
  pixman_image_composite32(PIXMAN_OP_OVER, turning, nullptr, target, x0, 0, 0, 0, x0, 0, half, kHeight);
  pixman_image_set_transform(turning, nullptr);
}

void CairoPixmanTurns(benchmark::State& state) {
  const double framesPerTurn = g_figures.count("ours") ? g_figures["ours"].framesPerTurn : 33;
  const int frames = std::max(3, int(std::lround(framesPerTurn)));
  std::vector<cairo_surface_t*> pictures = {pictureSurface(0), pictureSurface(1)};
  std::vector<std::uint32_t> pixels(std::size_t(kWidth) * kHeight);
  pixman_image_t* target = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, pixels.data(), kWidth * 4);
  for (auto _ : state) {
    std::vector<double> all;
    long faults = 0;
    cairo_surface_t* shown = drawPage(0, pictures[0], kWidth, kHeight);
    for (int i = 0; i < kTurns; ++i) {
      std::vector<double> ms;
      cairo_surface_t* next = nullptr;
      pixman_image_t *from = nullptr, *to = nullptr;
      for (int f = 0; f < frames; ++f) {
        long f0 = minorFaults();
        auto t0 = std::chrono::steady_clock::now();
        if (f == 0) {
          next = drawPage(i + 1, pictures[std::size_t((i + 1) % 2)], kWidth, kHeight);
          from = wrap(shown);
          to = wrap(next);
        }
        referenceFrame(target, from, to, 2.0 * f / (frames - 1));
        benchmark::DoNotOptimize(pixels.data());
        ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        faults = std::max(faults, minorFaults() - f0);
      }
      pixman_image_unref(from);
      pixman_image_unref(to);
      cairo_surface_destroy(shown);
      shown = next;
      printFrames(ms);
      all.insert(all.end(), ms.begin(), ms.end());
    }
    cairo_surface_destroy(shown);
    double sum = 0;
    for (double m : all) sum += m;
    state.SetIterationTime(sum / 1000 / double(all.size()));
    record(state, "reference", all, kTurns, faults);
  }
  pixman_image_unref(target);
  for (auto* p : pictures) cairo_surface_destroy(p);
}
BENCHMARK(CairoPixmanTurns)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint32_t> from(std::size_t(kWidth) * kHeight, 0xFF336699u), to(std::size_t(kWidth) * kHeight);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(MemcpyFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  auto med = [](const std::vector<double>& v) { return percentile(v, 0.5); };
  if (g_figures.count("ours") && g_figures.count("reference")) {
    const auto &o = g_figures["ours"], &r = g_figures["reference"];
    std::printf(
        "forward through %d new pages at %dx%d, %.0f frames a turn, medians of %zu interleaved repetitions: worst "
        "frame "
        "%.3f ms (reference %.3f ms, %.2fx), median frame %.3f ms (reference %.3f ms, %.2fx); worst frame of all "
        "repetitions %.3f ms; most page faults in one frame %ld (reference %ld); memcpy of one frame %.3f ms (target: "
        "every frame under 4 ms)\n",
        kTurns, kWidth, kHeight, o.framesPerTurn, o.worst.size(), med(o.worst), med(r.worst),
        med(r.worst) > 0 ? med(o.worst) / med(r.worst) : 0.0, med(o.median), med(r.median),
        med(r.median) > 0 ? med(o.median) / med(r.median) : 0.0, *std::max_element(o.worst.begin(), o.worst.end()),
        o.faults, r.faults, reporter.real("MemcpyFrame") / 1000);
  }
  return 0;
}
