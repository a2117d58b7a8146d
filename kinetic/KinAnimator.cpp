/*
 * Keeps every attached animation, keyed per target object, and steps them all from one display
 * link. Attaching records the animation in a per-object key map and in a frame list, and also
 * queues it for a first step run from the main run loop in the same turn; removal takes it out of
 * all three before stopping it with the lock released. Each frame copies its list, steps the items
 * inside one Core Animation transaction with implicit actions off, tells the delegate and
 * observers, and pauses the display link once nothing is left to drive. Callbacks run without the
 * lock, so they may attach or remove animations.
 */
#include "kinetic/KinAnimator.h"

#include <algorithm>
#include <set>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Sandbox.h"
#include "platform/crypto/Random.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/uikit/UILog.h"

using namespace platform;

KinAnimator& KinAnimator::sharedAnimator() {
  // Made once and never freed, so the display link's block may hold a raw pointer to it; a process
  // reset clears its state instead of making a new one.
  static KinAnimator* animator = [] {
    auto* a = new KinAnimator();  // lives for the process
    registerProcessReset([a] { a->resetForNewProcess(); });
    return a;
  }();
  return *animator;
}

KinAnimator::KinAnimator() { makeDisplayLink(); }

void KinAnimator::makeDisplayLink() {
  displayLink_ = CADisplayLink::displayLinkWithBlock([this](CADisplayLink&) { render(); });
  // It starts paused; updateDisplayLinkLocked runs it only when there are animations or observers.
  displayLink_->setPaused(true);
  displayLink_->addToRunLoop();
}

void KinAnimator::resetForNewProcess() {
  std::lock_guard lock(lock_);
  dict_.clear();
  list_.clear();
  pendingList_.clear();
  observers_.clear();
  delegate_.reset();
  clearPendingObserverLocked();
  beginTime_ = 0;
  disableDisplayLink_ = false;
  if (displayLink_) displayLink_->invalidate();
  makeDisplayLink();
}

void KinAnimator::addAnimation(const std::shared_ptr<KinAnimation>& animation, const std::shared_ptr<Object>& object,
                               std::optional<std::string> key) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  if (!animation || !object) return;
  // Without a key a fresh UUID string is used, so such animations never replace one another.
  std::string k = key ? *key : makeUUIDString();
  // A target that died at this address before its animations were swept away leaves nothing behind.
  std::vector<ItemPtr> stale;
  {
    std::lock_guard lock(lock_);
    // Items keep a raw address beside the weak pointer; if a new object sits where a dead one was,
    // the old items would otherwise match its keys. They are stopped as unfinished with the lock
    // released, since stopping calls out.
    for (auto& i : list_)
      if (i->unretainedObject == object.get() && i->object.expired()) stale.push_back(i);
  }
  for (auto& i : stale) stopAndRemove(i, true, false);
  std::unique_lock lock(lock_);
  auto& keys = dict_[object.get()];
  auto existing = keys.find(k);
  if (existing != keys.end()) {
    if (existing->second == animation) return;  // already running: not restarted
    // The lock is dropped because the removal takes it itself and stops the old animation, whose
    // callbacks may call back into the animator; the old one is stopped before the new one is
    // stored under the key.
    lock.unlock();
    removeAnimationForObject(object.get(), k, false);
    lock.lock();
  }
  dict_[object.get()][k] = animation;
  auto item = std::make_shared<Item>(Item{object, object.get(), k, animation});
  list_.push_back(item);
  pendingList_.push_back(item);
  animation->reset(true);
  updateDisplayLinkLocked();
  lock.unlock();
  // Scheduled after unlocking, since schedulePendingPass takes the lock itself.
  schedulePendingPass();
}

void KinAnimator::removeAnimationForObject(const Object* object, const std::string& key) {
  removeAnimationForObject(object, key, true);
}

void KinAnimator::removeAnimationForObject(const Object* object, const std::string& key, bool cleanupDict) {
  std::shared_ptr<KinAnimation> animation;
  {
    std::lock_guard lock(lock_);
    auto it = dict_.find(object);
    if (it == dict_.end()) return;
    auto a = it->second.find(key);
    if (a == it->second.end()) return;
    animation = a->second;
    it->second.erase(a);
    // The public overload drops an object's empty key map; addAnimation passes false and writes
    // the key straight back.
    if (cleanupDict && it->second.empty()) dict_.erase(it);
    auto holds = [&](const ItemPtr& i) { return i->animation == animation; };
    // Only the first item holding this animation is taken from each list.
    if (auto l = std::find_if(list_.begin(), list_.end(), holds); l != list_.end()) list_.erase(l);
    if (auto p = std::find_if(pendingList_.begin(), pendingList_.end(), holds); p != pendingList_.end())
      pendingList_.erase(p);
  }
  // Stopped with the lock released; the second argument is true only for an animation that is
  // neither active nor paused.
  animation->stop(true, !animation->isActive() && !animation->isPaused());
}

