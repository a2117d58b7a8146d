/*
 * Runs the full-screen image viewer: loadView builds the zoomable scroll view, its container and
 * the bottom bar, and the appearance callbacks move one image view between the key window and that
 * container. Before appearing, the image view is laid over the source view in the key window.
 * viewDidAppear then runs the "expand" lift to the fitted size, and when that stops the image view
 * goes into the container. On disappearing the steps reverse: the image view returns to the key
 * window over its current place, and the "contract" lift shrinks it onto the source, after which
 * the hidden sources show again. The will-callbacks set fromOrientation_ and toOrientation_ and
 * the did-callbacks read them, so each pair depends on that order.
 */
#include "ui/images/FSFullscreenImageViewController.h"

#include <cmath>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/graphics/Screen.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIWindow.h"

using namespace platform;

namespace {

// Length in seconds of both lifts, expand and contract.
constexpr double kLiftDuration = 0.3;
// Height of the bottom bar; the back and next buttons are squares with this side.
constexpr CGFloat kBarHeight = 60;

// Orientations 1 and 2 count as portrait; every other value, unknown ones included, takes the
// swapped-size branches.
bool isPortrait(int o) { return o == 1 || o == 2; }

// The close is a single click's: a click that the window counts as the second of a double click
// never starts one, also when the first of the pair never reached the viewer (the window held it
// while the viewer still faded in).
class FirstClickOnly : public UIGestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldReceiveTouch(UIGestureRecognizer&, UITouch& touch) override {
    // A tap count of 1 passes; a count of 2 or more is refused, so the recognizer never gets that
    // touch.
    return touch.tapCount() < 2;
  }
};

}  // namespace

// The viewer's own view fades in and out; the image moves separately in the key window, outside
// that transition.
FSFullscreenImageViewController::FSFullscreenImageViewController() {
  setModalTransitionStyle(UIModalTransitionStyle::CrossDissolve);
}

std::shared_ptr<FSFullscreenImageViewController> FSFullscreenImageViewController::create() {
  return std::make_shared<FSFullscreenImageViewController>();
}

// ---- geometry rules

CGPoint FSFullscreenImageViewController::centreOfRect(const CGRect& r) {
  // Each half is floored after narrowing to float: for (10, 20, 101, 51) the centre is (60, 45).
  return CGPointMake(r.origin.x + std::floor(static_cast<float>(r.size.width / 2)),
                     r.origin.y + std::floor(static_cast<float>(r.size.height / 2)));
}

// Counts each orientation's quarter turns from orientation 1; rotatedForLift subtracts two of
// these counts to turn the layer by their difference.
int FSFullscreenImageViewController::quarterTurns(int o) {
  switch (o) {
    case 2: return 2;
    case 3: return 3;
    case 4: return 1;
    default: return 0;
  }
}

// placeOver pairs this rotation with bounds that are swapped for non-portrait values, so the
// rotated layer covers the source rect.
CATransform3D FSFullscreenImageViewController::placementRotation(int o) {
  switch (o) {
    case 4: return CATransform3DMakeRotation(-M_PI_2, 0, 0, 1);
    case 2: return CATransform3DMakeRotation(M_PI, 0, 0, 1);
    case 3: return CATransform3DMakeRotation(M_PI_2, 0, 0, 1);
    default: return CATransform3DIdentity;
  }
}

// Scales the image to fit inside the container while keeping its ratio, with the container's sides
// swapped for a landscape target. For W 320, H 480 and a 640 x 480 image, portrait gives 320 x 240
// and landscape gives about 426.7 x 320.
CGSize FSFullscreenImageViewController::fittedSize(CGSize container, CGSize image, int toOrientation) {
  const double W = container.width, H = container.height;
  // A missing or empty image has no aspect ratio: it takes the whole container.
  if (!(image.width > 0) || !(image.height > 0)) return isPortrait(toOrientation) ? container : CGSizeMake(H, W);
  const double iw = image.width, ih = image.height;
  if (isPortrait(toOrientation)) return CGSizeMake(std::min(W, H * iw / ih), std::min(H, W * ih / iw));
  return CGSizeMake(std::min(H, W * iw / ih), std::min(W, H * ih / iw));
}

