/*
 * Keeps a per-thread stack of transaction frames. begin pushes an explicit frame, while the first
 * change made with no frame open pushes an implicit one and posts a flush to the main run loop.
 * Getters search from the innermost frame outwards, and setters write to the innermost. Committing
 * a frame marks its attached layers on screen and lets its completion tracker fire once its
 * counted animations are done. A process reset bumps a shared generation, and each thread discards
 * its stack on its next use. CADisplayLink runs a one-shot timer per frame, aligned to a 60 Hz
 * grid.
 */
#include "platform/quartz/CATransaction.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

// Counts the animations an open completion block waits for.
struct CATransactionTracker {
  std::function<void()> block;
  // Animations counted but not yet finished; the block can fire only at 0 and after commit.
  long pending = 0;
  bool committed = false;
  bool fired = false;
};

namespace {

struct Frame {
  bool implicit = false;
  std::optional<double> duration;
  std::shared_ptr<CAMediaTimingFunction> timing;
  // Kept separate from timing so that a frame that explicitly sets a null timing function still
  // hides the values of outer frames.
  bool hasTiming = false;
  std::optional<bool> disableActions;
  std::shared_ptr<CATransactionTracker> tracker;  // made when a completion block is set
  // Held weakly, so a layer freed before the commit is skipped.
  std::vector<std::weak_ptr<CALayer>> attached;
};

struct State {
  std::vector<Frame> frames;
  bool implicitScheduled = false;
  std::uint64_t generation = 0;
};

State& state() {
  thread_local State s;
  return s;
}

std::uint64_t& resetGeneration() {
  static std::uint64_t g = 0;
  return g;
}

void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, [] { registerProcessReset([] { ++resetGeneration(); }); });
}

State& live() {
  ensureRegistered();
  State& s = state();
  // If a reset happened since this thread last used its state, the state is replaced by an empty
  // one, dropping open frames and the scheduled-flush flag.
  if (s.generation != resetGeneration()) {
    s = State{};
    s.generation = resetGeneration();
  }
  return s;
}

void maybeFire(const std::shared_ptr<CATransactionTracker>& t) {
  if (!t || t->fired || !t->committed || t->pending > 0) return;
  t->fired = true;
  // The block is moved out and cleared so its captures are released. A tracker with no block is
  // still marked fired.
  auto block = std::move(t->block);
  t->block = nullptr;
  if (!block) return;
  // Completion blocks run from the main run loop, never inside the call that ended the animation.
  RunLoop::main()->perform([block = std::move(block)] { block(); });
}

void markOnScreen(CALayer* layer, int depth = 0);

Frame& top() {
  State& s = live();
  if (s.frames.empty()) {
    Frame f;
    f.implicit = true;
    s.frames.push_back(std::move(f));
    if (!s.implicitScheduled) {
      s.implicitScheduled = true;
      std::uint64_t gen = s.generation;
      // The posted flush checks the generation, so a reset between posting and running leaves the
      // fresh stack alone. It clears the flag before flushing so later changes can post again.
      RunLoop::main()->perform([gen] {
        State& st = live();
        if (st.generation != gen) return;
        st.implicitScheduled = false;
        CATransaction::flush();
      });
    }
  }
  return s.frames.back();
}

void commitFrame(Frame f) {
  for (auto& w : f.attached)
    if (auto l = w.lock()) markOnScreen(l.get());
  if (f.tracker) {
    f.tracker->committed = true;
    maybeFire(f.tracker);
  }
}

}  // namespace

struct CALayerAccess {
  static void setOnScreen(CALayer& l) { l.onScreen_ = true; }
  static const std::vector<std::shared_ptr<CALayer>>& subs(CALayer& l) { return l.sublayers_; }
  static const std::shared_ptr<CALayer>& mask(CALayer& l) { return l.mask_; }
};

namespace {
void markOnScreen(CALayer* layer, int depth) {
  // Depth is capped at 4096 to bound the recursion on very deep trees.
  if (!layer || depth > 4096) return;
  CALayerAccess::setOnScreen(*layer);
  if (auto& m = CALayerAccess::mask(*layer)) markOnScreen(m.get(), depth + 1);
  for (auto& s : CALayerAccess::subs(*layer)) markOnScreen(s.get(), depth + 1);
}
}  // namespace

void CATransaction::begin() {
  State& s = live();
  // An explicit transaction nests inside the implicit one when that is open.
  s.frames.push_back(Frame{});
}

void CATransaction::commit() {
  State& s = live();
  // An empty stack or an implicit top frame leaves nothing explicit to close, so the call does
  // nothing.
  if (s.frames.empty() || s.frames.back().implicit) return;
  Frame f = std::move(s.frames.back());
  s.frames.pop_back();
  // Layers attached inside a nested transaction go on screen with the outermost commit.
  bool outermost = s.frames.empty();
  // The inner tracker is still marked committed now; only the layer list waits for the parent
  // frame.
  if (!outermost) {
    auto& parent = s.frames.back().attached;
    parent.insert(parent.end(), f.attached.begin(), f.attached.end());
    f.attached.clear();
  }
  commitFrame(std::move(f));
}

void CATransaction::flush() {
  State& s = live();
  // Close any explicit transactions left open above the implicit one? No: only the implicit one.
  if (s.frames.size() == 1 && s.frames.front().implicit) {
    Frame f = std::move(s.frames.front());
    s.frames.clear();
    commitFrame(std::move(f));
  }
}

