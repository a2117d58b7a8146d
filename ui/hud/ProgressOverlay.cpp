/*
 * Implements a progress overlay: a rounded box centred in its superview that holds an indicator
 * chosen by mode_, a one-line label and a wrapping details label. The factories create the overlay
 * and then call ensureSetUp, which builds the labels and the indicator and subscribes to
 * status-bar orientation changes. Each property setter goes through changed(), which runs on the
 * main thread at once or is posted there, and then updateUIForKeypath refreshes the affected
 * subview. show and hide pass through a grace timer and a minimum show time. The task helpers run
 * work off the main thread and then post cleanUp to the main queue, which hides the overlay.
 * Timers, animations and posted blocks hold only a weak_ptr, so they do nothing once the overlay
 * is gone.
 */
#include "ui/hud/ProgressOverlay.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Clock.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "ui/hud/POProgressViews.h"

using namespace platform;

namespace {

// The whole number nearest to x, halves away from zero.
CGFloat nearest(CGFloat x) { return std::round(x); }

CGSize oneLineSize(const std::string& text, const std::shared_ptr<UIFont>& font) {
  // Empty text or a null font gives a zero size, which layout treats as no label, with no padding
  // next to it.
  if (text.empty() || !font) return CGSizeZero;
  return sizeWithFont(text, *font);
}

}  // namespace

std::shared_ptr<ProgressOverlay> ProgressOverlay::create(const CGRect& frame) {
  // weakSelf relies on shared_from_this, so the overlay must already be owned by a shared_ptr
  // before any timer, animation or posted block is set up; create ensures that.
  auto hud = std::make_shared<ProgressOverlay>(frame);
  hud->ensureSetUp();
  return hud;
}

std::shared_ptr<ProgressOverlay> ProgressOverlay::createWithView(const std::shared_ptr<UIView>& view) {
  // A null view gives a zero-sized overlay.
  return create(view ? view->bounds() : CGRectZero);
}

std::shared_ptr<ProgressOverlay> ProgressOverlay::createWithWindow(const std::shared_ptr<UIWindow>& window) {
  return createWithView(window);
}

std::shared_ptr<ProgressOverlay> ProgressOverlay::showHUDAddedTo(const std::shared_ptr<UIView>& view, bool animated) {
  auto hud = createWithView(view);
  // With a null view the overlay is still shown, but it is attached to nothing.
  if (view) view->addSubview(hud);
  hud->show(animated);
  return hud;
}

bool ProgressOverlay::hideHUDForView(const std::shared_ptr<UIView>& view, bool animated) {
  auto hud = HUDForView(view);
  if (!hud) return false;
  // The overlay removes itself from the view once hiding finishes (in done()).
  hud->setRemoveFromSuperViewOnHide(true);
  hud->hide(animated);
  return true;
}

unsigned ProgressOverlay::hideAllHUDsForView(const std::shared_ptr<UIView>& view, bool animated) {
  auto huds = allHUDsForView(view);
  for (auto& hud : huds) {
    hud->setRemoveFromSuperViewOnHide(true);
    hud->hide(animated);
  }
  // The count of overlays found; each one's hide still obeys its minimum show time.
  return static_cast<unsigned>(huds.size());
}

std::shared_ptr<ProgressOverlay> ProgressOverlay::HUDForView(const std::shared_ptr<UIView>& view) {
  if (!view) return nullptr;
  auto subviews = view->subviews();
  // Searches from the end of subviews, so the overlay added last (the topmost) is found first.
  for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
    if (auto hud = std::dynamic_pointer_cast<ProgressOverlay>(*it)) return hud;
  return nullptr;
}

std::vector<std::shared_ptr<ProgressOverlay>> ProgressOverlay::allHUDsForView(const std::shared_ptr<UIView>& view) {
  std::vector<std::shared_ptr<ProgressOverlay>> out;
  if (!view) return out;
  for (auto& v : view->subviews())
    if (auto hud = std::dynamic_pointer_cast<ProgressOverlay>(v)) out.push_back(hud);
  return out;
}

