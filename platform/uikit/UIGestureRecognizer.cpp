/*
 * Runs gesture recognizers as state machines and settles recognizers that share touches through a
 * GestureArena. Subclass touch callbacks call setState. A recognition request (Began, or Ended
 * straight from Possible) is checked against failure requirements, the delegate and views, and the
 * arena's active members; it may wait in pendingState_ until the recognizers it depends on fail.
 * transition then stores the state, tells the arena and sends actions. The arena fails the losers
 * when one member recognizes, retries waiting members as others fail, and sweep resets and drops
 * members that have finished.
 */
#include "platform/uikit/UIGestureRecognizer.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/uikit/UIView.h"

namespace platform {

namespace {

using State = UIGestureRecognizerState;

// Began and Changed are the in-progress states; Ended, Cancelled and Failed stay until a reset.
bool active(State s) { return s == State::Began || s == State::Changed; }
bool done(State s) { return s == State::Ended || s == State::Cancelled || s == State::Failed; }

// Averages the touches' window positions: touches at (0, 0) and (10, 20) give (5, 10). An empty
// set returns the default-constructed point.
CGPoint centroid(const UITouchSet& touches) {
  CGPoint c;
  if (touches.empty()) return c;
  for (auto& t : touches) {
    CGPoint p = t->locationInView(nullptr);
    c.x += p.x;
    c.y += p.y;
  }
  c.x /= static_cast<CGFloat>(touches.size());
  c.y /= static_cast<CGFloat>(touches.size());
  return c;
}

CGFloat distance(CGPoint a, CGPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The callback locks a weak reference, so a pending timer never keeps its recognizer alive and
// does nothing once the recognizer is gone.
std::shared_ptr<Timer> schedule(double seconds, std::weak_ptr<Object> weak, std::function<void(Object&)> fire) {
  auto timer = Timer::create(seconds, false, [weak, fire](Timer&) {
    if (auto self = weak.lock()) fire(*self);
  });
  RunLoop::main()->addTimer(timer, kRunLoopCommonModes);
  return timer;
}

}  // namespace

// ---------------------------------------------------------------- base

UIGestureRecognizer::~UIGestureRecognizer() = default;

void UIGestureRecognizer::addTarget(const void* target, Action action) {
  if (action) targets_.push_back({target, std::move(action)});
}

// Removes every entry with exactly this identity, so a null target removes only entries added with
// null, unlike UIControl's removeTarget.
void UIGestureRecognizer::removeTarget(const void* target) {
  targets_.erase(
      std::remove_if(targets_.begin(), targets_.end(), [target](const Target& t) { return t.target == target; }),
      targets_.end());
}

// Enabling only sets the flag. Disabling cancels a gesture in progress and fails a possible one
// that has touches down.
void UIGestureRecognizer::setEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled) return;
  if (active(state_)) setState(State::Cancelled);
  else if (state_ == State::Possible && !touches_.empty()) setState(State::Failed);
}

// Null and self are ignored. The other recognizer is held weakly, and adding it twice keeps two
// entries.
void UIGestureRecognizer::requireGestureRecognizerToFail(const std::shared_ptr<UIGestureRecognizer>& other) {
  if (other && other.get() != this) requiredToFail_.push_back(other);
}

CGPoint UIGestureRecognizer::locationInView(const UIView* view) const {
  // After resetInternal clears the touches, lastLocation_ holds their final centroid, so actions
  // that run after the fingers lift still read where the gesture ended.
  CGPoint p = touches_.empty() ? lastLocation_ : centroid(touches_);
  return view ? view->convertPointFromView(p, nullptr) : p;
}

CGPoint UIGestureRecognizer::locationOfTouch(std::size_t index, const UIView* view) const {
  if (index >= touches_.size()) return CGPointZero;
  return touches_[index]->locationInView(view);
}

