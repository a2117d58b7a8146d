#pragma once

#include <functional>
#include <memory>

#include "platform/quartz/CAAnimation.h"

namespace platform {

// Groups layer changes. Transactions nest per thread; without an explicit begin an implicit
// transaction is opened by the first change and committed when the main run loop next runs.
// A completion block runs once on the main run loop, after every animation added while it
// was set (in this transaction or one nested in it) has finished or been removed, and not
// before the transaction is committed (an empty transaction completes right after commit).
class CATransaction {
 public:
  static void begin();
  // Commits the innermost transaction; unbalanced commits are ignored.
  static void commit();
  // Commits the implicit transaction if one is open (the run loop does this by itself).
  static void flush();

  // Duration for animations added without one (default 0.25 s).
  static double animationDuration();
  static void setAnimationDuration(double seconds);
  static std::shared_ptr<CAMediaTimingFunction> animationTimingFunction();
  static void setAnimationTimingFunction(std::shared_ptr<CAMediaTimingFunction> f);
  static bool disableActions();
  static void setDisableActions(bool disable);
  static std::function<void()> completionBlock();
  static void setCompletionBlock(std::function<void()> block);

  // Internal: an animation was added to a layer; it counts towards the open completions.
  static std::vector<std::shared_ptr<CATransactionTracker>> trackAddedAnimation();
  static void trackerDone(const std::shared_ptr<CATransactionTracker>& tracker);
  // Internal: a layer joined a tree; it may animate implicitly once this transaction commits.
  static void layerAttached(const std::shared_ptr<CALayer>& layer);
};

// Fires its block once per display frame (60 Hz) on the main run loop, timed by the one clock.
class CADisplayLink : public std::enable_shared_from_this<CADisplayLink> {
 public:
  using Block = std::function<void(CADisplayLink&)>;
  static std::shared_ptr<CADisplayLink> displayLinkWithBlock(Block block);

  // Adds the link to the main run loop (the only loop frames come from) in the mode.
  void addToRunLoop(const std::string& mode = "kCFRunLoopCommonModes");
  void removeFromRunLoop();
  void invalidate();
  bool isPaused() const { return paused_; }
  void setPaused(bool paused);
  // Fire every n-th frame (values below 1 count as 1).
  long frameInterval() const { return frameInterval_; }
  void setFrameInterval(long n);
  // Media time of the last frame, and the frame period (1/60 s).
  double timestamp() const { return timestamp_; }
  double duration() const { return 1.0 / 60.0; }
  ~CADisplayLink();

  explicit CADisplayLink(Block block);

 private:
  void schedule();
  void tick();
  Block block_;
  std::shared_ptr<class Timer> timer_;
  std::string mode_;
  bool added_ = false;
  bool paused_ = false;
  bool valid_ = true;
  long frameInterval_ = 1;
  long frameCounter_ = 0;
  double timestamp_ = 0;
};

}  // namespace platform