ProgressOverlay::ProgressOverlay(const CGRect& frame) : UIView(frame) {
  labelFont_ = UIFont::boldSystemFontOfSize(16);
  labelColor_ = UIColor::whiteColor();
  detailsLabelFont_ = UIFont::boldSystemFontOfSize(12);
  detailsLabelColor_ = UIColor::whiteColor();
  activityIndicatorColor_ = UIColor::whiteColor();
  setContentMode(UIViewContentMode::Center);
  // Flexible margins on every side keep the overlay centred when its superview resizes.
  setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin |
                      UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin);
  setOpaque(false);
  setBackgroundColor(UIColor::clearColor());
  // Starts invisible; only showUsingAnimation raises the alpha.
  setAlpha(0);
}

ProgressOverlay::~ProgressOverlay() {
  // Invalidates every timer that may still be pending; their blocks also hold only weak pointers.
  if (observingOrientation_) NotificationCenter::defaultCenter().removeObserver(this);
  if (graceTimer_) graceTimer_->invalidate();
  if (minShowTimer_) minShowTimer_->invalidate();
  for (auto& t : delayedHides_) t->invalidate();
}

std::weak_ptr<ProgressOverlay> ProgressOverlay::weakSelf() {
  return std::static_pointer_cast<ProgressOverlay>(shared_from_this());
}

void ProgressOverlay::ensureSetUp() {
  // The guard makes the call idempotent; create, show, didMoveToSuperview and layoutSubviews all
  // call it.
  if (setUp_) return;
  setUp_ = true;
  setupLabels();
  updateIndicators();
  // The centre drops the observer in the destructor, so `this` is valid whenever it runs.
  NotificationCenter::defaultCenter().addObserver(
      this, [this](const Notification&) { statusBarOrientationDidChange(); },
      UIApplicationDidChangeStatusBarOrientationNotification);
  observingOrientation_ = true;
}

void ProgressOverlay::setupLabels() {
  auto make = [&](const std::shared_ptr<UIFont>& font, const std::shared_ptr<UIColor>& color, const std::string& text) {
    // Each label starts at the full bounds; layoutSubviews later gives it its measured frame.
    auto l = UILabel::create(bounds());
    l->setAdjustsFontSizeToFitWidth(false);
    l->setTextAlignment(NSTextAlignment::Center);
    l->setOpaque(false);
    l->setBackgroundColor(UIColor::clearColor());
    l->setTextColor(color);
    l->setFont(font);
    l->setText(text);
    return l;
  };
  label_ = make(labelFont_, labelColor_, labelText_);
  detailsLabel_ = make(detailsLabelFont_, detailsLabelColor_, detailsLabelText_);
  // Only the details label wraps; the main label keeps its default line count.
  detailsLabel_->setNumberOfLines(0);
  addSubview(label_);
  addSubview(detailsLabel_);
}

void ProgressOverlay::updateIndicators() {
  // Removes the old indicator from the view before installing the new one; a null view leaves no
  // indicator.
  auto replace = [&](std::shared_ptr<UIView> view) {
    if (indicator_) indicator_->removeFromSuperview();
    indicator_ = std::move(view);
    if (indicator_) addSubview(indicator_);
  };
  switch (mode_) {
    case ProgressOverlayModeIndeterminate: {
      // An existing spinner is kept, so its animation keeps running; only its colour is refreshed.
      auto spinner = std::dynamic_pointer_cast<UIActivityIndicatorView>(indicator_);
      if (!spinner) {
        spinner = std::make_shared<UIActivityIndicatorView>(UIActivityIndicatorViewStyle::WhiteLarge);
        spinner->startAnimating();
        replace(spinner);
      }
      spinner->setColor(activityIndicatorColor_);
      break;
    }
    case ProgressOverlayModeDeterminate:
    case ProgressOverlayModeAnnularDeterminate: {
      auto round = std::dynamic_pointer_cast<PORoundProgressView>(indicator_);
      if (!round) {
        round = std::make_shared<PORoundProgressView>();
        replace(round);
      }
      // Going back to the pie mode keeps a ring that mode 3 made.
      if (mode_ == ProgressOverlayModeAnnularDeterminate) round->setAnnular(true);
      break;
    }
    // The bar mode always makes a new bar, so any mode, custom-view or colour update replaces the
    // bar with a fresh one at progress 0 until the next progress update.
    case ProgressOverlayModeDeterminateHorizontalBar: replace(std::make_shared<POBarProgressView>()); break;
    case ProgressOverlayModeCustomView:
      // Nothing happens when the custom view is already installed; a null custom view removes the
      // indicator.
      if (customView_ != indicator_) replace(customView_);
      break;
    // Any other mode shows no indicator.
    default: replace(nullptr); break;
  }
}