void UIGestureRecognizer::touchesBegan(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesMoved(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {}
void UIGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) {}

void UIGestureRecognizer::ignoreTouch(const std::shared_ptr<UITouch>& touch, UIEvent*) {
  touches_.erase(std::remove(touches_.begin(), touches_.end(), touch), touches_.end());
}

bool UIGestureRecognizer::shouldBegin() {
  if (auto d = delegate(); d && !d->gestureRecognizerShouldBegin(*this)) return false;
  // The recognizer's view and the views under its touches may refuse (a control keeps a
  // single tap of an ancestor from taking its own tap).
  std::vector<UIView*> asked;
  // Each view is asked at most once, even when several touches lie in the same view, and a missing
  // view counts as agreeing.
  auto ask = [&](const std::shared_ptr<UIView>& v) {
    if (!v || std::find(asked.begin(), asked.end(), v.get()) != asked.end()) return true;
    asked.push_back(v.get());
    return v->gestureRecognizerShouldBegin(*this);
  };
  if (!ask(view())) return false;
  for (auto& t : touches_)
    if (!ask(t->view())) return false;
  return true;
}

// Combines the explicit requirements that are still alive with arena members that declare, through
// shouldBeRequiredToFailByGestureRecognizer, that this one must wait for them, without duplicates.
std::vector<std::shared_ptr<UIGestureRecognizer>> UIGestureRecognizer::failureRequirements() const {
  std::vector<std::shared_ptr<UIGestureRecognizer>> out;
  for (auto& w : requiredToFail_)
    if (auto other = w.lock()) out.push_back(other);
  if (auto arena = arena_.lock()) {
    for (auto& m : arena->members())
      if (m.get() != this && std::find(out.begin(), out.end(), m) == out.end() &&
          m->shouldBeRequiredToFailByGestureRecognizer(*this))
        out.push_back(m);
  }
  return out;
}

bool UIGestureRecognizer::requiresFailureOf(const UIGestureRecognizer& other) const {
  if (std::any_of(requiredToFail_.begin(), requiredToFail_.end(),
                  [&other](const auto& w) { return w.lock().get() == &other; }))
    return true;
  return &other != this && other.shouldBeRequiredToFailByGestureRecognizer(*this);
}

bool UIGestureRecognizer::waitsOnFailures() const {
  auto arena = arena_.lock();
  for (auto& other : failureRequirements()) {
    if (other->state_ == State::Failed) continue;
    // One that takes no part in these touches cannot recognize any more.
    if (other->state_ == State::Possible && (!arena || !arena->contains(other.get()))) continue;
    // Any remaining requirement that is still Possible and shares the arena keeps this recognizer
    // waiting.
    if (other->state_ == State::Possible) return true;
  }
  return false;
}

void UIGestureRecognizer::setState(State requested) {
  // Holds a reference while actions and arena callbacks run, since they may release the last
  // outside owner; the recognizer must therefore be owned by a std::shared_ptr.
  auto keep = shared_from_this();
  auto arena = arena_.lock();
  // Began, or Ended straight from Possible as a tap reports it, counts as recognition and can only
  // leave Possible.
  if (requested == State::Began || (requested == State::Ended && state_ == State::Possible)) {
    if (state_ != State::Possible) return;
    for (auto& other : failureRequirements()) {
      // A requirement that has already recognized means this one can never begin, so it fails at
      // once.
      if (other->state_ == State::Ended || active(other->state_)) {
        transition(State::Failed);
        return;
      }
    }
    // It also fails when the delegate or a view refuses, or when another arena member is in
    // progress and the two cannot run simultaneously.
    if (!shouldBegin() || (arena && arena->blocked(*this))) {
      transition(State::Failed);
      return;
    }
    // The request is parked until GestureArena::failed retries it. For example, a single tap made
    // to require a double tap's failure parks Ended here until the double tap's interval timer
    // fails that double tap.
    if (waitsOnFailures()) {
      pendingState_ = requested;
      return;
    }
    transition(requested);
    return;
  }
  if (requested == State::Changed) {
    if (active(state_)) transition(State::Changed);
    return;
  }
  // Ending or cancelling needs a gesture in progress. Cancelling a merely possible one becomes
  // Failed, and ending a gesture that has already ended does nothing.
  if (requested == State::Ended || requested == State::Cancelled) {
    if (active(state_)) transition(requested);
    else if (state_ == State::Possible && requested == State::Cancelled) transition(State::Failed);
    return;
  }
  if (requested == State::Failed) {
    if (state_ == State::Possible) transition(State::Failed);
    return;
  }
  // Possible is written directly, with no actions and no arena notice; any other request is
  // ignored.
  if (requested == State::Possible) state_ = State::Possible;
}

void UIGestureRecognizer::transition(State s) {
  auto arena = arena_.lock();
  state_ = s;
  pendingState_ = State::Possible;
  // Failure is reported to the arena, which may release waiting recognizers, but no actions are
  // sent.
  if (s == State::Failed) {
    if (arena) arena->failed(*this);
    return;
  }
  // The arena hears of a recognition before the actions run, so competing recognizers have already
  // failed when targets are called. Changed and Cancelled only send actions.
  if ((s == State::Began || s == State::Ended) && arena) arena->recognized(*this);
  sendActions();
}

void UIGestureRecognizer::sendActions() {
  std::vector<Target> targets = targets_;
  for (auto& t : targets) t.action(*this);
}

// Called from sweep. A subclass clears its own fields in reset, which runs last, after the base
// state is back at Possible.
void UIGestureRecognizer::resetInternal() {
  if (!touches_.empty()) lastLocation_ = centroid(touches_);
  touches_.clear();
  state_ = State::Possible;
  pendingState_ = State::Possible;
  reset();
}

// ---------------------------------------------------------------- arena

void GestureArena::add(const std::shared_ptr<UIGestureRecognizer>& r) {
  // A recognizer already present is not added again; each member keeps only a weak back reference
  // to the arena.
  if (contains(r.get())) return;
  members_.push_back(r);
  r->arena_ = weak_from_this();
}

bool GestureArena::contains(const UIGestureRecognizer* r) const {
  return std::any_of(members_.begin(), members_.end(), [r](const auto& m) { return m.get() == r; });
}

// Either delegate may allow the pair, and each is asked with its own recognizer first; with no
// delegates, two recognizers never run together.
bool GestureArena::simultaneous(UIGestureRecognizer& a, UIGestureRecognizer& b) {
  if (auto d = a.delegate(); d && d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(a, b))
    return true;
  if (auto d = b.delegate(); d && d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(b, a))
    return true;
  return false;
}

bool GestureArena::blocked(const UIGestureRecognizer& r) const {
  for (auto& m : members_) {
    if (m.get() == &r) continue;
    if ((active(m->state_) || m->state_ == State::Ended) && !simultaneous(*m, const_cast<UIGestureRecognizer&>(r)))
      return true;
  }
  return false;
}

void GestureArena::recognized(UIGestureRecognizer& r) {
  // Copies the members, because failing one calls back into failed, which walks the members again.
  std::vector<std::shared_ptr<UIGestureRecognizer>> others = members_;
  for (auto& m : others) {
    if (m.get() == &r || m->state_ != State::Possible) continue;
    // Every other still-possible member fails if it waits on r's failure or cannot run alongside
    // r.
    if (m->requiresFailureOf(r) || !simultaneous(r, *m)) m->transition(State::Failed);
  }
  if (r.cancelsTouchesInView_ && cancelViewTouches_) cancelViewTouches_(r.touches_);
}

void GestureArena::failed(UIGestureRecognizer&) {
  std::vector<std::shared_ptr<UIGestureRecognizer>> waiting = members_;
  for (auto& m : waiting) {
    // Only members still Possible with a parked request are candidates, and each is retried only
    // once nothing it requires is still possible.
    if (m->state_ != State::Possible || m->pendingState_ == State::Possible) continue;
    if (m->waitsOnFailures()) continue;
    // pendingState_ is cleared before the retry, so setState runs its full checks and can park the
    // request again.
    State wanted = m->pendingState_;
    m->pendingState_ = State::Possible;
    m->setState(wanted);
    // A discrete gesture whose touches are gone has nothing more to report.
    if (wanted == State::Began && m->touches_.empty() && active(m->state_)) m->setState(State::Ended);
  }
}

// True while any member has a parked request or is waiting for more touches, such as a tap between
// taps.
bool GestureArena::deciding() const {
  return std::any_of(members_.begin(), members_.end(),
                     [](const auto& m) { return m->pendingState_ != State::Possible || m->isWaitingForMoreTouches(); });
}

void GestureArena::sweep(bool all) {
  std::vector<std::shared_ptr<UIGestureRecognizer>> keep;
  for (auto& m : members_) {
    bool finished = done(m->state_) && m->touches_.empty();
    bool idle = m->state_ == State::Possible && m->touches_.empty() && m->pendingState_ == State::Possible &&
                !m->isWaitingForMoreTouches();
    // With all set, every member is dropped. Otherwise a member is dropped when it has finished
    // with no touches left, or when it is possible, touchless, has nothing parked and is not
    // waiting for more. Dropped members lose their arena link before they are reset.
    if (all || finished || idle) {
      m->arena_.reset();
      m->resetInternal();
    } else {
      keep.push_back(m);
    }
  }
  members_ = std::move(keep);
}

// ---------------------------------------------------------------- tap

UITapGestureRecognizer::~UITapGestureRecognizer() { cancelTimer(); }

void UITapGestureRecognizer::cancelTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

// A new finger stops the interval timer, so a following tap that starts in time continues the same
// gesture.
void UITapGestureRecognizer::touchesBegan(const UITouchSet&, UIEvent*) {
  cancelTimer();
  // maxTouches_ is 0 only at the start of a tap, so start_ is taken once per tap.
  if (numberOfTouches() == 1 || maxTouches_ == 0) start_ = locationInView(nullptr);
  // maxTouches_ records the most fingers down during this tap; more than required fails the tap.
  maxTouches_ = std::max(maxTouches_, numberOfTouches());
  if (maxTouches_ > touchesRequired_) setState(State::Failed);
}

void UITapGestureRecognizer::touchesMoved(const UITouchSet&, UIEvent*) {
  if (state() == State::Possible && distance(locationInView(nullptr), start_) > kAllowableMovement)
    setState(State::Failed);
}

void UITapGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent*) {
  if (state() != State::Possible) return;
  // Waits for the last finger, since the recognizer still holds more touches than are ending now.
  if (numberOfTouches() > touches.size()) return;  // fingers still down
  if (maxTouches_ < touchesRequired_) {
    setState(State::Failed);
    return;
  }
  maxTouches_ = 0;
  // With two taps required, the first lift makes tapsSoFar_ 1 and schedules the timer. The second
  // tap begins before the timer fires and cancels it, and its lift reaches 2 and ends the gesture.
  if (++tapsSoFar_ >= taps_) {
    setState(State::Ended);
    return;
  }
  // If no next tap begins within kMaximumTapInterval, the tap fails and the arena is swept so the
  // recognizer gets reset.
  timer_ = schedule(kMaximumTapInterval, weak_from_this(), [](Object& o) {
    auto& self = static_cast<UITapGestureRecognizer&>(o);
    if (self.state() == State::Possible) self.setState(State::Failed);
    if (auto a = self.arena_.lock()) a->sweep(false);
  });
}

void UITapGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) { setState(State::Failed); }

void UITapGestureRecognizer::reset() {
  cancelTimer();
  tapsSoFar_ = 0;
  maxTouches_ = 0;
}

// ---------------------------------------------------------------- pan

void UIPanGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
  // The start point and base offset are set once per gesture, at its first finger; later fingers
  // do not move the start.
  if (!started_) {
    started_ = true;
    start_ = locationInView(nullptr);
    base_ = CGPointZero;
  }
  // Too many fingers fail a pan that has not begun. Once the pan has begun, extra fingers are
  // ignored and add no sample.
  if (numberOfTouches() > maxTouches_) {
    if (state() == State::Possible) setState(State::Failed);
    return;
  }
  double t = touches.empty() ? Clock::current()->monotonic() : touches.front()->timestamp();
  samples_.push_back({t, locationInView(nullptr)});
}

void UIPanGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
  double t = touches.empty() ? Clock::current()->monotonic() : touches.front()->timestamp();
  CGPoint p = locationInView(nullptr);
  samples_.push_back({t, p});
  // Once there are more than 64 samples, the oldest 32 are dropped, which bounds the history that
  // velocity reads.
  if (samples_.size() > 64) samples_.erase(samples_.begin(), samples_.begin() + 32);
  if (state() == State::Possible) {
    // The pan begins only with at least minTouches_ fingers and movement beyond kHysteresis from
    // the start.
    if (numberOfTouches() >= minTouches_ && distance(p, start_) > kHysteresis) setState(State::Began);
  } else if (state() == State::Began || state() == State::Changed) {
    setState(State::Changed);
  }
}

void UIPanGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent*) {
  // The pan ends only when the last finger lifts; a pan that never began fails.
  if (numberOfTouches() > touches.size()) return;
  if (state() == State::Began || state() == State::Changed) setState(State::Ended);
  else setState(State::Failed);
}

void UIPanGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) {
  if (state() == State::Began || state() == State::Changed) setState(State::Cancelled);
  else setState(State::Failed);
}

void UIPanGestureRecognizer::reset() {
  started_ = false;
  samples_.clear();
  base_ = CGPointZero;
}

CGPoint UIPanGestureRecognizer::translationInView(const UIView* view) const {
  CGPoint now = locationInView(nullptr);
  CGPoint from = start_;
  if (view) {
    now = view->convertPointFromView(now, nullptr);
    from = view->convertPointFromView(from, nullptr);
  }
  return CGPointMake(now.x - from.x + base_.x, now.y - from.y + base_.y);
}

// The amount is kept as given: translations are read in the view they were set in.
void UIPanGestureRecognizer::setTranslation(CGPoint translation, const UIView*) {
  // Rebases the translation: after it is set to (0, 0), a further move of 5 points to the right
  // reads (5, 0).
  start_ = locationInView(nullptr);
  base_ = translation;
}

CGPoint UIPanGestureRecognizer::velocityInView(const UIView* view) const {
  if (samples_.size() < 2) return CGPointZero;
  const Sample& last = samples_.back();
  // Starts from the second-to-last sample and walks back to the oldest sample still within
  // kVelocityWindow of the last; the small tolerance keeps a sample that lies exactly on the
  // window edge.
  const Sample* first = &samples_[samples_.size() - 2];
  for (std::size_t i = samples_.size() - 1; i-- > 0;) {
    if (last.time - samples_[i].time > kVelocityWindow + 1e-9) break;
    first = &samples_[i];
  }
  double dt = last.time - first->time;
  // Samples at (0, 0) at 0 s and (10, 0) at 0.05 s give 200 points per second along x.
  if (dt <= 0) return CGPointZero;
  CGPoint a = first->location, b = last.location;
  if (view) {
    a = view->convertPointFromView(a, nullptr);
    b = view->convertPointFromView(b, nullptr);
  }
  return CGPointMake((b.x - a.x) / dt, (b.y - a.y) / dt);
}

