/*
 * Builds UIView's block and begin/commit animation API on layer actions. Each block pushes a
 * Params entry on a thread-local stack; while it is on top and animations are enabled, willChange
 * records a property's starting value and actionFor, asked for an action on that key path, returns
 * a CABasicAnimation from it to the layer's new value. Every such animation counts into the
 * block's shared Group, whose completion is posted to the main run loop once the block is closed
 * and all its animations have stopped. willChange must come before the property changes, or no
 * animation is made. Presentation accessors read the layer's in-flight state.
 */
#include "platform/uikit/ViewAnimator.h"

#include <cmath>
#include <limits>

#include "platform/dispatch/RunLoop.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/KeyPaths.h"

namespace platform {

namespace {

// Keys stored on each animation: whether it lets input through, whether its own group replaced it,
// and its group id.
constexpr char kAllowsInteraction[] = "UIViewAnimationAllowsInteraction";
constexpr char kSuperseded[] = "UIViewAnimationSuperseded";
constexpr char kGroup[] = "UIViewAnimationGroup";

// What every animation of one block or begin/commit pair shares; its completion runs once
// every animation of the group has stopped (finished only when none was cut short).
struct Group {
  std::uint64_t id = 0;
  std::function<void(bool)> completion;
  // Animations made and not yet stopped.
  int pending = 0;
  bool finished = true;
  // Set when the block closes, so the completion cannot fire while animations are still being
  // added.
  bool started = false;
  // Two animations: the first stops finished, pending 1, nothing happens; the second is cut short,
  // finished becomes false, pending 0, completion fires with false.
  void finishOne(bool ok) {
    if (!ok) finished = false;
    if (--pending > 0 || !started) return;
    fire();
  }
  void fire() {
    // Moving the completion out means it runs at most once; it is always posted to the main run
    // loop, never called inline.
    auto done = std::move(completion);
    completion = nullptr;
    bool ok = finished;
    if (done) RunLoop::main()->perform([done, ok] { done(ok); });
  }
};

struct Params {
  // Applies to begin/commit blocks until setAnimationDuration changes it.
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
  std::shared_ptr<Group> group;
  // Indexed by Key; hasFrom marks a starting value waiting to be used by actionFor.
  CAValue pendingFrom[static_cast<int>(ViewAnimator::Key::Count)];
  bool hasFrom[static_cast<int>(ViewAnimator::Key::Count)] = {};
};

// Nested blocks stack up per thread; only the top one takes property changes.
thread_local std::vector<Params> t_stack;
thread_local bool t_enabled = true;
// Nesting depth of performWithoutAnimation, separate from the enabled flag.
thread_local int t_disabledDepth = 0;
thread_local std::uint64_t t_groupIds = 0;

Params newParams() {
  Params p;
  p.group = std::make_shared<Group>();
  p.group->id = ++t_groupIds;
  return p;
}

const char* keyName(ViewAnimator::Key key) {
  // The order must match ViewAnimator::Key; the index is not checked.
  static const char* names[] = {"position", "bounds", "opacity", "transform", "backgroundColor"};
  return names[static_cast<int>(key)];
}

// Any other key path gives nullopt, so actionFor makes no animation for it.
std::optional<ViewAnimator::Key> keyFor(const std::string& name) {
  for (int i = 0; i < static_cast<int>(ViewAnimator::Key::Count); ++i)
    if (name == keyName(static_cast<ViewAnimator::Key>(i))) return static_cast<ViewAnimator::Key>(i);
  return std::nullopt;
}

const char* curveName(UIViewAnimationCurve c) {
  switch (c) {
    case UIViewAnimationCurve::Linear: return kCAMediaTimingFunctionLinear;
    case UIViewAnimationCurve::EaseIn: return kCAMediaTimingFunctionEaseIn;
    case UIViewAnimationCurve::EaseOut: return kCAMediaTimingFunctionEaseOut;
    // Any other curve value gets ease-in-ease-out.
    default: return kCAMediaTimingFunctionEaseInEaseOut;
  }
}

bool animating() { return !t_stack.empty() && t_enabled && t_disabledDepth == 0; }

void startGroup(Params& p) {
  auto group = p.group;
  std::string name = p.name;
  void* context = p.context;
  auto didStop = p.didStop;
  auto completion = p.completion;
  // The block's completion runs before the didStop callback, both with the group's result.
  group->completion = [completion, didStop, name, context](bool finished) {
    if (completion) completion(finished);
    if (didStop) didStop(name, finished, context);
  };
  if (p.willStart) {
    auto willStart = p.willStart;
    RunLoop::main()->perform([willStart, name, context] { willStart(name, context); });
  }
  group->started = true;
  // A group with nothing to animate fires at once with finished true.
  if (group->pending == 0) group->fire();
}

}  // namespace

void ViewAnimator::willChange(UIView& view, Key key) {
  if (!animating()) return;
  Params& p = t_stack.back();
  int k = static_cast<int>(key);
  const CALayer& layer = *view.layer();
  // With fromCurrentState the start is the on-screen value of a running animation, otherwise the
  // model value before the change.
  p.pendingFrom[k] = p.fromCurrentState ? CALayerStateValue(layer.presentationState(), keyName(key))
                                        : layer.valueForKeyPath(keyName(key));
  p.hasFrom[k] = true;
}

std::shared_ptr<CAAction> ViewAnimator::actionFor(UIView& view, const std::string& keyPath) {
  auto key = keyFor(keyPath);
  if (!key || !animating()) return nullptr;
  Params& p = t_stack.back();
  int k = static_cast<int>(*key);
  // A zero or negative duration, or no starting value recorded by willChange, yields no animation.
  if (p.duration <= 0 || !p.hasFrom[k]) return nullptr;
  // Consumed, so a second change without a new willChange is not animated.
  p.hasFrom[k] = false;
  CALayer& layer = *view.layer();
  auto anim = CABasicAnimation::animationWithKeyPath(keyPath);
  anim->setFromValue(p.pendingFrom[k]);
  // Read now because the action is asked after the model value has changed.
  anim->setToValue(layer.valueForKeyPath(keyPath));
  anim->duration = p.duration;
  if (p.delay > 0) {
    anim->beginTime = CACurrentMediaTime() + p.delay;
    // Backwards fill holds the starting value on screen during the delay.
    anim->fillMode = kCAFillModeBackwards;
  }
  anim->setTimingFunction(CAMediaTimingFunction::functionWithName(curveName(p.curve)));
  anim->repeatCount = p.repeatCount;
  anim->autoreverses = p.autoreverses;
  anim->setValueForKey(Value(p.allowInteraction), kAllowsInteraction);
  anim->setValueForKey(Value(static_cast<long long>(p.group->id)), kGroup);
  // The same block changing the property again replaces its own animation without cutting
  // the group short.
  if (auto existing = layer.animationForKey(keyPath))
    if (existing->valueForKey(kGroup) == Value(static_cast<long long>(p.group->id)))
      existing->setValueForKey(Value(true), kSuperseded);
  auto group = p.group;
  ++group->pending;
  anim->didStop = [group](CAAnimation& a, bool finished) {
    group->finishOne(finished || a.valueForKey(kSuperseded).boolValue());
  };
  return anim;
}

bool ViewAnimator::blocksInteraction(const UIView& view) {
  for (auto& e : view.layer()->animationEntries()) {
    if (e.finished) continue;
    Value allows = e.animation->valueForKey(kAllowsInteraction);
    if (!allows.isNull() && !allows.boolValue()) return true;
  }
  return false;
}

// ---------------------------------------------------------------- UIView's animation API

void UIView::animateWithDuration(double duration, std::function<void()> animations,
                                 std::function<void(bool)> completion) {
  animateWithDuration(duration, 0, 0, std::move(animations), std::move(completion));
}

void UIView::animateWithDuration(double duration, double delay, UIViewAnimationOptions options,
                                 std::function<void()> animations, std::function<void(bool)> completion) {
  Params p = newParams();
  p.duration = duration;
  p.delay = delay;
  // The curve comes from bits 16 and 17 of the options: options 0x20000 gives curve 2.
  p.curve = static_cast<UIViewAnimationCurve>((options >> 16) & 3);
  // Repeat means forever.
  p.repeatCount = (options & UIViewAnimationOptionRepeat) ? std::numeric_limits<double>::infinity() : 0;
  p.autoreverses = options & UIViewAnimationOptionAutoreverse;
  p.fromCurrentState = options & UIViewAnimationOptionBeginFromCurrentState;
  p.allowInteraction = options & UIViewAnimationOptionAllowUserInteraction;
  p.completion = std::move(completion);
  t_stack.push_back(std::move(p));
  // A null block is allowed; its group then fires at once as finished.
  if (animations) animations();
  // Popped before startGroup, so blocks begun inside callbacks stack from here.
  Params done = std::move(t_stack.back());
  t_stack.pop_back();
  startGroup(done);
}

void UIView::beginAnimations(const std::string& animationID, void* context) {
  Params p = newParams();
  p.name = animationID;
  p.context = context;
  // Options start at the defaults; the setAnimation calls below change only the top entry and do
  // nothing outside any block.
  t_stack.push_back(std::move(p));
}

void UIView::commitAnimations() {
  // A commit with no open block is ignored.
  if (t_stack.empty()) return;
  Params done = std::move(t_stack.back());
  t_stack.pop_back();
  startGroup(done);
}

void UIView::setAnimationDuration(double d) {
  if (!t_stack.empty()) t_stack.back().duration = d;
}
void UIView::setAnimationDelay(double d) {
  if (!t_stack.empty()) t_stack.back().delay = d;
}
void UIView::setAnimationCurve(UIViewAnimationCurve c) {
  if (!t_stack.empty()) t_stack.back().curve = c;
}
void UIView::setAnimationRepeatCount(float n) {
  if (!t_stack.empty()) t_stack.back().repeatCount = n;
}
void UIView::setAnimationRepeatAutoreverses(bool a) {
  if (!t_stack.empty()) t_stack.back().autoreverses = a;
}
void UIView::setAnimationBeginsFromCurrentState(bool b) {
  if (!t_stack.empty()) t_stack.back().fromCurrentState = b;
}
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

// ---------------------------------------------------------------- presentation values

void UIView::removeAllAnimations() {
  layer_->removeAllAnimations();
  // Recurses over a copy of the subviews, clearing the whole subtree.
  std::vector<std::shared_ptr<UIView>> children = subviews_;
  for (auto& v : children) v->removeAllAnimations();
}

std::vector<std::string> UIView::animationKeys() const { return layer_->animationKeys(); }

CGPoint UIView::presentationCenter() const { return layer_->presentationState().position; }
CGRect UIView::presentationBounds() const { return layer_->presentationState().bounds; }
CGFloat UIView::presentationAlpha() const { return layer_->presentationState().opacity; }
CGAffineTransform UIView::presentationTransform() const {
  return CATransform3DGetAffineTransform(layer_->presentationState().transform);
}
std::shared_ptr<UIColor> UIView::presentationBackgroundColor() const {
  auto c = layer_->presentationState().backgroundColor;
  if (!c) return nullptr;
  // Returns the view's own color object when it matches, keeping identity instead of making a new
  // color.
  if (backgroundColor_ && backgroundColor_->CGColor() == *c) return backgroundColor_;
  return UIColor::colorWithRed(c->red, c->green, c->blue, c->alpha);
}

CGRect UIView::presentationFrame() const {
  CALayerState s = layer_->presentationState();
  // Bounds 100x50 with anchor (0.5, 0.5) give local (-50, -25, 100, 50); at position (200, 100)
  // with no transform the frame is (150, 75, 100, 50).
  CGRect local = CGRectMake(-s.anchorPoint.x * s.bounds.size.width, -s.anchorPoint.y * s.bounds.size.height,
                            s.bounds.size.width, s.bounds.size.height);
  CGAffineTransform t = CATransform3DGetAffineTransform(s.transform);
  // A transform is applied to the anchored rectangle, giving its bounding box, before moving it to
  // the position.
  if (!CGAffineTransformIsIdentity(t)) local = CGRectApplyAffineTransform(local, t);
  return CGRectOffset(local, s.position.x, s.position.y);
}

}  // namespace platform