// --- property changes ------------------------------------------------------------------------

void ProgressOverlay::changed(const std::string& keyPath, std::function<void()> apply) {
  // On the main thread the field changes at once. From any other thread the write waits until the
  // posted block runs, so reading the property right after a background setter can still give the
  // old value.
  if (Thread::isMainThread()) {
    apply();
    updateUIForKeypath(keyPath);
    return;
  }
  auto weak = weakSelf();
  // apply captures the raw this but runs only after weak.lock() succeeds; if the overlay is gone
  // by then, the change is dropped.
  DispatchQueue::main().async([weak, keyPath, apply = std::move(apply)] {
    if (auto self = weak.lock()) {
      apply();
      self->updateUIForKeypath(keyPath);
    }
  });
}

void ProgressOverlay::updateUIForKeypath(const std::string& keyPath) {
  // Before set-up the labels don't exist, but the new value is already stored, and setupLabels
  // reads it later.
  if (!setUp_) return;
  if (keyPath == "mode" || keyPath == "customView" || keyPath == "activityIndicatorColor") {
    updateIndicators();
  } else if (keyPath == "labelText") {
    label_->setText(labelText_);
  } else if (keyPath == "labelFont") {
    label_->setFont(labelFont_);
  } else if (keyPath == "labelColor") {
    label_->setTextColor(labelColor_);
  } else if (keyPath == "detailsLabelText") {
    detailsLabel_->setText(detailsLabelText_);
  } else if (keyPath == "detailsLabelFont") {
    detailsLabel_->setFont(detailsLabelFont_);
  } else if (keyPath == "detailsLabelColor") {
    detailsLabel_->setTextColor(detailsLabelColor_);
  } else if (keyPath == "progress") {
    if (auto round = std::dynamic_pointer_cast<PORoundProgressView>(indicator_)) round->setProgress(progress_);
    else if (auto bar = std::dynamic_pointer_cast<POBarProgressView>(indicator_)) bar->setProgress(progress_);
    // A progress change only redraws the indicator; the box isn't laid out again.
    return;
  }
  // Every other key can change the content's size, so the box is laid out and redrawn.
  setNeedsLayout();
  setNeedsDisplay();
}

void ProgressOverlay::setMode(ProgressOverlayMode mode) {
  changed("mode", [this, mode] { mode_ = mode; });
}
void ProgressOverlay::setCustomView(std::shared_ptr<UIView> view) {
  changed("customView", [this, view = std::move(view)] { customView_ = view; });
}
void ProgressOverlay::setLabelText(std::string text) {
  changed("labelText", [this, text = std::move(text)] { labelText_ = text; });
}
void ProgressOverlay::setDetailsLabelText(std::string text) {
  changed("detailsLabelText", [this, text = std::move(text)] { detailsLabelText_ = text; });
}
void ProgressOverlay::setLabelFont(std::shared_ptr<UIFont> font) {
  changed("labelFont", [this, font = std::move(font)] { labelFont_ = font; });
}
void ProgressOverlay::setLabelColor(std::shared_ptr<UIColor> color) {
  changed("labelColor", [this, color = std::move(color)] { labelColor_ = color; });
}
void ProgressOverlay::setDetailsLabelFont(std::shared_ptr<UIFont> font) {
  changed("detailsLabelFont", [this, font = std::move(font)] { detailsLabelFont_ = font; });
}
void ProgressOverlay::setDetailsLabelColor(std::shared_ptr<UIColor> color) {
  changed("detailsLabelColor", [this, color = std::move(color)] { detailsLabelColor_ = color; });
}
void ProgressOverlay::setActivityIndicatorColor(std::shared_ptr<UIColor> color) {
  changed("activityIndicatorColor", [this, color = std::move(color)] { activityIndicatorColor_ = color; });
}
void ProgressOverlay::setProgress(float progress) {
  // The atomic stores the value at once from any thread; the empty apply only triggers the
  // main-thread indicator update.
  progress_.store(progress);
  changed("progress", [] {});
}