// ---------------------------------------------------------------- swipe

void UISwipeGestureRecognizer::touchesBegan(const UITouchSet& touches, UIEvent*) {
  // More fingers than required fail the swipe; otherwise each new finger restarts the start point
  // and time.
  if (numberOfTouches() > touchesRequired_) {
    setState(State::Failed);
    return;
  }
  start_ = locationInView(nullptr);
  startTime_ = touches.empty() ? Clock::current()->monotonic() : touches.front()->timestamp();
}

void UISwipeGestureRecognizer::touchesMoved(const UITouchSet& touches, UIEvent*) {
  if (state() != State::Possible) return;
  double t = touches.empty() ? Clock::current()->monotonic() : touches.front()->timestamp();
  CGPoint p = locationInView(nullptr);
  CGFloat dx = p.x - start_.x, dy = p.y - start_.y;
  struct Dir {
    UISwipeGestureRecognizerDirection bit;
    CGFloat along, across;
  } dirs[] = {{UISwipeGestureRecognizerDirectionRight, dx, dy},
              {UISwipeGestureRecognizerDirectionLeft, -dx, dy},
              {UISwipeGestureRecognizerDirectionDown, dy, dx},
              {UISwipeGestureRecognizerDirectionUp, -dy, dx}};
  for (auto& d : dirs) {
    if (!(direction_ & d.bit)) continue;
    // A direction matches once the swipe has covered kMinimumDistance along it and drifted across
    // by at most half of that: 40 along allows up to 20 across. The match succeeds only within
    // kMaximumDuration and with exactly the required fingers, and fails otherwise.
    if (d.along >= kMinimumDistance && std::abs(d.across) <= d.along / 2) {
      if (t - startTime_ <= kMaximumDuration && numberOfTouches() == touchesRequired_) setState(State::Ended);
      else setState(State::Failed);
      return;
    }
  }
  // Covering the distance in no allowed direction, or taking too long, fails the swipe.
  if (std::hypot(dx, dy) >= kMinimumDistance || t - startTime_ > kMaximumDuration) setState(State::Failed);
}

