#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kinetic/KinAnimation.h"
#include "platform/foundation/Value.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/quartz/CATransaction.h"

class KinAnimator;

// Hears of every frame: the delegate before and after it, observers after it.
class KinAnimatorObserver {
 public:
  virtual ~KinAnimatorObserver() = default;
  virtual void animatorWillAnimate(KinAnimator& animator) { (void)animator; }
  virtual void animatorDidAnimate(KinAnimator& animator) { (void)animator; }
};
using KinAnimatorDelegate = KinAnimatorObserver;

// The one animator: keeps every attached animation, starts it, advances it once per display
// frame (and once in the main-loop turn in which it was attached), writes the new values into
// the targets and detaches finished animations. Targets are held weakly: an animation whose
// target is gone is stopped (not finished) at the next frame. The display link runs only while
// something is attached or observed. Main thread only; no lock is held while an animation,
// delegate, observer or completion block is called, so they may attach and detach freely.
class KinAnimator {
 public:
  static KinAnimator& sharedAnimator();

  // A null key becomes a new unique one. The same animation again under its key changes
  // nothing; another one under an occupied key stops the old one (not finished) first.
  void addAnimation(const std::shared_ptr<KinAnimation>& animation, const std::shared_ptr<platform::Object>& object,
                    std::optional<std::string> key);
  void removeAnimationForObject(const platform::Object* object, const std::string& key);
  void removeAllAnimationsForObject(const platform::Object* object);
  std::vector<std::string> animationKeysForObject(const platform::Object* object) const;
  std::shared_ptr<KinAnimation> animationForObject(const platform::Object* object, const std::string& key) const;

  // Observers (held weakly) hear of every frame; while any is registered the display link runs.
  void addObserver(const std::shared_ptr<KinAnimatorObserver>& observer);
  void removeObserver(const std::shared_ptr<KinAnimatorObserver>& observer);
  std::vector<std::shared_ptr<KinAnimatorObserver>> observers() const;
  std::shared_ptr<KinAnimatorObserver> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<KinAnimatorObserver>& delegate) { delegate_ = delegate; }

  // When non-zero, newly attached animations take their first step at this media time.
  double beginTime() const { return beginTime_; }
  void setBeginTime(double t) { beginTime_ = t; }
  bool disableDisplayLink() const { return disableDisplayLink_; }
  void setDisableDisplayLink(bool disable);
  bool isDisplayLinkPaused() const;

  // One frame at the media time (the display link calls it with the current time).
  void renderTime(double time);
  void render();

 private:
  struct Item {
    std::weak_ptr<platform::Object> object;
    const platform::Object* unretainedObject = nullptr;
    std::string key;
    std::shared_ptr<KinAnimation> animation;
  };
  using ItemPtr = std::shared_ptr<Item>;

  KinAnimator();
  void makeDisplayLink();
  // Tests: everything dropped (without callbacks) and a new display link on the new main loop.
  void resetForNewProcess();
  void removeAnimationForObject(const platform::Object* object, const std::string& key, bool cleanupDict);
  void renderItems(double time, const std::vector<ItemPtr>& items);
  void renderItem(double time, const ItemPtr& item);
  void stopAndRemove(const ItemPtr& item, bool remove, bool finished);
  void schedulePendingPass();
  void clearPendingObserverLocked();
  void processPendingList();
  void updateDisplayLinkLocked();

  mutable std::recursive_mutex lock_;
  std::shared_ptr<platform::CADisplayLink> displayLink_;
  std::map<const platform::Object*, std::map<std::string, std::shared_ptr<KinAnimation>>> dict_;
  std::vector<ItemPtr> list_;
  std::vector<ItemPtr> pendingList_;
  std::vector<std::weak_ptr<KinAnimatorObserver>> observers_;
  std::weak_ptr<KinAnimatorObserver> delegate_;
  std::shared_ptr<platform::RunLoopObserver> pendingListObserver_;
  double beginTime_ = 0;
  bool disableDisplayLink_ = false;
};

// Attaching to any object (views and layers included) through the shared animator.
void kin_addAnimation(const std::shared_ptr<platform::Object>& object, const std::shared_ptr<KinAnimation>& animation,
                      std::optional<std::string> key);
void kin_removeAllAnimations(const platform::Object& object);
void kin_removeAnimationForKey(const platform::Object& object, const std::string& key);
std::vector<std::string> kin_animationKeys(const platform::Object& object);
std::shared_ptr<KinAnimation> kin_animationForKey(const platform::Object& object, const std::string& key);
