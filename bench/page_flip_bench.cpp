// One full page turn through the real page-flip container on the headless host, frame by
// frame at 640 x 1136 pixels: each display frame moves the clock by 1/60 s, runs the main loop
// (touches, the turn's timers and stage switch, layout) and composites the window as the host
// shows it. Reported: milliseconds per frame, median and worst, next to copying one full
// 640 x 1136 frame with memcpy in the same run. Target: every frame under 4 ms.
//
// Two pages with text and a picture each; the turns go back and forth between them. The
// first turn of each direction (the destination page drawn for the first time: text laid out
// and rasterised) is reported on its own as the cold turn. PAGE_FLIP_FRAMES=1 prints the
// milliseconds of every frame of every measured turn to standard error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Clock.h"
#include "platform/graphics/Screen.h"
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

struct Host {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<UIWindow> window;
  std::shared_ptr<flip_test::Pages> pages = std::make_shared<flip_test::Pages>(2);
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
};

using Ms = std::chrono::duration<double, std::milli>;

// One turn by a tap in the edge zone (forward from the first page, back from the second),
// frame by frame until it has ended; the milliseconds of every frame.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Process CPU milliseconds (all threads) of the frames of the last turn.
std::vector<double> g_cpu;

std::vector<double> turn(Host& h) {
  bool forward = h.pages->indexOf(h.flip->viewController()) == 0;
  CGPoint at = forward ? CGPointMake(300, 300) : CGPointMake(20, 300);
  std::vector<double> ms;
  g_cpu.clear();
  auto timed = [&](const std::function<void()>& input) {
    double c0 = processCpuMs();
    auto t0 = std::chrono::steady_clock::now();
    h.displayFrame(input);
    ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    g_cpu.push_back(processCpuMs() - c0);
  };
  timed([&] { h.window->touchDown(1, at); });
  timed([&] { h.window->touchUp(1, at); });  // the turn starts here
  while (h.flip->isAnimating()) timed(nullptr);
  timed(nullptr);  // the settled page
  return ms;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))];
}

std::map<std::string, double> g_report;

void BM_PageTurnFrames(benchmark::State& state) {
  Host h;
  std::vector<double> cold = turn(h);
  std::vector<double> coldBack = turn(h);
  cold.insert(cold.end(), coldBack.begin(), coldBack.end());
  std::vector<double> all, cpu;
  std::size_t turns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto ms = turn(h);
    cpu.insert(cpu.end(), g_cpu.begin(), g_cpu.end());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                           double(ms.size()));
    all.insert(all.end(), ms.begin(), ms.end());
    ++turns;
    if (std::getenv("PAGE_FLIP_FRAMES")) {
      for (double m : ms) std::fprintf(stderr, "%.2f ", m);
      std::fprintf(stderr, "\n");
    }
  }
  state.counters["frames_per_turn"] = double(all.size()) / double(std::max<std::size_t>(turns, 1));
  state.counters["median_ms"] = percentile(all, 0.5);
  state.counters["p99_ms"] = percentile(all, 0.99);
  state.counters["worst_ms"] = *std::max_element(all.begin(), all.end());
  state.counters["cold_worst_ms"] = *std::max_element(cold.begin(), cold.end());
  g_report["median"] = percentile(all, 0.5);
  g_report["p99"] = percentile(all, 0.99);
  g_report["worst"] = *std::max_element(all.begin(), all.end());
  g_report["cold_worst"] = *std::max_element(cold.begin(), cold.end());
  g_report["cold_median"] = percentile(cold, 0.5);
  g_report["frames"] = double(all.size());
  g_report["cpu_median"] = percentile(cpu, 0.5);
  g_report["cpu_worst"] = *std::max_element(cpu.begin(), cpu.end());
  state.counters["cpu_median_ms"] = g_report["cpu_median"];
  state.counters["cpu_worst_ms"] = g_report["cpu_worst"];
}
BENCHMARK(BM_PageTurnFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Compositing alone, of one frame in the middle of a turn (the front half edge-on at 45 degrees).
void BM_MidTurnComposite(benchmark::State& state) {
  Host h;
  h.flip->startFlipWithDirection(0);
  h.flip->flipTransition()->setStage(0, 0.5);
  h.frame();
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  for (auto _ : state) h.frame();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  state.counters["process_cpu_ms"] =
      (double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6) / double(state.iterations());
  h.flip->flipTransition()->setStage(0, 0);
  h.flip->endFlipAnimation(true, false, nullptr);
}
BENCHMARK(BM_MidTurnComposite)->Unit(benchmark::kMillisecond);

// The first frame of a turn: the halves rendered into images and laid on their layers, and the
// frame composited with the new layers; split into the build and the frame.
void BM_TurnStart(benchmark::State& state) {
  Host h;
  double buildMs = 0, frameMs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    h.flip->startFlipWithDirection(0);
    auto t1 = std::chrono::steady_clock::now();
    h.frame();
    auto t2 = std::chrono::steady_clock::now();
    buildMs += Ms(t1 - t0).count();
    frameMs += Ms(t2 - t1).count();
    state.PauseTiming();
    h.flip->flipTransition()->cleanupLayers();
    h.flip->flipTransition()->transitionDidComplete(false);
    h.flip->endFlipAnimation(true, false, nullptr);
    h.settle();
    state.ResumeTiming();
  }
  state.counters["build_ms"] = buildMs / double(state.iterations());
  state.counters["frame_ms"] = frameMs / double(state.iterations());
}
BENCHMARK(BM_TurnStart)->Unit(benchmark::kMillisecond);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint32_t> from(std::size_t(kWidth) * kHeight, 0xFF336699u), to(std::size_t(kWidth) * kHeight);
  std::vector<double> all;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    all.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  g_report["memcpy_median"] = percentile(all, 0.5);
  g_report["memcpy_worst"] = *std::max_element(all.begin(), all.end());
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_report.count("median") && g_report.count("memcpy_median"))
    std::printf(
        "page turn at %dx%d: %.0f frames, median %.3f ms, p99 %.3f ms, worst %.3f ms per frame (cold first turns: "
        "median %.3f, worst %.3f ms); process CPU per frame (all threads): median %.3f ms, worst %.3f ms; memcpy of "
        "one frame: median %.3f ms, worst %.3f ms (target: every frame under 4 ms)\n",
        kWidth, kHeight, g_report["frames"], g_report["median"], g_report["p99"], g_report["worst"], g_report["cold_median"],
        g_report["cold_worst"], g_report["cpu_median"], g_report["cpu_worst"], g_report["memcpy_median"],
        g_report["memcpy_worst"]);
  return 0;
}
