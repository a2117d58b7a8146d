// One frame of a page turn composited at 640 x 1136 pixels (two full-page layers and the two
// half-page layers turned under perspective with their gradient shadows), against copying
// one 640 x 1136 ARGB frame with memcpy in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/quartz/CATransaction.h"

using namespace platform;

namespace {

constexpr int kWidth = 640, kHeight = 1136;

std::shared_ptr<CGImage> pageImage(CGColor ink, CGColor paper, double wPt, double hPt) {
  auto ctx = CGContext::createBitmap(size_t(wPt * 2), size_t(hPt * 2), 8, 0, CGColorSpace::deviceRGB(),
                                     kCGImageAlphaPremultipliedFirst);
  ctx->scaleCTM(2, 2);
  ctx->setFillColor(paper);
  ctx->fillRect(CGRectMake(0, 0, wPt, hPt));
  ctx->setFillColor(ink);
  for (int line = 0; line < 40; ++line) ctx->fillRect(CGRectMake(16, 20 + line * 13, wPt - 32 - (line % 3) * 40, 6));
  return ctx->makeImage();
}

std::shared_ptr<CAGradientLayer> shadow(const CGRect& frame, bool spineOnLeft, double opacity) {
  auto g = CAGradientLayer::layer();
  g->setFrame(frame);
  CGColor half{0, 0, 0, 0.5}, black{0, 0, 0, 1}, clear{0, 0, 0, 0};
  if (spineOnLeft) {
    g->setColors({half, black, clear});
    g->setLocations({0, 0.1, 1});
    g->setStartPoint({0, 0.5});
    g->setEndPoint({0.5, 0.5});
  } else {
    g->setColors({clear, black, half});
    g->setLocations({0, 0.9, 1});
    g->setStartPoint({0.5, 0.5});
    g->setEndPoint({1, 0.5});
  }
  g->setOpacity(opacity);
  return g;
}

struct PageTurn {
  std::shared_ptr<CALayer> root;
  PageTurn() {
    CATransaction::begin();
    CATransaction::setDisableActions(true);
    root = CALayer::layer();
    root->setBounds(CGRectMake(0, 0, 320, 568));
    root->setBackgroundColor(CGColor{0, 0, 0, 1});
    CATransform3D persp = CATransform3DIdentity;
    persp.m34 = -1 / 746.666672;
    root->setSublayerTransform(persp);
    // The destination page underneath and the source page (its right half masked off by the
    // turning layers in the real flip; here simply a full layer).
    for (int i = 0; i < 2; ++i) {
      auto page = CALayer::layer();
      page->setFrame(CGRectMake(0, 0, 320, 568));
      page->setContentsScale(2);
      page->setContents(pageImage(i ? CGColor{0.2, 0.2, 0.3, 1} : CGColor{0.4, 0.1, 0.1, 1},
                                  i ? CGColor{0.98, 0.97, 0.94, 1} : CGColor{0.93, 0.95, 0.98, 1}, 320, 568));
      root->addSublayer(page);
    }
    // The front half turning up from the right and the back half coming down on the left.
    struct Half {
      double anchorX, angle;
      bool spineOnLeft;
    } halves[] = {{0, -M_PI / 180 * 60, true}, {1, M_PI / 180 * 25, false}};
    for (const auto& h : halves) {
      auto half = CALayer::layer();
      half->setBounds(CGRectMake(0, 0, 160, 570));
      half->setAnchorPoint({h.anchorX, 0.5});
      half->setPosition({160, 284});
      half->setContentsScale(2);
      half->setContents(pageImage(CGColor{0.1, 0.3, 0.2, 1}, CGColor{1, 1, 1, 1}, 160, 570));
      half->setTransform(CATransform3DMakeRotation(h.angle, 0, 1, 0));
      half->addSublayer(shadow(CGRectMake(0, 1, 160, 568), h.spineOnLeft, 0.1));
      root->addSublayer(half);
    }
    CATransaction::commit();
  }
};

void BM_CompositePageTurnFrame(benchmark::State& state) {
  PageTurn scene;
  std::vector<uint32_t> frame(size_t(kWidth) * kHeight);
  CATransform3D toPixels = CATransform3DMakeScale(2, 2, 1);
  // The first frame rasterises and caches every layer's content.
  CACompositor::composite(*scene.root, frame.data(), kWidth, kHeight, kWidth * 4, toPixels, 2);
  // CPU time of every thread of the process (the compositor spreads large layers over the
  // global queue), per frame: what a frame costs on a machine that is not shared.
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  for (auto _ : state) {
    CACompositor::composite(*scene.root, frame.data(), kWidth, kHeight, kWidth * 4, toPixels, 2);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double cpuMs = (double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6);
  state.counters["process_cpu_ms_per_frame"] = cpuMs / double(state.iterations());
}
BENCHMARK(BM_CompositePageTurnFrame)->Unit(benchmark::kMillisecond);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint32_t> from(size_t(kWidth) * kHeight, 0xFF336699u), to(size_t(kWidth) * kHeight);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * 4);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

// Prints ms per frame of both and their ratio after the usual table.
class FrameReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double c = ms_["BM_CompositePageTurnFrame"], m = ms_["BM_MemcpyFrame"];
    if (c > 0 && m > 0)
      std::printf("page-turn frame %.3f ms, memcpy frame %.3f ms, ratio %.1fx (target: at most 4 ms per frame)\n", c, m,
                  c / m);
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  Clock::setCurrent(std::make_shared<ManualClock>());
  benchmark::Initialize(&argc, argv);
  FrameReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