// --- showing and hiding ----------------------------------------------------------------------

void ProgressOverlay::show(bool animated) {
  ensureSetUp();
  useAnimation_ = animated;
  // Showing waits for the grace time, and a repeated show restarts it. With graceTime_ above 0, an
  // overlay shows only if taskInProgress_ is still set when the timer fires.
  if (graceTime_ > 0) {
    auto weak = weakSelf();
    if (graceTimer_) graceTimer_->invalidate();
    graceTimer_ = Timer::scheduledTimer(graceTime_, false, [weak](Timer&) {
      if (auto self = weak.lock()) self->handleGraceTimer();
    });
    return;
  }
  setNeedsDisplay();
  showUsingAnimation(useAnimation_);
}

void ProgressOverlay::handleGraceTimer() {
  // Only a task still running shows; one that ended within the grace time shows nothing.
  if (taskInProgress_) {
    setNeedsDisplay();
    showUsingAnimation(useAnimation_);
  }
}

void ProgressOverlay::showUsingAnimation(bool animated) {
  // ZoomIn starts at half size and ZoomOut at 1.5 times; both animate back to the bare rotation.
  if (animated && animationType_ == ProgressOverlayAnimationZoomIn)
    setTransform(CGAffineTransformConcat(rotationTransform_, CGAffineTransformMakeScale(0.5, 0.5)));
  else if (animated && animationType_ == ProgressOverlayAnimationZoomOut)
    setTransform(CGAffineTransformConcat(rotationTransform_, CGAffineTransformMakeScale(1.5, 1.5)));
  // The start time serves the minimum show time in hide and tells hideUsingAnimation that the
  // overlay was shown.
  showStarted_ = Clock::current()->now();
  if (animated) {
    auto weak = weakSelf();
    UIView::animateWithDuration(kAnimationDuration, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->setAlpha(1);
      if (self->animationType_ == ProgressOverlayAnimationZoomIn ||
          self->animationType_ == ProgressOverlayAnimationZoomOut)
        self->setTransform(self->rotationTransform_);
    });
  } else {
    setAlpha(1);
  }
}

void ProgressOverlay::hide(bool animated) {
  useAnimation_ = animated;
  // Example: minShowTime_ 1.0 with 0.3 s shown schedules the hide 0.7 s later. Without a recorded
  // start time, hiding happens at once.
  if (minShowTime_ > 0 && showStarted_) {
    double shown = Clock::current()->now().timeIntervalSinceDate(*showStarted_);
    if (shown < minShowTime_) {
      auto weak = weakSelf();
      if (minShowTimer_) minShowTimer_->invalidate();
      minShowTimer_ = Timer::scheduledTimer(minShowTime_ - shown, false, [weak](Timer&) {
        if (auto self = weak.lock()) self->handleMinShowTimer();
      });
      return;
    }
  }
  hideUsingAnimation(useAnimation_);
}

void ProgressOverlay::handleMinShowTimer() { hideUsingAnimation(useAnimation_); }

void ProgressOverlay::hide(bool animated, double afterDelay) {
  auto weak = weakSelf();
  // Negative delays are clamped to 0. Each timer is kept in delayedHides_, so done() and the
  // destructor can cancel it.
  delayedHides_.push_back(Timer::scheduledTimer(std::max(0.0, afterDelay), false, [weak, animated](Timer& t) {
    auto self = weak.lock();
    if (!self) return;
    auto& list = self->delayedHides_;
    // The timer removes itself from the list, matched by address, before hiding.
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto& p) { return p.get() == &t; }), list.end());
    self->hideDelayed(animated);
  }));
}