// ---- views

void FSFullscreenImageViewController::loadView() {
  // Sized from the main screen's bounds; the autoresizing masks then let the root, scroll view and
  // container follow later size changes.
  const CGRect screen = UIScreen::mainScreen().bounds();
  const CGFloat W = screen.size.width, H = screen.size.height;
  const UIViewAutoresizing flexible = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
  auto root = UIView::create(CGRectMake(0, 0, W, H));
  root->setBackgroundColor(UIColor::blackColor());
  root->setAutoresizingMask(flexible);

  // The controller is the scroll view's delegate and hands back containerView_ as the view to
  // zoom, up to 2x.
  scrollView_ = UIScrollView::create(root->bounds());
  scrollView_->setDelegate(std::static_pointer_cast<FSFullscreenImageViewController>(shared_from_this()));
  scrollView_->setMaximumZoomScale(2.0);
  scrollView_->setAutoresizingMask(flexible);
  root->addSubview(scrollView_);

  containerView_ = UIView::create(scrollView_->bounds());
  containerView_->setAutoresizingMask(flexible);
  scrollView_->addSubview(containerView_);

  // Made here but not added: viewWillAppear puts it into the key window, and liftStopped moves it
  // into the container once the expand ends.
  imageView_ = UIImageView::create(containerView_->bounds());

  // The actions capture a weak pointer, so the controller's own views don't keep it alive, and a
  // call made after it is gone does nothing.
  std::weak_ptr<FSFullscreenImageViewController> weak =
      std::static_pointer_cast<FSFullscreenImageViewController>(shared_from_this());
  auto tap = std::make_shared<UITapGestureRecognizer>([weak](UIGestureRecognizer&) {
    if (auto self = weak.lock()) self->onDismiss();
  });
  tap->setNumberOfTapsRequired(1);
  // Kept in a member so that the filter lives as long as the controller.
  closeTapFilter_ = std::make_shared<FirstClickOnly>();
  tap->setDelegate(closeTapFilter_);
  scrollView_->addGestureRecognizer(tap);

  // The bar sits on the root, above the scroll view, so it doesn't zoom with the image.
  auto bar = UIView::create(CGRectMake(0, H - kBarHeight, W, kBarHeight));
  root->addSubview(bar);
  auto shade = UIImageView::create(CGRectMake(0, 0, W, kBarHeight));
  shade->setBackgroundColor(UIColor::blackColor());
  shade->setAlpha(0.5);
  bar->addSubview(shade);

  backButton_ = UIButton::buttonWithType(UIButtonType::Custom);
  backButton_->setFrame(CGRectMake(0, 0, kBarHeight, kBarHeight));
  backButton_->setImage(UIImage::imageNamed("btn1.png"), UIControlStateNormal);
  backButton_->addTarget(
      this,
      [weak](const std::shared_ptr<UIControl>&, UIEvent*) {
        if (auto self = weak.lock()) self->backImagePress();
      },
      UIControlEventTouchUpInside);
  bar->addSubview(backButton_);

  nextButton_ = UIButton::buttonWithType(UIButtonType::Custom);
  nextButton_->setFrame(CGRectMake(W - kBarHeight, 0, kBarHeight, kBarHeight));
  nextButton_->setImage(UIImage::imageNamed("btn2.png"), UIControlStateNormal);
  nextButton_->addTarget(
      this,
      [weak](const std::shared_ptr<UIControl>&, UIEvent*) {
        if (auto self = weak.lock()) self->nextImagePress();
      },
      UIControlEventTouchUpInside);
  bar->addSubview(nextButton_);

  // The label fills the space between the two square buttons: at width 320 it starts at 60 and is
  // 200 wide.
  lblTitle_ = UILabel::create(CGRectMake(kBarHeight, 0, W - 2 * kBarHeight, kBarHeight));
  lblTitle_->setTextColor(UIColor::whiteColor());
  lblTitle_->setBackgroundColor(UIColor::clearColor());
  lblTitle_->setTextAlignment(NSTextAlignment::Center);
  lblTitle_->setFont(UIFont::boldSystemFontOfSize(16));
  bar->addSubview(lblTitle_);
  // Called here so the label shows the page before the first appearance.
  updateTitle();

  setView(root);
}

