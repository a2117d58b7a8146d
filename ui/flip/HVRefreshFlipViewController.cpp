/*
 * Implements a vertical flip controller that turns pages by pan alone. It disables the base
 * recognizers other than pans and taps, and puts a refresh header beneath the pages. In handlePan,
 * the first Changed event picks the turn's direction from the sign of the vertical movement. Each
 * later event moves the transition's stage from the pan progress and sets the header to pull or
 * release. A fast drag ends the turn at once. When the user pulls down with no page before, the
 * turn is finished with a completion that calls refreshAction once the header is in its release
 * state.
 */
#include "ui/flip/HVRefreshFlipViewController.h"

#include <cmath>
#include <cstdio>

#include "platform/uikit/UILog.h"
#include "platform/uikit/UIView.h"

using namespace platform;

namespace {
// Formats with "%f" (six decimals) for the log.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}
}  // namespace

HVRefreshFlipViewController::HVRefreshFlipViewController(LFFlipViewControllerOrientation orientation)
    : LFFlipViewController(orientation) {}

HVRefreshFlipViewController::~HVRefreshFlipViewController() = default;

void HVRefreshFlipViewController::viewDidLoad() {
  LFFlipViewController::viewDidLoad();
  // Paging by swipe is off here; the tap zones and edge pans stay.
  for (const auto& r : gestureRecognizers())
    if (!dynamic_cast<UIPanGestureRecognizer*>(r.get()) && !dynamic_cast<UITapGestureRecognizer*>(r.get()))
      r->setEnabled(false);
  refreshHeader_ = RefreshHeaderView::create("下拉刷新", "释放更新", kHeaderHeight);
  // As wide as the page, so its message is centred on the page.
  CGRect f = refreshHeader_->frame();
  f.size.width = view()->bounds().size.width;
  refreshHeader_->setFrame(f);
  refreshHeader_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
  // Added before any page, so pages cover it until a turning page uncovers the top.
  view()->insertSubview(refreshHeader_, 0);
}

bool HVRefreshFlipViewController::hasPreviousViewController() {
  auto ds = dataSource();
  // A missing data source answers false.
  return ds && ds->flipViewControllerViewControllerBeforeViewController(*this, childViewController()) != nullptr;
}

void HVRefreshFlipViewController::handlePan(UIGestureRecognizer& recognizer) {
  auto v = view();
  CGPoint p = recognizer.locationInView(v.get());
  switch (recognizer.state()) {
    case UIGestureRecognizerState::Began:
      // A pan that starts during an animation is ignored, and isPanning stays unset, so its later
      // events return early.
      if (isAnimating()) return;
      isSetDirection_ = false;
      startPanPosition_ = p;
      setPanning(true);
      setPanStart(p);
      setLastPanPosition(p);
      break;
    case UIGestureRecognizerState::Changed: {
      if (!isPanning()) return;
      if (!isSetDirection_) {
        // Upward or no movement (dy <= 0) turns forward and downward turns back. If the turn can't
        // start, isSetDirection_ stays false and the next Changed event tries again.
        double dy = p.y - startPanPosition_.y;
        if (!startFlipWithDirection(dy <= 0 ? LFFlipViewControllerDirectionForward
                                            : LFFlipViewControllerDirectionReverse))
          return;
        isSetDirection_ = true;
      }
      if (!flipTransition()) return;
      double progress = progressFromPosition(p);
      UIKitLog(number(progress));
      double velocity = axisVelocity(recognizer, recognizer.view().get());
      UIKitLog(number(velocity));
      // Only a drag faster than 400 points per second in either direction ends early, and never
      // while rubberbanding.
      if (!isRubberbanding() && std::fabs(velocity) > kRefreshEscapeVelocity) {
        UIKitLog("Escape velocity reached.");
        setPanning(false);
        finishPan(flingFallsBack(velocity));
        return;
      }
      // Progress past 1 moves to the second stage with the remainder: 1.3 gives stage 1 at 0.3.
      if (progress >= 1) flipTransition()->setStage(1, progress - 1);
      else flipTransition()->setStage(0, progress);
      if (refreshHeader_)
        refreshHeader_->setState(progress > kRefreshThreshold ? RefreshHeaderView::StateRelease
                                                              : RefreshHeaderView::StatePull);
      setLastPanPosition(p);
      break;
    }
    case UIGestureRecognizerState::Ended:
    case UIGestureRecognizerState::Cancelled: {
      if (!isPanning()) return;
      if (!flipTransition()) {
        // Released before it moved: no turn was started.
        cancelPan();
        return;
      }
      bool fallBack = releaseFallsBack(axisVelocity(recognizer, recognizer.view().get()));
      // No destination while turning back means the first page was pulled down. The weak pointer
      // keeps the completion from holding the controller. Refresh runs only if the bounce finished
      // and the header was still in release.
      if (!destinationController() && direction() == LFFlipViewControllerDirectionReverse) {
        auto me = std::weak_ptr<HVRefreshFlipViewController>(
            std::static_pointer_cast<HVRefreshFlipViewController>(selfPtr()));
        finishPan(fallBack, [me](bool finished) {
          auto s = me.lock();
          if (s && finished && s->refreshHeader_ && s->refreshHeader_->state() == RefreshHeaderView::StateRelease)
            s->refreshAction();
        });
      } else {
        finishPan(fallBack);
      }
      break;
    }
    default: break;
  }
}