void ProgressOverlay::hideUsingAnimation(bool animated) {
  // Animates only if a show was recorded; otherwise the alpha drops to 0 at once.
  if (animated && showStarted_) {
    auto weak = weakSelf();
    UIView::animateWithDuration(
        kAnimationDuration,
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          // 0.02, not 0: the view keeps taking touches until the animation ends.
          self->setAlpha(0.02);
          if (self->animationType_ == ProgressOverlayAnimationZoomIn)
            self->setTransform(CGAffineTransformConcat(self->rotationTransform_, CGAffineTransformMakeScale(1.5, 1.5)));
          else if (self->animationType_ == ProgressOverlayAnimationZoomOut)
            self->setTransform(CGAffineTransformConcat(self->rotationTransform_, CGAffineTransformMakeScale(0.5, 0.5)));
        },
        [weak](bool) {
          if (auto self = weak.lock()) self->done();
        });
  } else {
    setAlpha(0);
    done();
  }
  // Cleared at once, so a second hide before the animation ends takes the immediate path.
  showStarted_.reset();
}

void ProgressOverlay::done() {
  // removeFromSuperview may drop the last strong reference; the local copy keeps the object alive
  // through the completion and the delegate call.
  auto keep = std::static_pointer_cast<ProgressOverlay>(shared_from_this());
  for (auto& t : delayedHides_) t->invalidate();
  delayedHides_.clear();
  setAlpha(0);
  if (removeFromSuperViewOnHide_) removeFromSuperview();
  if (completionBlock_) {
    // The completion is moved out and cleared before it runs, so it runs once even if it sets a
    // new one or shows the overlay again.
    auto block = std::move(completionBlock_);
    completionBlock_ = nullptr;
    block();
  }
  // The delegate is told last, after the removal and the completion.
  if (auto d = delegate_.lock()) d->hudWasHidden(*this);
}

// --- work while shown ------------------------------------------------------------------------

void ProgressOverlay::showWhileExecuting(std::function<void()> work, bool animated) {
  // The flag is set before show, so a grace timer that fires during the work sees the task as
  // running.
  taskInProgress_ = true;
  auto weak = weakSelf();
  Thread::detachNewThread([weak, work = std::move(work)] {
    if (work) work();
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->cleanUp();
    });
  });
  show(animated);
}

void ProgressOverlay::showAnimated(bool animated, std::function<void()> block) {
  // These overloads default to the global queue and no completion.
  showAnimated(animated, std::move(block), DispatchQueue::global(), nullptr);
}
void ProgressOverlay::showAnimated(bool animated, std::function<void()> block, std::function<void()> completion) {
  showAnimated(animated, std::move(block), DispatchQueue::global(), std::move(completion));
}
void ProgressOverlay::showAnimated(bool animated, std::function<void()> block, const DispatchQueue& queue) {
  showAnimated(animated, std::move(block), queue, nullptr);
}

void ProgressOverlay::showAnimated(bool animated, std::function<void()> block, const DispatchQueue& queue,
                                   std::function<void()> completion) {
  taskInProgress_ = true;
  // Replaces any earlier completion; done() runs it once hiding finishes.
  completionBlock_ = std::move(completion);
  auto weak = weakSelf();
  queue.async([weak, block = std::move(block)] {
    if (block) block();
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->cleanUp();
    });
  });
  show(animated);
}

void ProgressOverlay::cleanUp() {
  // Hides with the animation choice of the last show or hide, still subject to the minimum show
  // time.
  taskInProgress_ = false;
  hide(useAnimation_);
}

// --- layout and drawing ----------------------------------------------------------------------

void ProgressOverlay::didMoveToSuperview() {
  ensureSetUp();
  if (shouldPerformOrientationTransform()) setTransformForCurrentOrientation(false);
}