// A swipe is recognized only during movement, so lifting before a match fails it.
void UISwipeGestureRecognizer::touchesEnded(const UITouchSet&, UIEvent*) {
  if (state() == State::Possible) setState(State::Failed);
}

void UISwipeGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) { setState(State::Failed); }

// ---------------------------------------------------------------- long press

UILongPressGestureRecognizer::~UILongPressGestureRecognizer() { cancelTimer(); }

void UILongPressGestureRecognizer::cancelTimer() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

void UILongPressGestureRecognizer::touchesBegan(const UITouchSet&, UIEvent*) {
  if (state() != State::Possible) return;
  if (numberOfTouches() > touchesRequired_) {
    cancelTimer();
    setState(State::Failed);
    return;
  }
  start_ = locationInView(nullptr);
  // The timer starts, or restarts, when the finger count reaches the number required.
  if (numberOfTouches() == touchesRequired_) {
    cancelTimer();
    timer_ = schedule(minimumPressDuration_, weak_from_this(), [](Object& o) {
      auto& self = static_cast<UILongPressGestureRecognizer&>(o);
      // The timer is released before anything else, so a later cancelTimer does not invalidate a
      // timer that has already fired. setState(Began) may still fail or park the press, as any
      // recognition can.
      self.timer_.reset();
      if (self.state() == State::Possible) self.setState(State::Began);
    });
  }
}

// Before the timer fires, moving beyond allowableMovement_ fails the press; after it fires, moves
// report Changed with no distance limit.
void UILongPressGestureRecognizer::touchesMoved(const UITouchSet&, UIEvent*) {
  if (state() == State::Possible) {
    if (distance(locationInView(nullptr), start_) > allowableMovement_) {
      cancelTimer();
      setState(State::Failed);
    }
  } else if (state() == State::Began || state() == State::Changed) {
    setState(State::Changed);
  }
}

void UILongPressGestureRecognizer::touchesEnded(const UITouchSet& touches, UIEvent*) {
  // Lifting any finger of a press that has not begun fails it; once the press has begun, it ends
  // only when the last finger lifts.
  if (numberOfTouches() > touches.size() && state() != State::Possible) return;
  cancelTimer();
  if (state() == State::Began || state() == State::Changed) setState(State::Ended);
  else setState(State::Failed);
}

void UILongPressGestureRecognizer::touchesCancelled(const UITouchSet&, UIEvent*) {
  cancelTimer();
  if (state() == State::Began || state() == State::Changed) setState(State::Cancelled);
  else setState(State::Failed);
}

void UILongPressGestureRecognizer::reset() { cancelTimer(); }

}  // namespace platform