double CATransaction::animationDuration() {
  State& s = live();
  for (auto it = s.frames.rbegin(); it != s.frames.rend(); ++it)
    if (it->duration) return *it->duration;
  return 0.25;
}

void CATransaction::setAnimationDuration(double seconds) { top().duration = seconds; }

std::shared_ptr<CAMediaTimingFunction> CATransaction::animationTimingFunction() {
  State& s = live();
  for (auto it = s.frames.rbegin(); it != s.frames.rend(); ++it)
    if (it->hasTiming) return it->timing;
  return nullptr;
}

void CATransaction::setAnimationTimingFunction(std::shared_ptr<CAMediaTimingFunction> f) {
  Frame& t = top();
  t.timing = std::move(f);
  t.hasTiming = true;
}

bool CATransaction::disableActions() {
  State& s = live();
  for (auto it = s.frames.rbegin(); it != s.frames.rend(); ++it)
    if (it->disableActions) return *it->disableActions;
  return false;
}

void CATransaction::setDisableActions(bool disable) { top().disableActions = disable; }

std::function<void()> CATransaction::completionBlock() {
  State& s = live();
  // Only the innermost frame is looked at, and a block that has already fired reads as empty.
  if (s.frames.empty() || !s.frames.back().tracker) return nullptr;
  return s.frames.back().tracker->block;
}

void CATransaction::setCompletionBlock(std::function<void()> block) {
  Frame& f = top();
  if (f.tracker && !f.tracker->fired) {
    // A second block replaces the first; animations already counted keep counting.
    f.tracker->block = std::move(block);
    return;
  }
  f.tracker = std::make_shared<CATransactionTracker>();
  f.tracker->block = std::move(block);
}

std::vector<std::shared_ptr<CATransactionTracker>> CATransaction::trackAddedAnimation() {
  State& s = live();
  if (s.frames.empty()) top();
  std::vector<std::shared_ptr<CATransactionTracker>> out;
  // Every open frame's unfired tracker counts the animation, so an outer completion waits for
  // animations added in nested transactions. The caller hands each returned tracker back to
  // trackerDone.
  for (auto& f : s.frames)
    if (f.tracker && !f.tracker->fired) {
      ++f.tracker->pending;
      out.push_back(f.tracker);
    }
  return out;
}

void CATransaction::trackerDone(const std::shared_ptr<CATransactionTracker>& t) {
  if (!t) return;
  // pending never drops below 0, so extra calls only retry firing.
  if (t->pending > 0) --t->pending;
  maybeFire(t);
}

void CATransaction::layerAttached(const std::shared_ptr<CALayer>& layer) {
  if (!layer) return;
  top().attached.push_back(layer);
}

// ---- display link ----

std::shared_ptr<CADisplayLink> CADisplayLink::displayLinkWithBlock(Block block) {
  return std::make_shared<CADisplayLink>(std::move(block));
}

CADisplayLink::CADisplayLink(Block block) : block_(std::move(block)) {}

CADisplayLink::~CADisplayLink() {
  if (timer_) timer_->invalidate();
}

void CADisplayLink::addToRunLoop(const std::string& mode) {
  if (!valid_) return;
  added_ = true;
  mode_ = mode;
  schedule();
}

void CADisplayLink::removeFromRunLoop() {
  added_ = false;
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void CADisplayLink::invalidate() {
  valid_ = false;
  removeFromRunLoop();
  block_ = nullptr;
}

void CADisplayLink::setPaused(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  if (paused) {
    if (timer_) timer_->invalidate();
    timer_.reset();
  } else {
    schedule();
  }
}

void CADisplayLink::setFrameInterval(long n) { frameInterval_ = std::max(1L, n); }

void CADisplayLink::schedule() {
  if (!added_ || paused_ || !valid_ || (timer_ && timer_->isValid())) return;
  // The timer captures a weak pointer, so it does not keep the link alive.
  std::weak_ptr<CADisplayLink> weak = weak_from_this();
  // Frames fall on the 60 Hz grid of the one clock.
  double now = CACurrentMediaTime();
  double period = 1.0 / 60.0;
  // At now = 1.0 s, now / period is 60, so the next frame is at 61 / 60 ≈ 1.0167 s. The 1e-9 stops
  // a time on a grid point, divided slightly low, from scheduling a frame at now itself.
  double next = (std::floor(now / period + 1e-9) + 1) * period;
  timer_ = Timer::create(std::max(0.0, next - now - 1e-6), false, [weak](Timer&) {
    if (auto self = weak.lock()) self->tick();
  });
  RunLoop::main()->addTimer(timer_, mode_.empty() ? kRunLoopCommonModes : mode_);
}

void CADisplayLink::tick() {
  // Clearing the timer first lets schedule create the next one, since schedule refuses while a
  // valid timer is held.
  timer_.reset();
  if (!valid_ || paused_ || !added_) return;
  // keep holds the link alive even if the block drops the last outside reference.
  auto keep = shared_from_this();
  double period = 1.0 / 60.0;
  timestamp_ = std::floor(CACurrentMediaTime() / period + 1e-9) * period;
  // The next frame is scheduled before the block runs, so a block that pauses or invalidates the
  // link also cancels that timer.
  schedule();
  // With frameInterval 2, the first tick leaves the counter at 1, and the second tick fires the
  // block and resets the counter to 0.
  if (++frameCounter_ >= frameInterval_) {
    frameCounter_ = 0;
    if (block_) block_(*this);
  }
}

}  // namespace platform