bool ProgressOverlay::shouldPerformOrientationTransform() const {
  // Rotates itself only when both hold: the foundation version number is below 1129.15 and the
  // superview is a window.
  return foundationVersionNumber() < 1129.15 && std::dynamic_pointer_cast<UIWindow>(superview()) != nullptr;
}

void ProgressOverlay::statusBarOrientationDidChange() {
  auto parent = superview();
  if (!parent) return;
  if (shouldPerformOrientationTransform()) {
    setTransformForCurrentOrientation(true);
  } else {
    // Otherwise the overlay simply takes the superview's bounds.
    setFrame(parent->bounds());
    setNeedsDisplay();
  }
}

void ProgressOverlay::setTransformForCurrentOrientation(bool animated) {
  auto parent = superview();
  if (parent) {
    setBounds(parent->bounds());
    setNeedsDisplay();
  }
  const int orientation = UIApplication::sharedApplication()->statusBarOrientation();
  double angle = 0;
  // Values 3 and 4 swap width and height and turn by +π/2 and -π/2, 2 turns by π, and any other
  // value leaves no rotation. Example: a 320 x 480 parent with value 3 gives bounds 480 x 320.
  if (orientation == 3 || orientation == 4) {
    angle = orientation == 3 ? M_PI / 2 : -M_PI / 2;
    const CGRect b = bounds();
    setBounds(CGRectMake(0, 0, b.size.height, b.size.width));
  } else if (orientation == 2) {
    angle = M_PI;
  }
  // The zoom animations also use this rotation as their final transform.
  rotationTransform_ = CGAffineTransformMakeRotation(angle);
  if (animated) {
    auto weak = weakSelf();
    UIView::animateWithDuration(0.3, [weak] {
      if (auto self = weak.lock()) self->setTransform(self->rotationTransform_);
    });
  } else {
    setTransform(rotationTransform_);
  }
}

// Covers the superview: its bounds as the frame, or, while turned with the status bar, the
// bounds turned with it around the superview's centre.
void ProgressOverlay::coverSuperview() {
  auto parent = superview();
  if (!parent) return;
  if (CGAffineTransformIsIdentity(rotationTransform_)) {
    setFrame(parent->bounds());
    return;
  }
  const CGRect p = parent->bounds();
  // |b| is the sine of the rotation angle, so a value above 0.5 means a quarter turn, which needs
  // width and height swapped.
  const bool sideways = std::fabs(rotationTransform_.b) > 0.5;
  setBounds(CGRectMake(0, 0, sideways ? p.size.height : p.size.width, sideways ? p.size.width : p.size.height));
  // Positioned by centre rather than frame, because a rotated view's frame is its bounding box.
  setCenter(CGPointMake(CGRectGetMidX(p), CGRectGetMidY(p)));
}