void FSFullscreenImageViewController::updateTitle() {
  // Does nothing until loadView has made the label.
  if (!lblTitle_) return;
  const long count = imageList_ ? static_cast<long>(imageList_->size()) : 0;
  // Shows the index one-based: currentIndex_ 0 in a list of 5 images reads 1/5.
  lblTitle_->setText("图片 " + std::to_string(currentIndex_ + 1) + "/" + std::to_string(count));
}

std::shared_ptr<UIView> FSFullscreenImageViewController::viewForZoomingInScrollView(UIScrollView&) {
  return containerView_;
}

// ---- placing and lifting

std::shared_ptr<UIWindow> FSFullscreenImageViewController::keyWindow() const {
  return UIApplication::sharedApplication()->keyWindow();
}

// Takes the orientation of the presenting controller, or this controller's own orientation when
// nothing presents it.
int FSFullscreenImageViewController::presentingOrientation() const {
  auto presenting = presentingViewController();
  return static_cast<int>(presenting ? presenting->interfaceOrientation() : interfaceOrientation());
}

CGRect FSFullscreenImageViewController::rectInKeyWindow(const UIView& view, const CGRect& rect) const {
  auto window = keyWindow();
  // A view outside the key window is taken in its own tree's root space.
  if (window && view.window() == window) return view.convertRectToView(rect, window.get());
  return view.convertRectToView(rect, nullptr);
}

// Centres the layer on r and, for non-portrait values, swaps width and height before rotating, so
// the turned layer covers r: a 100 x 50 rect with orientation 3 gets bounds of 50 x 100, turned by
// a quarter.
void FSFullscreenImageViewController::placeOver(const CGRect& r, int orientation) {
  const auto& layer = imageView_->layer();
  layer->setPosition(centreOfRect(r));
  layer->setBounds(isPortrait(orientation) ? CGRectMake(0, 0, r.size.width, r.size.height)
                                           : CGRectMake(0, 0, r.size.height, r.size.width));
  layer->setTransform(placementRotation(orientation));
}

void FSFullscreenImageViewController::runLift(CGPoint position, const CGRect& bounds, const CATransform3D& transform,
                                              const std::string& type) {
  // The from values are read before the layer's own properties are set below, so the animation
  // starts from where the layer was showing.
  const auto& layer = imageView_->layer();
  auto b = CABasicAnimation::animationWithKeyPath("bounds");
  b->setFromValue(layer->bounds());
  b->setToValue(bounds);
  auto t = CABasicAnimation::animationWithKeyPath("transform");
  t->setFromValue(layer->transform());
  t->setToValue(transform);
  auto p = CABasicAnimation::animationWithKeyPath("position");
  p->setFromValue(layer->position());
  p->setToValue(position);
  auto group = CAAnimationGroup::animation();
  group->setAnimations({b, t, p});
  group->duration = kLiftDuration;
  group->setTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseInEaseOut));
  // The tag is also stored on the group; the two callbacks use their own captured copy.
  group->setValueForKey(Value(type), "type");
  std::weak_ptr<FSFullscreenImageViewController> weak =
      std::static_pointer_cast<FSFullscreenImageViewController>(shared_from_this());
  group->didStart = [weak, type](CAAnimation&) {
    if (auto self = weak.lock()) self->liftStarted(type);
  };
  group->didStop = [weak, type](CAAnimation&, bool) {
    if (auto self = weak.lock()) self->liftStopped(type);
  };
  // The layer stays at the end state; the group only shows the way there.
  layer->setPosition(position);
  layer->setBounds(bounds);
  layer->setTransform(transform);
  layer->addAnimation(group);
}

void FSFullscreenImageViewController::liftStarted(const std::string& type) {
  // Only an expand hides the source, when it starts. The source is kept weakly in hiddenSources_,
  // so a contract can show it again even after stepTo has replaced liftedImageView_.
  if (type != "expand" || !liftedImageView_) return;
  liftedImageView_->setHidden(true);
  hiddenSources_.push_back(liftedImageView_);
}