void KinAnimator::removeAllAnimationsForObject(const Object* object) {
  std::vector<std::shared_ptr<KinAnimation>> animations;
  {
    std::lock_guard lock(lock_);
    auto it = dict_.find(object);
    if (it == dict_.end()) return;
    for (auto& [k, a] : it->second) animations.push_back(a);
    dict_.erase(it);
    std::set<KinAnimation*> gone;
    for (auto& a : animations) gone.insert(a.get());
    std::erase_if(list_, [&](const ItemPtr& i) { return gone.count(i->animation.get()) > 0; });
    // Also out of the pending pass: otherwise an animation detached before its first step would
    // be started there again and write into the object it was taken from.
    std::erase_if(pendingList_, [&](const ItemPtr& i) { return gone.count(i->animation.get()) > 0; });
  }
  for (auto& a : animations) a->stop(true, !a->isActive());
}

std::vector<std::string> KinAnimator::animationKeysForObject(const Object* object) const {
  std::lock_guard lock(lock_);
  std::vector<std::string> keys;
  auto it = dict_.find(object);
  if (it != dict_.end())
    for (auto& [k, a] : it->second) keys.push_back(k);
  return keys;
}

std::shared_ptr<KinAnimation> KinAnimator::animationForObject(const Object* object, const std::string& key) const {
  std::lock_guard lock(lock_);
  auto it = dict_.find(object);
  if (it == dict_.end()) return nullptr;
  auto a = it->second.find(key);
  return a == it->second.end() ? nullptr : a->second;
}

void KinAnimator::addObserver(const std::shared_ptr<KinAnimatorObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(lock_);
  // Observers are held weakly; one that dies is pruned at the next display link update and no
  // longer keeps the link running.
  observers_.push_back(observer);
  updateDisplayLinkLocked();
}

void KinAnimator::removeObserver(const std::shared_ptr<KinAnimatorObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(lock_);
  std::erase_if(observers_, [&](const std::weak_ptr<KinAnimatorObserver>& o) {
    auto s = o.lock();
    return !s || s == observer;
  });
  updateDisplayLinkLocked();
}

std::vector<std::shared_ptr<KinAnimatorObserver>> KinAnimator::observers() const {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<KinAnimatorObserver>> out;
  for (auto& o : observers_)
    if (auto s = o.lock()) out.push_back(s);
  return out;
}

void KinAnimator::setDisableDisplayLink(bool disable) {
  std::lock_guard lock(lock_);
  disableDisplayLink_ = disable;
  updateDisplayLinkLocked();
}

bool KinAnimator::isDisplayLinkPaused() const {
  std::lock_guard lock(lock_);
  return displayLink_->isPaused();
}

void KinAnimator::updateDisplayLinkLocked() {
  std::erase_if(observers_, [](const std::weak_ptr<KinAnimatorObserver>& o) { return o.expired(); });
  // The link runs while any living observer or any item exists and it is not disabled: one
  // observer with no animations keeps it running, and disabling pauses it whatever is attached.
  bool paused = (observers_.empty() && list_.empty()) || disableDisplayLink_;
  if (displayLink_->isPaused() != paused) displayLink_->setPaused(paused);
}

void KinAnimator::clearPendingObserverLocked() {
  if (!pendingListObserver_) return;
  pendingListObserver_->invalidate();
  pendingListObserver_.reset();
}

void KinAnimator::schedulePendingPass() {
  std::lock_guard lock(lock_);
  // At most one first-step pass is queued at a time; animations attached before it runs join the
  // same pass.
  if (pendingListObserver_) return;
  // The first step comes before the main loop next sleeps (or leaves its run), in the turn in
  // which the animation was attached, not at the next display frame.
  pendingListObserver_ = RunLoopObserver::create(kRunLoopBeforeWaiting | kRunLoopExit, false, 1999999,
                                                 [this](RunLoopObserver&, unsigned) { processPendingList(); });
  RunLoop::main()->addObserver(pendingListObserver_, kRunLoopCommonModes);
}

void KinAnimator::processPendingList() {
  std::vector<ItemPtr> items;
  double t;
  {
    std::lock_guard lock(lock_);
    items = pendingList_;
    // A set beginTime_ replaces the clock for this pass; 0 means the current media time.
    t = beginTime_ != 0 ? beginTime_ : CACurrentMediaTime();
  }
  renderItems(t, items);
  std::lock_guard lock(lock_);
  // The whole pending list is cleared, including items attached during the pass; those are still
  // in the frame list and get their first step at the next display frame.
  pendingList_.clear();
  clearPendingObserverLocked();
}

void KinAnimator::render() { renderTime(CACurrentMediaTime()); }