void ProgressOverlay::layoutSubviews() {
  ensureSetUp();
  coverSuperview();
  const CGRect b = bounds();
  const CGFloat W = b.size.width, H = b.size.height;
  const CGFloat m = margin_;
  // Example: W = 320 with a margin of 20 gives items at most 240 wide.
  const CGFloat maxWidth = W - 4 * m;

  CGRect indicatorF = indicator_ ? indicator_->bounds() : CGRectZero;
  indicatorF.size.width = std::min(indicatorF.size.width, maxWidth);
  CGSize total = indicatorF.size;

  CGSize labelSize = oneLineSize(labelText_, labelFont_);
  labelSize.width = std::min(labelSize.width, maxWidth);
  total.width = std::max(total.width, labelSize.width);
  total.height += labelSize.height;
  // Padding goes only between two non-empty items.
  if (labelSize.height > 0 && indicatorF.size.height > 0) total.height += kPadding;

  // The height left for the details is H minus the content so far, one padding and four margins;
  // with no room left the details get a zero size.
  CGFloat remaining = H - total.height - kPadding - 4 * m;
  CGSize detailsSize = CGSizeZero;
  if (!detailsLabelText_.empty() && detailsLabelFont_ && remaining > 0 && maxWidth > 0)
    detailsSize = sizeWithFont(detailsLabelText_, *detailsLabelFont_, CGSizeMake(maxWidth, remaining),
                               detailsLabel_->lineBreakMode());
  total.width = std::max(total.width, detailsSize.width);
  total.height += detailsSize.height;
  if (detailsSize.height > 0 && (indicatorF.size.height > 0 || labelSize.height > 0)) total.height += kPadding;

  total.width += 2 * m;
  total.height += 2 * m;

  // The top of the content: the box centred vertically, then one margin in. Example: H = 480 and a
  // total height of 140 give 170 + 20 = 190, plus yOffset_.
  CGFloat y = nearest((H - total.height) / 2) + m + yOffset_;
  if (indicator_) {
    indicatorF.origin.y = y;
    indicatorF.origin.x = nearest((W - indicatorF.size.width) / 2) + xOffset_;
    indicator_->setFrame(indicatorF);
  }
  y += indicatorF.size.height;
  if (labelSize.height > 0 && indicatorF.size.height > 0) y += kPadding;
  // The label's frame is set even at zero size, which keeps an empty label out of sight.
  label_->setFrame(CGRectMake(nearest((W - labelSize.width) / 2) + xOffset_, y, labelSize.width, labelSize.height));
  y += labelSize.height;
  if (detailsSize.height > 0 && (indicatorF.size.height > 0 || labelSize.height > 0)) y += kPadding;
  detailsLabel_->setFrame(
      CGRectMake(nearest((W - detailsSize.width) / 2) + xOffset_, y, detailsSize.width, detailsSize.height));

  if (square_) {
    // The shorter side grows to the longer one only if that fits within the bounds less two
    // margins; width and height are checked separately.
    CGFloat s = std::max(total.width, total.height);
    if (s <= W - 2 * m) total.width = s;
    if (s <= H - 2 * m) total.height = s;
  }
  total.width = std::max(total.width, minSize_.width);
  total.height = std::max(total.height, minSize_.height);
  // drawRect reads size_ through boxRect, so the box drawn always reflects the last layout.
  size_ = total;
}

CGRect ProgressOverlay::boxRect() const {
  const CGRect b = bounds();
  // The same centring and offsets as the content in layoutSubviews, rounded to whole points.
  return CGRectMake(nearest((b.size.width - size_.width) / 2) + xOffset_,
                    nearest((b.size.height - size_.height) / 2) + yOffset_, size_.width, size_.height);
}

void ProgressOverlay::drawRect(const CGRect&) {
  auto ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  cairo_t* cr = ctx->cairo();
  cairo_save(cr);
  const CGRect b = bounds();
  if (dimBackground_) {
    double cx = b.size.width / 2, cy = b.size.height / 2;
    // A radial gradient from transparent at the centre to 75% black at radius min(w, h); PAD
    // extends the outer colour beyond that radius.
    double radius = std::min(b.size.width, b.size.height);
    cairo_pattern_t* p = cairo_pattern_create_radial(cx, cy, 0, cx, cy, radius);
    cairo_pattern_add_color_stop_rgba(p, 0, 0, 0, 0, 0);
    cairo_pattern_add_color_stop_rgba(p, 1, 0, 0, 0, 0.75);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
  }
  // A set colour replaces opacity_; without one the box is black at opacity_ alpha.
  if (color_) {
    CGColor c = color_->CGColor();
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, opacity_);
  }
  CGRect box = boxRect();
  double r = cornerRadius_;
  double minX = CGRectGetMinX(box), minY = CGRectGetMinY(box), maxX = CGRectGetMaxX(box), maxY = CGRectGetMaxY(box);
  cairo_new_path(cr);
  // The rounded rectangle is four quarter arcs joined clockwise from the top edge, with Cairo
  // drawing the straight sides between them.
  cairo_move_to(cr, minX + r, minY);
  cairo_arc(cr, maxX - r, minY + r, r, 3 * M_PI / 2, 0);
  cairo_arc(cr, maxX - r, maxY - r, r, 0, M_PI / 2);
  cairo_arc(cr, minX + r, maxY - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, minX + r, minY + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_restore(cr);
}
