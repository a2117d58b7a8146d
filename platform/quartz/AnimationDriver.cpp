/*
 * Keeps one never-destroyed driver holding weak references to layers and at most one one-shot
 * timer on the main run loop. watch records a layer and arms the timer for now. When the timer
 * fires, process asks each live layer to process its animations at the current media time, drops
 * layers that are gone or have no entries, and re-arms for the earliest time returned. reset,
 * hooked to process reset, invalidates the timer and forgets every layer.
 */
#include "platform/quartz/AnimationDriver.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Sandbox.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CALayer.h"

namespace platform {

AnimationDriver& AnimationDriver::shared() {
  static AnimationDriver* driver = [] {
    auto* d = new AnimationDriver;
    registerProcessReset([d] { d->reset(); });
    return d;
  }();
  return *driver;
}

void AnimationDriver::reset() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  layers_.clear();
}

void AnimationDriver::watch(const std::shared_ptr<CALayer>& layer) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  bool known = std::any_of(layers_.begin(), layers_.end(), [&](const auto& w) { return w.lock() == layer; });
  if (!known) layers_.push_back(layer);
  // Starts are reported from the run loop, never from inside addAnimation.
  arm(CACurrentMediaTime());
}

void AnimationDriver::arm(double due) {
  // While processing_ is set, calls from animation callbacks are ignored, and the arm at the end
  // of process covers them.
  if (processing_) return;  // process() re-arms at its end
  // A valid timer already due no later than the requested time is kept. Only an earlier due time
  // replaces it.
  if (timer_ && timer_->isValid() && armedFor_ <= due) return;
  if (timer_) timer_->invalidate();
  double delay = std::max(0.0, due - CACurrentMediaTime());
  // An animation repeating "for ever" (a repeat count of 2^63) ends centuries from now: no
  // timer for that.
  if (!(delay < 1e9)) return;
  armedFor_ = due;
  timer_ = Timer::create(delay, false, [](Timer&) { AnimationDriver::shared().process(); });
  RunLoop::main()->addTimer(timer_, kRunLoopCommonModes);
}

void AnimationDriver::process() {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  processing_ = true;
  timer_.reset();
  double next = std::numeric_limits<double>::infinity();
  // Repeat while callbacks add work that is already due.
  for (int round = 0; round < 16; ++round) {
    double t = CACurrentMediaTime();
    next = std::numeric_limits<double>::infinity();
    // Iterates a copy because callbacks may call watch and push onto layers_. New layers are seen
    // in the next round.
    auto layers = layers_;
    for (auto& w : layers) {
      auto layer = w.lock();
      if (!layer) continue;
      next = std::min(next, layer->processAnimations(t));
    }
    layers_.erase(std::remove_if(layers_.begin(), layers_.end(),
                                 [](const auto& w) {
                                   auto l = w.lock();
                                   return !l || l->animationEntries().empty();
                                 }),
                  layers_.end());
    if (next > CACurrentMediaTime()) break;
  }
  processing_ = false;
  // After 16 rounds with work still due, arm gets a past time and sets a zero delay.
  if (std::isfinite(next)) arm(next);
}

}  // namespace platform
