// One display frame of 1,000 running spring animations through the shared animator (start
// values, solver, progress, end-value test, write-back into the targets, the done test), next
// to the same 1,000 springs stepped by a plain fourth-order Runge-Kutta loop over arrays in the
// same run (same constants, same 1 ms steps, same write of the new value and the same rest
// test). Targets: 0.5 ms a frame for the engine, at most 3 times the plain loop.
//
// The springs are four-component values (like "bounds") with bounciness 10 and speed 6 going
// from 0 to a rectangle far away, so none of them comes to rest within a round of 30 frames;
// every round starts over with fresh springs (outside the timed part). BM_EngineFrameLayers
// runs the same on real layers with the built-in "bounds" property, for reference: there the
// layers' own bookkeeping is part of each write.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Clock.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CALayer.h"

using namespace platform;

namespace {

constexpr int kSprings = 1000;
constexpr int kFramesPerRound = 30;
constexpr double kFrame = 1.0 / 60;

struct Target : Object {
  double v[4] = {0, 0, 0, 0};
};

std::shared_ptr<const KinAnimatableProperty> benchProperty() {
  static auto p = KinAnimatableProperty::propertyWithName("bench.rect", [](KinMutableAnimatableProperty& m) {
    m.setReadBlock([](Object& o, double out[4]) {
      auto& t = static_cast<Target&>(o);
      for (int i = 0; i < 4; ++i) out[i] = t.v[i];
    });
    m.setWriteBlock([](Object& o, const double in[4]) {
      auto& t = static_cast<Target&>(o);
      for (int i = 0; i < 4; ++i) t.v[i] = in[i];
    });
    m.setThreshold(1);
  });
  return p;
}

KinValue farAway(int i) { return KinValue::rect(CGRectMake(1000 + i, 500, 2000, 800 - i % 100)); }

std::shared_ptr<ManualClock> installClock() {
  static auto clock = [] {
    auto c = std::make_shared<ManualClock>();
    Clock::setCurrent(c);
    return c;
  }();
  return clock;
}

// Fresh springs on the objects; their first step (the pending pass) runs before timing.
template <class Obj>
void attachSprings(const std::vector<std::shared_ptr<Obj>>& objects,
                   const std::shared_ptr<const KinAnimatableProperty>& property) {
  for (int i = 0; i < kSprings; ++i) {
    auto s = KinSpringAnimation::animation();
    s->setProperty(property);
    s->setSpringBounciness(10);
    s->setSpringSpeed(6);
    s->setFromValue(KinValue::rect(CGRectMake(0, 0, 0, 0)));
    s->setToValue(farAway(i));
    kin_addAnimation(objects[i], s, "spring");
  }
  runMainUntilIdle();
}

template <class Obj>
void runEngine(benchmark::State& state, std::vector<std::shared_ptr<Obj>> objects,
               std::shared_ptr<const KinAnimatableProperty> property) {
  installClock();
  auto& animator = KinAnimator::sharedAnimator();
  double t = CACurrentMediaTime();
  int frame = kFramesPerRound;
  for (auto _ : state) {
    if (frame == kFramesPerRound) {
      for (auto& o : objects) kin_removeAllAnimations(*o);
      attachSprings(objects, property);
      t = CACurrentMediaTime();
      frame = 0;
    }
    t += kFrame;
    ++frame;
    auto start = std::chrono::steady_clock::now();
    animator.renderTime(t);
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  for (auto& o : objects) kin_removeAllAnimations(*o);
}

void BM_EngineFrame(benchmark::State& state) {
  std::vector<std::shared_ptr<Target>> targets;
  for (int i = 0; i < kSprings; ++i) targets.push_back(std::make_shared<Target>());
  runEngine(state, targets, benchProperty());
}

void BM_EngineFrameLayers(benchmark::State& state) {
  std::vector<std::shared_ptr<CALayer>> layers;
  for (int i = 0; i < kSprings; ++i) layers.push_back(std::make_shared<CALayer>());
  runEngine(state, layers, KinAnimatableProperty::propertyWithName("bounds"));
}

// The same springs as plain arrays: p = end - value, v = -velocity, RK4 at the solver's step.
struct PlainSprings {
  std::vector<std::array<double, 4>> p, v, to;
  std::vector<std::shared_ptr<Target>> targets;
  double k = 0, b = 0, m = 1, tp = 0.5, tv = 25, ta = 625;
  int resting = 0;

  PlainSprings() {
    KinSpringAnimation::convertBounciness(10, 6, &k, &b, &m);
    for (int i = 0; i < kSprings; ++i) targets.push_back(std::make_shared<Target>());
    p.resize(kSprings);
    v.resize(kSprings);
    to.resize(kSprings);
  }
  void reset() {
    for (int i = 0; i < kSprings; ++i) {
      const auto& c = farAway(i).components;
      for (int j = 0; j < 4; ++j) {
        to[i][j] = c[j];
        p[i][j] = c[j];
        v[i][j] = 0;
      }
    }
  }
  void step(std::array<double, 4>& pp, std::array<double, 4>& vv, std::array<double, 4>& acc, double h) const {
    auto a = [&](const std::array<double, 4>& x, const std::array<double, 4>& y, std::array<double, 4>& out) {
      for (int j = 0; j < 4; ++j) out[j] = -k / m * x[j] - b / m * y[j];
    };
    std::array<double, 4> aA, pB, vB, aB, pC, vC, aC, pD, vD, aD;
    a(pp, vv, aA);
    for (int j = 0; j < 4; ++j) pB[j] = pp[j] + vv[j] * h / 2, vB[j] = vv[j] + aA[j] * h / 2;
    a(pB, vB, aB);
    for (int j = 0; j < 4; ++j) pC[j] = pp[j] + vB[j] * h / 2, vC[j] = vv[j] + aB[j] * h / 2;
    a(pC, vC, aC);
    for (int j = 0; j < 4; ++j) pD[j] = pp[j] + vC[j] * h, vD[j] = vv[j] + aC[j] * h;
    a(pD, vD, aD);
    for (int j = 0; j < 4; ++j) {
      double dp = (vv[j] + 2 * (vB[j] + vC[j]) + vD[j]) / 6;
      double dv = (aA[j] + 2 * (aB[j] + aC[j]) + aD[j]) / 6;
      pp[j] += dp * h;
      vv[j] += dv * h;
      acc[j] = dv;
    }
  }
  void frame(double dt) {
    const double h = static_cast<double>(0.001f);
    for (int i = 0; i < kSprings; ++i) {
      std::array<double, 4> acc{};
      double left = dt;
      while (left >= h) {
        step(p[i], v[i], acc, h);
        left -= h;
      }
      if (left > 0) step(p[i], v[i], acc, left);
      double* out = targets[i]->v;
      for (int j = 0; j < 4; ++j) out[j] = to[i][j] - p[i][j];
      double v2 = 0, a2 = 0;
      bool near = true;
      for (int j = 0; j < 4; ++j) {
        near = near && std::abs(p[i][j]) < tp;
        v2 += v[i][j] * v[i][j];
        a2 += acc[j] * acc[j];
      }
      if (near && v2 < tv && a2 < ta) ++resting;
    }
  }
};

void BM_PlainRK4Frame(benchmark::State& state) {
  PlainSprings springs;
  int frame = kFramesPerRound;
  for (auto _ : state) {
    if (frame == kFramesPerRound) {
      springs.reset();
      frame = 0;
    }
    ++frame;
    auto start = std::chrono::steady_clock::now();
    springs.frame(kFrame);
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(springs.targets[0]->v[0]);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  benchmark::DoNotOptimize(springs.resting);
}

BENCHMARK(BM_EngineFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_PlainRK4Frame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_EngineFrameLayers)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(600);

// Prints the medians side by side after the usual table.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double engine = medians_["BM_EngineFrame"], plain = medians_["BM_PlainRK4Frame"];
    if (engine > 0 && plain > 0)
      std::printf("1,000 springs, one frame: engine %.1f us, plain RK4 loop %.1f us, ratio %.2f\n", engine, plain,
                  engine / plain);
    if (medians_.count("BM_EngineFrameLayers"))
      std::printf("the same on layers (\"bounds\"): %.1f us\n", medians_["BM_EngineFrameLayers"]);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  ComparingReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  return 0;
}