void FSFullscreenImageViewController::liftStopped(const std::string& type) {
  if (type == "expand") {
    // The middle of the container's own space: where its layer sits while unzoomed, and still
    // under the same point of the picture when a double click zoomed it while the picture grew.
    const CGRect inside = containerView_->bounds();
    imageView_->layer()->setPosition(CGPointMake(CGRectGetMidX(inside), CGRectGetMidY(inside)));
    // Drops the lift's rotation once the image view is inside the container.
    imageView_->layer()->setTransform(CATransform3DIdentity);
    containerView_->addSubview(imageView_);
  } else if (type == "contract") {
    if (liftedImageView_) liftedImageView_->setHidden(false);
    // Every view an expand hid comes back, also the first source after a page change.
    for (auto& weakView : hiddenSources_)
      if (auto v = weakView.lock()) v->setHidden(false);
    hiddenSources_.clear();
    // Leaves the image view outside every view until the next appearance adds it to the key
    // window.
    imageView_->removeFromSuperview();
  }
}

// Turns the current transform by the difference of the two orientations' quarter turns: going from
// 1 to 4 gives 0 - 1, a turn of -pi/2.
static CATransform3D rotatedForLift(const CATransform3D& current, int from, int to) {
  const int turns =
      FSFullscreenImageViewController::quarterTurns(from) - FSFullscreenImageViewController::quarterTurns(to);
  return CATransform3DRotate(current, turns * M_PI_2, 0, 0, 1);
}

// ---- appearance

void FSFullscreenImageViewController::viewWillAppear(bool animated) {
  UIViewController::viewWillAppear(animated);
  view();  // the views exist from here on
  // Read before the image moves, then stored as fromOrientation_ for the expand's turn.
  const int presenting = presentingOrientation();
  if (imageList_) {
    // An out-of-range index leaves the image view with whatever image it already had.
    if (currentIndex_ >= 0 && currentIndex_ < static_cast<long>(imageList_->size()))
      imageView_->setImage((*imageList_)[static_cast<std::size_t>(currentIndex_)]);
    imageView_->setClipsToBounds(true);
    // With no source view, the image view keeps its previous layer geometry.
    if (liftedImageView_) placeOver(rectInKeyWindow(*liftedImageView_, liftedImageView_->bounds()), presenting);
    if (auto window = keyWindow()) {
      window->addSubview(imageView_);
      // The presentation adds the viewer's own view after this call: keep the image above it.
      std::weak_ptr<UIImageView> image = imageView_;
      std::weak_ptr<UIWindow> weakWindow = window;
      // Runs on a later turn of the main queue, after the presentation has added its view; it does
      // nothing if the image has left the window by then.
      DispatchQueue::main().async([image, weakWindow] {
        auto v = image.lock();
        auto w = weakWindow.lock();
        if (v && w && v->superview() == w) w->bringSubviewToFront(v);
      });
    }
  }
  // Stored even when there is no list; endFrame reads both values to compute the expand's
  // rotation.
  fromOrientation_ = presenting;
  toOrientation_ = static_cast<int>(interfaceOrientation());
}

void FSFullscreenImageViewController::viewDidAppear(bool animated) {
  UIViewController::viewDidAppear(animated);
  // The expand starts only after the viewer is fully shown.
  endFrame();
}

void FSFullscreenImageViewController::endFrame() {
  if (!imageView_) return;
  // The container's rect in the key window gives the size that the image has to fit.
  CGRect container = rectInKeyWindow(*containerView_, containerView_->bounds());
  const double W = container.size.width, H = container.size.height;
  // Uses the source view's image size. stepTo replaces the source view, so after a page change
  // this is the size of the new image.
  CGSize image = liftedImageView_ && liftedImageView_->image() ? liftedImageView_->image()->size() : CGSizeZero;
  CGSize fitted = fittedSize(CGSizeMake(W, H), image, toOrientation_);
  // The end position is the centre of a rect that has the container's size and sits at the origin.
  runLift(CGPointMake(std::floor(W / 2), std::floor(H / 2)), CGRectMake(0, 0, fitted.width, fitted.height),
          rotatedForLift(imageView_->layer()->transform(), fromOrientation_, toOrientation_), "expand");
}