void KinAnimator::renderTime(double time) {
  std::vector<ItemPtr> items;
  {
    std::lock_guard lock(lock_);
    // A copy, so items removed by callbacks during the frame do not disturb the loop.
    items = list_;
  }
  renderItems(time, items);
}

namespace {

// A frame runs from the display link or the main loop: nothing thrown by a callback may leave it.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    UIKitLog(std::string("KinAnimator: ") + what + " raised " + e.what());
  } catch (...) {
    UIKitLog(std::string("KinAnimator: ") + what + " raised an unknown exception");
  }
}

}  // namespace

void KinAnimator::renderItems(double time, const std::vector<ItemPtr>& items) {
  CATransaction::begin();
  // Actions are disabled so values written into layers during the frame take effect without
  // implicit Core Animation animations.
  CATransaction::setDisableActions(true);
  if (auto d = delegate_.lock()) guarded("animatorWillAnimate", [&] { d->animatorWillAnimate(*this); });
  // Each item is guarded on its own, so one throwing animation does not keep the rest from being
  // stepped.
  for (const auto& item : items) guarded("an animation frame", [&] { renderItem(time, item); });
  std::vector<std::shared_ptr<KinAnimatorObserver>> observers;
  {
    std::lock_guard lock(lock_);
    for (auto& o : observers_)
      if (auto s = o.lock()) observers.push_back(s);
  }
  for (auto& o : observers) guarded("animatorDidAnimate", [&] { o->animatorDidAnimate(*this); });
  {
    std::lock_guard lock(lock_);
    // Checked after the items, so a frame that detached the last animation pauses the link.
    updateDisplayLinkLocked();
  }
  if (auto d = delegate_.lock()) guarded("animatorDidAnimate", [&] { d->animatorDidAnimate(*this); });
  CATransaction::commit();
}

void KinAnimator::renderItem(double time, const ItemPtr& item) {
  auto object = item->object.lock();
  if (!object) {
    // A target that is gone takes its animation with it, stopped as unfinished.
    stopAndRemove(item, true, false);
    return;
  }
  auto& anim = *item->animation;
  anim.startIfNeeded(*object, time);
  // Nothing more happens for an animation that has not become active or is paused.
  if (!anim.isActive() || anim.isPaused()) return;
  if (anim.advanceTime(time, *object)) {
    anim.applyToTarget(*object);
    anim.delegateApply();
  }
  if (anim.isDone()) {
    // A property animation is told of an apply only when finishing changed its value.
    if (!dynamic_cast<KinPropertyAnimation*>(&anim)) {
      anim.delegateApply();
    } else if (anim.finishProgress()) {
      anim.applyToTarget(*object);
      anim.delegateApply();
    }
    // With removedOnCompletion off the item stays in both lists and the key map, though it is
    // still stopped as finished.
    stopAndRemove(item, anim.removedOnCompletion(), true);
  }
}

void KinAnimator::stopAndRemove(const ItemPtr& item, bool remove, bool finished) {
  if (remove) {
    std::lock_guard lock(lock_);
    // The raw address serves only as a key here, since the target may already be dead.
    auto it = dict_.find(item->unretainedObject);
    if (it != dict_.end()) {
      auto a = it->second.find(item->key);
      // The key is removed only while it still maps to this item's animation, so a replacement
      // attached under the same key survives.
      if (a != it->second.end() && a->second == item->animation) it->second.erase(a);
      if (it->second.empty()) dict_.erase(it);
    }
  }
  try {
    item->animation->stop(remove, finished);
  } catch (...) {
    // A throwing callback must not leave a detached item behind in the frame list.
    if (remove) {
      std::lock_guard lock(lock_);
      std::erase(list_, item);
      std::erase(pendingList_, item);
    }
    // The exception goes on to the caller once the item is out of both lists.
    throw;
  }
  if (remove) {
    std::lock_guard lock(lock_);
    std::erase(list_, item);
    std::erase(pendingList_, item);
  }
}

void kin_addAnimation(const std::shared_ptr<Object>& object, const std::shared_ptr<KinAnimation>& animation,
                      std::optional<std::string> key) {
  // The object comes first here but second for addAnimation.
  KinAnimator::sharedAnimator().addAnimation(animation, object, std::move(key));
}
void kin_removeAllAnimations(const Object& object) {
  KinAnimator::sharedAnimator().removeAllAnimationsForObject(&object);
}
void kin_removeAnimationForKey(const Object& object, const std::string& key) {
  KinAnimator::sharedAnimator().removeAnimationForObject(&object, key);
}
std::vector<std::string> kin_animationKeys(const Object& object) {
  return KinAnimator::sharedAnimator().animationKeysForObject(&object);
}
std::shared_ptr<KinAnimation> kin_animationForKey(const Object& object, const std::string& key) {
  return KinAnimator::sharedAnimator().animationForObject(&object, key);
}
