/*
 * Tests the base view, image view and button on their own, without a window. They check geometry
 * between frame, bounds and center, ownership and order in the view tree, and the layout pass.
 * They also check which image an image view or button shows in each state, and when a button's
 * layer keeps a bitmap. solidImage draws the test pictures, and RecordingView writes each layout
 * pass it runs into a vector the caller owns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UIView.h"

using namespace platform;

namespace {

// Fills a whole context of the given point size and scale with one opaque color; the default is 4
// x 4 points at scale 1.
std::shared_ptr<UIImage> solidImage(double r, double g, double b, CGSize size = {4, 4}, CGFloat scale = 1) {
  UIGraphicsBeginImageContextWithOptions(size, false, scale);
  auto ctx = UIGraphicsGetCurrentContext();
  ctx->setFillColor({r, g, b, 1});
  ctx->fillRect(CGRectMake(0, 0, size.width, size.height));
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return image;
}

// Records its layout passes.
class RecordingView : public UIView {
 public:
  // The log must outlive the view, which keeps only the pointer.
  RecordingView(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void layoutSubviews() override {
    log_->push_back(name_);
    // The hook lets a test change views from inside this view's layout pass, after its name is
    // logged.
    if (onLayout) onLayout();
  }
  std::function<void()> onLayout;

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(View, FrameBoundsAndCenterStayConsistent) {
  auto v = UIView::create(CGRectMake(10, 20, 100, 50));
  // The center is the origin plus half the size: 10 + 50 and 20 + 25.
  EXPECT_EQ(v->center(), (CGPoint{60, 45}));
  EXPECT_EQ(v->bounds(), CGRectMake(0, 0, 100, 50));
  v->setCenter({0, 0});
  // The frame origin is the center minus half the size: -50 and -25.
  EXPECT_EQ(v->frame(), CGRectMake(-50, -25, 100, 50));
  // Bounds keep the center: the frame grows around it.
  v->setBounds(CGRectMake(5, 5, 20, 10));
  // A 20 x 10 size around center 0,0 gives origin -10, -5; the bounds origin 5,5 does not move the
  // frame.
  EXPECT_EQ(v->frame(), CGRectMake(-10, -5, 20, 10));
  EXPECT_EQ(v->bounds().origin, (CGPoint{5, 5}));
  v->setFrame(CGRectMake(1, 2, 3, 4));
  EXPECT_EQ(v->bounds(), CGRectMake(5, 5, 3, 4));  // origin of bounds untouched
  v->setAlpha(1.5);
  // Alpha above 1 is clamped to 1.
  EXPECT_EQ(v->alpha(), 1.0);
}

TEST(View, TreeKeepsOrderOwnershipAndNoCycles) {
  auto root = UIView::create();
  auto a = UIView::create();
  auto b = UIView::create();
  root->addSubview(a);
  root->addSubview(b);
  ASSERT_EQ(root->subviews().size(), 2u);
  EXPECT_EQ(root->subviews()[1], b);
  EXPECT_EQ(a->superview(), root);

  // Adding an existing subview brings it to the front; adding to another parent moves it.
  root->addSubview(a);
  EXPECT_EQ(root->subviews().back(), a);
  EXPECT_EQ(root->subviews().size(), 2u);
  // a now sits under b, which is under root.
  b->addSubview(a);
  EXPECT_EQ(root->subviews().size(), 1u);
  EXPECT_EQ(a->superview(), b);
  EXPECT_TRUE(a->isDescendantOfView(root.get()));

  // No cycles.
  a->addSubview(root);
  a->addSubview(a);
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(root->superview(), nullptr);

  // The tree owns its views; a removed view lives on while someone holds it.
  std::weak_ptr<UIView> weakA = a;
  a->setTag(7);
  EXPECT_EQ(root->viewWithTag(7), a);
  EXPECT_EQ(root->viewWithTag(8), nullptr);
  // Drops the test's own reference; b still owns a.
  a.reset();
  ASSERT_FALSE(weakA.expired());
  weakA.lock()->removeFromSuperview();
  // Removing a from b released its last owner.
  EXPECT_TRUE(weakA.expired());
  EXPECT_TRUE(b->subviews().empty());

  // A parent going away leaves its former children without a superview.
  auto orphan = UIView::create();
  {
    auto parent = UIView::create();
    parent->addSubview(orphan);
  }
  // The superview link does not keep the parent alive, and it is cleared when the parent is
  // destroyed.
  EXPECT_EQ(orphan->superview(), nullptr);
}

TEST(View, LayoutRunsForMarkedViewsParentsFirst) {
  std::vector<std::string> log;
  auto root = std::make_shared<RecordingView>("root", &log);
  auto child = std::make_shared<RecordingView>("child", &log);
  root->addSubview(child);
  root->layoutIfNeeded();  // new views start marked
  EXPECT_EQ(log, (std::vector<std::string>{"root", "child"}));
  log.clear();
  root->layoutIfNeeded();
  EXPECT_TRUE(log.empty());

  // A parent's layout that resizes a child marks the child, laid out in the same pass.
  root->onLayout = [&] { child->setFrame(CGRectMake(0, 0, 30, 30)); };
  root->setNeedsLayout();
  root->layoutIfNeeded();
  EXPECT_EQ(log, (std::vector<std::string>{"root", "child"}));
  log.clear();

  // Moving without resizing does not mark; resizing and subview changes do.
  root->onLayout = nullptr;
  child->setCenter({100, 100});
  EXPECT_FALSE(child->needsLayout());
  // The child is already 30 x 30 from the earlier hook, so nothing here marks it for layout.
  child->setFrame(CGRectMake(0, 0, 30, 30));
  EXPECT_FALSE(child->needsLayout());
  child->setBounds(CGRectMake(0, 0, 31, 30));
  EXPECT_TRUE(child->needsLayout());
  child->removeFromSuperview();
  // Removing a subview marks its former parent.
  EXPECT_TRUE(root->needsLayout());
}

TEST(ImageView, ShowsImageOrHighlightedImageAndAnimates) {
  // 6 x 4 points at scale 2; the view's frame takes the size in points.
  auto red = solidImage(1, 0, 0, {6, 4}, 2);
  auto blue = solidImage(0, 0, 1);
  auto view = UIImageView::createWithImage(red);
  EXPECT_EQ(view->frame(), CGRectMake(0, 0, 6, 4));
  // Image views start with user interaction turned off.
  EXPECT_FALSE(view->isUserInteractionEnabled());
  EXPECT_EQ(view->displayedImage(), red);
  view->setHighlighted(true);
  EXPECT_EQ(view->displayedImage(), red);  // no highlighted image yet
  view->setHighlightedImage(blue);
  EXPECT_EQ(view->displayedImage(), blue);
  view->setHighlighted(false);
  EXPECT_EQ(view->displayedImage(), red);

  view->startAnimating();
  // Without animation images, startAnimating leaves the view stopped.
  EXPECT_FALSE(view->isAnimating());  // nothing to animate
  view->setAnimationImages({red, blue});
  view->startAnimating();
  EXPECT_TRUE(view->isAnimating());
  view->stopAnimating();
  EXPECT_FALSE(view->isAnimating());
  view->startAnimating();
  view->setAnimationImages({});
  // Clearing the animation images stops a running animation.
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(view->image(), red);  // animation never replaces the image
}

TEST(ImageView, DrawsItsImageIntoTheBounds) {
  auto view = UIImageView::create(CGRectMake(50, 50, 8, 8));
  view->setImage(solidImage(0, 1, 0));
  // The context matches the 8 x 8 bounds at scale 1; the frame's 50,50 origin plays no part in
  // drawing.
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(8, 8), false, 1);
  view->drawRect(view->bounds());
  auto out = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  // Pixel 7,7 lies outside the image's own 4 x 4 area, so green there means the image was
  // stretched.
  EXPECT_EQ(out->CGImage()->pixelAt(7, 7), (PixelRGBA{0, 255, 0, 255}));  // scaled to fill
}

TEST(Button, StateComesFromTheFlags) {
  auto button = UIButton::create();
  EXPECT_EQ(button->state(), UIControlStateNormal);
  button->setHighlighted(true);
  button->setSelected(true);
  // The state is the OR of the set flag bits.
  EXPECT_EQ(button->state(), UIControlStateHighlighted | UIControlStateSelected);
  button->setEnabled(false);
  EXPECT_EQ(button->state(), UIControlStateHighlighted | UIControlStateSelected | UIControlStateDisabled);
  // The bit values are fixed at 1, 2 and 4, which is what lets them combine.
  EXPECT_EQ(UIControlStateHighlighted, 1u);
  EXPECT_EQ(UIControlStateDisabled, 2u);
  EXPECT_EQ(UIControlStateSelected, 4u);
}

TEST(Button, KeepsABitmapOnlyWhileItDrawsSomething) {
  auto button = UIButton::create(CGRectMake(0, 0, 44, 44));
  button->setTitle("OK", UIControlStateNormal);
  // Displays the layer if it is marked and returns its bitmap, which is null when the button draws
  // nothing.
  auto display = [&] {
    button->layer()->displayIfNeeded();
    return button->layer()->contents();
  };
  EXPECT_EQ(display(), nullptr);  // the title is a subview: the button itself draws nothing
  button->setBackgroundImage(solidImage(0, 0, 1), UIControlStateSelected);
  button->setSelected(true);
  auto drawn = display();
  ASSERT_TRUE(drawn);
  // Pixel 22,22 is the center of the 44 x 44 button, covered by the selected background.
  EXPECT_EQ(drawn->pixelAt(22, 22), (PixelRGBA{0, 0, 255, 255}));
  button->setSelected(false);
  // Back in the normal state, with no normal background, the bitmap is dropped again.
  EXPECT_EQ(display(), nullptr);
  button->setShowsTouchWhenHighlighted(true);
  button->setHighlighted(true);
  ASSERT_TRUE(display());  // the glow
  EXPECT_GT(button->layer()->contents()->pixelAt(22, 22).a, 0);
  button->setHighlighted(false);
  // An opaque layer keeps a bitmap even when nothing else is drawn.
  button->layer()->setOpaque(true);
  ASSERT_TRUE(display());  // opaque: the cleared bitmap is what shows
}

TEST(Button, ImagesPerStateFallBackToNormal) {
  auto normal = solidImage(1, 1, 1);
  auto pressed = solidImage(0, 0, 0);
  auto backdrop = solidImage(0, 0, 1);
  auto button = UIButton::create(CGRectMake(0, 0, 44, 44));
  EXPECT_EQ(button->currentImage(), nullptr);
  button->setImage(normal, UIControlStateNormal);
  button->setImage(pressed, UIControlStateHighlighted);
  button->setBackgroundImage(backdrop, UIControlStateSelected);

  EXPECT_EQ(button->imageForState(UIControlStateHighlighted), pressed);
  // Disabled has no image of its own and falls back to the normal one.
  EXPECT_EQ(button->imageForState(UIControlStateDisabled), normal);
  // A combined state without its own image shows the normal one.
  EXPECT_EQ(button->imageForState(UIControlStateHighlighted | UIControlStateSelected), normal);
  EXPECT_EQ(button->backgroundImageForState(UIControlStateNormal), nullptr);
  EXPECT_EQ(button->backgroundImageForState(UIControlStateSelected), backdrop);

  EXPECT_EQ(button->currentImage(), normal);
  button->setHighlighted(true);
  EXPECT_EQ(button->currentImage(), pressed);
  // Highlighted has no background and falls back to normal's, which is unset.
  EXPECT_EQ(button->currentBackgroundImage(), nullptr);
  button->setHighlighted(false);
  button->setSelected(true);
  EXPECT_EQ(button->currentBackgroundImage(), backdrop);

  // Image and background image are separate tables.
  button->setImage(nullptr, UIControlStateHighlighted);
  EXPECT_EQ(button->imageForState(UIControlStateHighlighted), normal);
  EXPECT_EQ(button->backgroundImageForState(UIControlStateSelected), backdrop);
}

}  // namespace