void FSFullscreenImageViewController::startFrame() {
  // Needs both views; without either, the image view stays where it is.
  if (!imageView_ || !liftedImageView_) return;
  placeOver(rectInKeyWindow(*liftedImageView_, liftedImageView_->bounds()), presentingOrientation());
}

void FSFullscreenImageViewController::viewWillDisappear(bool animated) {
  UIViewController::viewWillDisappear(animated);
  if (!imageView_) return;
  const int own = static_cast<int>(interfaceOrientation());
  // Lays the image view over its current place, converted from the container's space, in this
  // controller's own orientation; adding it to the key window takes it out of the container.
  placeOver(rectInKeyWindow(*containerView_, imageView_->frame()), own);
  if (auto window = keyWindow()) window->addSubview(imageView_);
  // Reverses the roles for the contract: from this screen's orientation back to the presenter's.
  fromOrientation_ = own;
  toOrientation_ = presentingOrientation();
}

void FSFullscreenImageViewController::viewDidDisappear(bool animated) {
  UIViewController::viewDidDisappear(animated);
  if (!imageView_) return;
  // If there is no source view, or the source has no superview, r stays empty and the image
  // contracts to zero size at the origin; a source made by stepTo has no superview.
  CGRect r = CGRectZero;
  if (liftedImageView_) {
    if (auto super = liftedImageView_->superview()) r = rectInKeyWindow(*super, liftedImageView_->frame());
  }
  CGRect bounds = isPortrait(toOrientation_) ? CGRectMake(0, 0, r.size.width, r.size.height)
                                             : CGRectMake(0, 0, r.size.height, r.size.width);
  runLift(centreOfRect(r), bounds, rotatedForLift(imageView_->layer()->transform(), fromOrientation_, toOrientation_),
          "contract");
}

// Orientation 1 is passed so that the fit uses the container's current size without swapping its
// sides.
void FSFullscreenImageViewController::willAnimateRotationToInterfaceOrientation(int, double) {
  if (!imageView_) return;
  CGSize c = containerView_->bounds().size;
  CGSize image = liftedImageView_ && liftedImageView_->image() ? liftedImageView_->image()->size() : CGSizeZero;
  CGSize fitted = fittedSize(c, image, 1);
  imageView_->layer()->setBounds(CGRectMake(0, 0, fitted.width, fitted.height));
  imageView_->layer()->setPosition(containerView_->layer()->position());
}

// ---- actions

void FSFullscreenImageViewController::onDismiss() { dismissViewControllerAnimated(true); }

bool FSFullscreenImageViewController::accessibilityPerformEscape() {
  onDismiss();
  // Returning true reports the escape as handled.
  return true;
}

void FSFullscreenImageViewController::backImagePress() {
  // Nothing happens on the first page or when there are no images.
  if (!imageList_ || imageList_->empty() || currentIndex_ < 1) return;
  stepTo(currentIndex_ - 1);
}

void FSFullscreenImageViewController::nextImagePress() {
  // The empty check comes first, so size() - 1 is never computed for an empty list.
  if (!imageList_ || imageList_->empty() || currentIndex_ >= static_cast<long>(imageList_->size()) - 1) return;
  stepTo(currentIndex_ + 1);
}

void FSFullscreenImageViewController::stepTo(long index) {
  // Callers have already checked that imageList_ holds a value.
  if (index < 0 || index >= static_cast<long>(imageList_->size())) return;
  currentIndex_ = index;
  // The zoom goes back to 1 so that the new image is fitted to the unzoomed container.
  scrollView_->setZoomScale(1.0);
  auto image = (*imageList_)[static_cast<std::size_t>(index)];
  imageView_->setImage(image);
  // A fresh source view in no window: rectInKeyWindow converts from its own root, and the next
  // expand hides this view and records it.
  liftedImageView_ = UIImageView::createWithImage(image);
  imageView_->setClipsToBounds(true);
  // Places the image over the new source and runs the expand again, as on first appearance.
  startFrame();
  endFrame();
  updateTitle();
}
