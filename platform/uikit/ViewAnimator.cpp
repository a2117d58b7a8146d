#include "platform/uikit/ViewAnimator.h"

#include <cmath>
#include <limits>
#include <map>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"

namespace platform {

namespace {

double now() { return Clock::current()->monotonic(); }

struct AnimValue {
  CGRect rect;
  CGPoint point;
  CGFloat scalar = 0;
  CGAffineTransform transform;
  CGColor color{0, 0, 0, 0};
  bool hasColor = false;
};

// What every animation of one block or begin/commit pair shares; its completion runs once
// every animation of the group has ended (finished only when none was cut short).
struct Group {
  std::function<void(bool)> completion;
  int pending = 0;
  bool finished = true;
  bool started = false;
  void finishOne(bool ok) {
    if (!ok) finished = false;
    if (--pending > 0 || !started) return;
    fire();
  }
  void fire() {
    auto done = std::move(completion);
    completion = nullptr;
    bool ok = finished;
    if (done) RunLoop::main()->perform([done, ok] { done(ok); });
  }
};

struct Params {
  double duration = 0.2;
  double delay = 0;
  UIViewAnimationCurve curve = UIViewAnimationCurve::EaseInOut;
  double repeatCount = 0;
  bool autoreverses = false;
  bool fromCurrentState = false;
  bool allowInteraction = false;
  std::string name;
  void* context = nullptr;
  std::function<void(const std::string&, void*)> willStart;
  std::function<void(const std::string&, bool, void*)> didStop;
  std::function<void(bool)> completion;
  std::shared_ptr<Group> group = std::make_shared<Group>();
  std::vector<std::pair<std::weak_ptr<UIView>, int>> members;
  AnimValue pendingFrom[static_cast<int>(ViewAnimator::Key::Count)];
};

thread_local std::vector<Params> t_stack;
thread_local bool t_enabled = true;
thread_local int t_disabledDepth = 0;

double solveBezier(double x1, double y1, double x2, double y2, double x) {
  // Bisection on the x polynomial, then y at that parameter.
  auto bez = [](double a, double b, double t) { return 3 * a * (1 - t) * (1 - t) * t + 3 * b * (1 - t) * t * t + t * t * t; };
  double lo = 0, hi = 1, t = x;
  for (int i = 0; i < 50; ++i) {
    t = (lo + hi) / 2;
    if (bez(x1, x2, t) < x) lo = t;
    else hi = t;
  }
  return bez(y1, y2, t);
}

double ease(UIViewAnimationCurve curve, double x) {
  switch (curve) {
    case UIViewAnimationCurve::Linear: return x;
    case UIViewAnimationCurve::EaseIn: return solveBezier(0.42, 0, 1, 1, x);
    case UIViewAnimationCurve::EaseOut: return solveBezier(0, 0, 0.58, 1, x);
    case UIViewAnimationCurve::EaseInOut: default: return solveBezier(0.42, 0, 0.58, 1, x);
  }
}

CGFloat mix(CGFloat a, CGFloat b, double f) { return a + (b - a) * f; }

}  // namespace

struct Running {
  AnimValue from, to;
  double begin = 0;
  double duration = 0;
  double delay = 0;
  UIViewAnimationCurve curve = UIViewAnimationCurve::EaseInOut;
  double repeatCount = 0;
  bool autoreverses = false;
  bool allowInteraction = false;
  std::shared_ptr<Group> group;
  // The fraction (0...1, curve applied) at time t; nullopt once it has ended.
  std::optional<double> fraction(double t) const {
    double local = t - begin - delay;
    if (local < 0) return 0.0;
    double cycle = duration * (autoreverses ? 2 : 1);
    double total = cycle * std::max(1.0, repeatCount);
    if (cycle <= 0 || local >= total) return std::nullopt;
    double inCycle = std::fmod(local, cycle);
    double f = inCycle / duration;
    if (f > 1) f = 2 - f;
    return ease(curve, f);
  }
};

struct UIView::Animations {
  std::map<int, Running> running;
};

namespace {

AnimValue valueOf(const UIView& v, ViewAnimator::Key key, bool presentation) {
  AnimValue out;
  switch (key) {
    case ViewAnimator::Key::Position: out.point = presentation ? v.presentationCenter() : v.center(); break;
    case ViewAnimator::Key::Bounds: out.rect = presentation ? v.presentationBounds() : v.bounds(); break;
    case ViewAnimator::Key::Opacity: out.scalar = presentation ? v.presentationAlpha() : v.alpha(); break;
    case ViewAnimator::Key::Transform: out.transform = presentation ? v.presentationTransform() : v.transform(); break;
    case ViewAnimator::Key::BackgroundColor: {
      auto c = presentation ? v.presentationBackgroundColor() : v.backgroundColor();
      out.hasColor = c != nullptr;
      if (c) out.color = c->CGColor();
      break;
    }
    default: break;
  }
  return out;
}

const Running* runningFor(const std::unique_ptr<UIView::Animations>& a, ViewAnimator::Key key, double t,
                          double* fraction) {
  if (!a) return nullptr;
  auto it = a->running.find(static_cast<int>(key));
  if (it == a->running.end()) return nullptr;
  auto f = it->second.fraction(t);
  if (!f) return nullptr;
  *fraction = *f;
  return &it->second;
}

void startGroup(Params& p) {
  auto group = p.group;
  std::string name = p.name;
  void* context = p.context;
  auto didStop = p.didStop;
  auto completion = p.completion;
  group->completion = [completion, didStop, name, context](bool finished) {
    if (completion) completion(finished);
    if (didStop) didStop(name, finished, context);
  };
  if (p.willStart) {
    auto willStart = p.willStart;
    RunLoop::main()->perform([willStart, name, context] { willStart(name, context); });
  }
  group->started = true;
  if (group->pending == 0) {
    group->fire();
    return;
  }
  bool endless = std::isinf(p.repeatCount);
  if (endless) return;
  double total = p.delay + p.duration * (p.autoreverses ? 2 : 1) * std::max(1.0, p.repeatCount);
  auto members = p.members;
  std::weak_ptr<Group> weakGroup = group;
  auto timer = Timer::create(total, false, [members, weakGroup](Timer&) {
    for (auto& [weakView, key] : members) {
      auto view = weakView.lock();
      auto g = weakGroup.lock();
      if (!g) return;
      if (view && view->endAnimation(key, g.get())) g->finishOne(true);
    }
  });
  RunLoop::main()->addTimer(timer, kRunLoopCommonModes);
}

}  // namespace

// ---------------------------------------------------------------- ViewAnimator

UIView::UIView(const CGRect& frame) { setFrame(frame); }

UIView::~UIView() = default;

bool UIView::endAnimation(int key, const void* group) {
  if (!animations_) return false;
  auto it = animations_->running.find(key);
  if (it == animations_->running.end() || it->second.group.get() != group) return false;
  animations_->running.erase(it);
  return true;
}

void ViewAnimator::willChange(UIView& view, Key key) {
  if (t_stack.empty() || !t_enabled || t_disabledDepth > 0) return;
  Params& p = t_stack.back();
  p.pendingFrom[static_cast<int>(key)] = valueOf(view, key, p.fromCurrentState);
}

void ViewAnimator::didChange(UIView& view, Key key) {
  if (t_stack.empty() || !t_enabled || t_disabledDepth > 0) return;
  Params& p = t_stack.back();
  if (p.duration <= 0) return;
  Running r;
  r.from = p.pendingFrom[static_cast<int>(key)];
  r.to = valueOf(view, key, false);
  r.begin = now();
  r.duration = p.duration;
  r.delay = p.delay;
  r.curve = p.curve;
  r.repeatCount = p.repeatCount;
  r.autoreverses = p.autoreverses;
  r.allowInteraction = p.allowInteraction;
  r.group = p.group;
  if (!view.animations_) view.animations_ = std::make_unique<UIView::Animations>();
  auto& map = view.animations_->running;
  int k = static_cast<int>(key);
  std::shared_ptr<Group> replaced;
  if (auto it = map.find(k); it != map.end()) {
    if (it->second.group == p.group) {  // the same block changes it again: keep the first start
      r.from = it->second.from;
      --p.group->pending;
    } else {
      replaced = it->second.group;
    }
  }
  map[k] = r;
  ++p.group->pending;
  p.members.emplace_back(std::static_pointer_cast<UIView>(view.shared_from_this()), k);
  if (replaced) replaced->finishOne(false);
}

bool ViewAnimator::blocksInteraction(const UIView& view) {
  if (!view.animations_) return false;
  double t = now();
  for (auto& [k, r] : view.animations_->running)
    if (!r.allowInteraction && r.fraction(t)) return true;
  return false;
}

// ---------------------------------------------------------------- UIView's animation API

void UIView::animateWithDuration(double duration, std::function<void()> animations,
                                 std::function<void(bool)> completion) {
  animateWithDuration(duration, 0, 0, std::move(animations), std::move(completion));
}

void UIView::animateWithDuration(double duration, double delay, UIViewAnimationOptions options,
                                 std::function<void()> animations, std::function<void(bool)> completion) {
  Params p;
  p.duration = duration;
  p.delay = delay;
  p.curve = static_cast<UIViewAnimationCurve>((options >> 16) & 3);
  p.repeatCount = (options & UIViewAnimationOptionRepeat) ? std::numeric_limits<double>::infinity() : 0;
  p.autoreverses = options & UIViewAnimationOptionAutoreverse;
  p.fromCurrentState = options & UIViewAnimationOptionBeginFromCurrentState;
  p.allowInteraction = options & UIViewAnimationOptionAllowUserInteraction;
  p.completion = std::move(completion);
  t_stack.push_back(std::move(p));
  if (animations) animations();
  Params done = std::move(t_stack.back());
  t_stack.pop_back();
  startGroup(done);
}

void UIView::beginAnimations(const std::string& animationID, void* context) {
  Params p;
  p.name = animationID;
  p.context = context;
  t_stack.push_back(std::move(p));
}

void UIView::commitAnimations() {
  if (t_stack.empty()) return;
  Params done = std::move(t_stack.back());
  t_stack.pop_back();
  startGroup(done);
}

void UIView::setAnimationDuration(double d) { if (!t_stack.empty()) t_stack.back().duration = d; }
void UIView::setAnimationDelay(double d) { if (!t_stack.empty()) t_stack.back().delay = d; }
void UIView::setAnimationCurve(UIViewAnimationCurve c) { if (!t_stack.empty()) t_stack.back().curve = c; }
void UIView::setAnimationRepeatCount(float n) { if (!t_stack.empty()) t_stack.back().repeatCount = n; }
void UIView::setAnimationRepeatAutoreverses(bool a) { if (!t_stack.empty()) t_stack.back().autoreverses = a; }
void UIView::setAnimationBeginsFromCurrentState(bool b) { if (!t_stack.empty()) t_stack.back().fromCurrentState = b; }
void UIView::setAnimationWillStartSelector(std::function<void(const std::string&, void*)> f) {
  if (!t_stack.empty()) t_stack.back().willStart = std::move(f);
}
void UIView::setAnimationDidStopSelector(std::function<void(const std::string&, bool, void*)> f) {
  if (!t_stack.empty()) t_stack.back().didStop = std::move(f);
}
void UIView::setAnimationsEnabled(bool enabled) { t_enabled = enabled; }
bool UIView::areAnimationsEnabled() { return t_enabled; }
void UIView::performWithoutAnimation(const std::function<void()>& actions) {
  ++t_disabledDepth;
  if (actions) actions();
  --t_disabledDepth;
}

void UIView::removeAllAnimations() {
  if (animations_ && !animations_->running.empty()) {
    auto running = std::move(animations_->running);
    animations_->running.clear();
    for (auto& [k, r] : running) r.group->finishOne(false);
  }
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  for (auto& v : children) v->removeAllAnimations();
}

std::vector<std::string> UIView::animationKeys() const {
  static const char* names[] = {"position", "bounds", "opacity", "transform", "backgroundColor"};
  std::vector<std::string> out;
  if (!animations_) return out;
  double t = now();
  for (auto& [k, r] : animations_->running)
    if (r.fraction(t)) out.push_back(names[k]);
  return out;
}

CGPoint UIView::presentationCenter() const {
  double f;
  if (auto r = runningFor(animations_, ViewAnimator::Key::Position, now(), &f))
    return CGPointMake(mix(r->from.point.x, r->to.point.x, f), mix(r->from.point.y, r->to.point.y, f));
  return center_;
}

CGRect UIView::presentationBounds() const {
  double f;
  if (auto r = runningFor(animations_, ViewAnimator::Key::Bounds, now(), &f)) {
    const CGRect &a = r->from.rect, &b = r->to.rect;
    return CGRectMake(mix(a.origin.x, b.origin.x, f), mix(a.origin.y, b.origin.y, f),
                      mix(a.size.width, b.size.width, f), mix(a.size.height, b.size.height, f));
  }
  return bounds_;
}

CGFloat UIView::presentationAlpha() const {
  double f;
  if (auto r = runningFor(animations_, ViewAnimator::Key::Opacity, now(), &f)) return mix(r->from.scalar, r->to.scalar, f);
  return alpha_;
}

CGAffineTransform UIView::presentationTransform() const {
  double f;
  if (auto r = runningFor(animations_, ViewAnimator::Key::Transform, now(), &f)) {
    const CGAffineTransform &a = r->from.transform, &b = r->to.transform;
    return CGAffineTransformMake(mix(a.a, b.a, f), mix(a.b, b.b, f), mix(a.c, b.c, f), mix(a.d, b.d, f),
                                 mix(a.tx, b.tx, f), mix(a.ty, b.ty, f));
  }
  return transform_;
}

std::shared_ptr<UIColor> UIView::presentationBackgroundColor() const {
  double f;
  if (auto r = runningFor(animations_, ViewAnimator::Key::BackgroundColor, now(), &f)) {
    CGColor a = r->from.hasColor ? r->from.color : CGColor{r->to.color.red, r->to.color.green, r->to.color.blue, 0};
    CGColor b = r->to.hasColor ? r->to.color : CGColor{a.red, a.green, a.blue, 0};
    return UIColor::colorWithRed(mix(a.red, b.red, f), mix(a.green, b.green, f), mix(a.blue, b.blue, f),
                                 mix(a.alpha, b.alpha, f));
  }
  return backgroundColor_;
}

CGRect UIView::presentationFrame() const {
  CGRect b = presentationBounds();
  CGPoint c = presentationCenter();
  CGRect local = CGRectMake(-b.size.width / 2, -b.size.height / 2, b.size.width, b.size.height);
  CGAffineTransform t = presentationTransform();
  if (!CGAffineTransformIsIdentity(t)) local = CGRectApplyAffineTransform(local, t);
  return CGRectOffset(local, c.x, c.y);
}

}  // namespace platform
