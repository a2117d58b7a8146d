/*
 * Exercises view geometry on freshly built view trees. It covers autoresizing when a parent's
 * frame or bounds change, hit testing against visibility, alpha, interaction and bounds, and point
 * and rect conversion through bounds origins and transforms. It also covers subview ordering with
 * the move hooks, and sizeToFit. Each test builds its own views with UIView::create or
 * UIWindow::create, changes one property at a time and then reads back frames, hit results or hook
 * logs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/uikit/UIView.h"
#include "platform/uikit/UIWindow.h"

using namespace platform;

namespace {

// One autoresizing mask and the frames the child must reach when the parent grows and when it
// shrinks. For example, with top and bottom margins of 10 and 40, the top takes 10/50 of the +60
// growth, so y goes from 10 to 22.
struct MaskCase {
  const char* name;
  UIViewAutoresizing mask;
  CGRect grown;   // the child's frame after the parent grows from 200x100 to 300x160
  CGRect shrunk;  // ... and after it shrinks from 200x100 to 100x60
};

// The child starts at (20, 10, 100, 50) in a 200 x 100 parent: margins 20 | 100 | 80 across
// and 10 | 50 | 40 down. Flexible parts share the change in proportion to their lengths.
const MaskCase kMaskCases[] = {
    {"none", UIViewAutoresizingNone, CGRectMake(20, 10, 100, 50), CGRectMake(20, 10, 100, 50)},
    {"left margin", UIViewAutoresizingFlexibleLeftMargin, CGRectMake(120, 10, 100, 50), CGRectMake(-80, 10, 100, 50)},
    {"width", UIViewAutoresizingFlexibleWidth, CGRectMake(20, 10, 200, 50), CGRectMake(20, 10, 0, 50)},
    {"right margin", UIViewAutoresizingFlexibleRightMargin, CGRectMake(20, 10, 100, 50), CGRectMake(20, 10, 100, 50)},
    {"top margin", UIViewAutoresizingFlexibleTopMargin, CGRectMake(20, 70, 100, 50), CGRectMake(20, -30, 100, 50)},
    {"height", UIViewAutoresizingFlexibleHeight, CGRectMake(20, 10, 100, 110), CGRectMake(20, 10, 100, 10)},
    {"bottom margin", UIViewAutoresizingFlexibleBottomMargin, CGRectMake(20, 10, 100, 50), CGRectMake(20, 10, 100, 50)},
    // Both margins: the view stays in proportion (centred views stay centred).
    {"left+right margins", UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleRightMargin,
     CGRectMake(40, 10, 100, 50), CGRectMake(0, 10, 100, 50)},
    // Width and both margins: everything scales with the parent.
    {"left+width+right",
     UIViewAutoresizingFlexibleLeftMargin | UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleRightMargin,
     CGRectMake(30, 10, 150, 50), CGRectMake(10, 10, 50, 50)},
    {"width+height", UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight, CGRectMake(20, 10, 200, 110),
     CGRectMake(20, 10, 0, 10)},
    {"top+bottom margins", UIViewAutoresizingFlexibleTopMargin | UIViewAutoresizingFlexibleBottomMargin,
     CGRectMake(20, 22, 100, 50), CGRectMake(20, 2, 100, 50)},
};

// Compares each component within 1e-9 rather than with ==, because proportional shares such as
// 20/200 of a change are computed in floating point; what labels each failure with its case and
// direction.
void expectRect(const CGRect& a, const CGRect& b, const std::string& what) {
  EXPECT_NEAR(a.origin.x, b.origin.x, 1e-9) << what;
  EXPECT_NEAR(a.origin.y, b.origin.y, 1e-9) << what;
  EXPECT_NEAR(a.size.width, b.size.width, 1e-9) << what;
  EXPECT_NEAR(a.size.height, b.size.height, 1e-9) << what;
}

// Each mask is tried in both directions on a fresh parent and child, so one resize never carries
// into the next. The parent's setFrame is what triggers the child's resize.
TEST(Autoresizing, EachMaskAgainstGrowAndShrink) {
  for (const auto& c : kMaskCases) {
    for (bool grow : {true, false}) {
      auto parent = UIView::create(CGRectMake(0, 0, 200, 100));
      auto child = UIView::create(CGRectMake(20, 10, 100, 50));
      child->setAutoresizingMask(c.mask);
      parent->addSubview(child);
      parent->setFrame(grow ? CGRectMake(0, 0, 300, 160) : CGRectMake(0, 0, 100, 60));
      expectRect(child->frame(), grow ? c.grown : c.shrunk, std::string(c.name) + (grow ? " grow" : " shrink"));
    }
  }
}

// A bounds change resizes subviews too, and the change reaches a second level. The child's
// flexible width grows by 120 (200 to 320), so the grandchild's flexible left margin moves it from
// x 150 to 270.
TEST(Autoresizing, GrandchildrenFollowAndTheSwitchTurnsItOff) {
  auto parent = UIView::create(CGRectMake(0, 0, 200, 100));
  auto child = UIView::create(CGRectMake(0, 0, 200, 100));
  child->setAutoresizingMask(UIViewAutoresizingFlexibleWidth);
  auto grandchild = UIView::create(CGRectMake(150, 0, 50, 10));
  grandchild->setAutoresizingMask(UIViewAutoresizingFlexibleLeftMargin);
  child->addSubview(grandchild);
  parent->addSubview(child);
  parent->setBounds(CGRectMake(0, 0, 320, 100));
  EXPECT_EQ(child->frame(), CGRectMake(0, 0, 320, 100));
  EXPECT_EQ(grandchild->frame(), CGRectMake(270, 0, 50, 10));  // still at the right edge

  // With autoresizesSubviews off, shrinking the parent to 100 leaves the child at its 320 width.
  parent->setAutoresizesSubviews(false);
  parent->setBounds(CGRectMake(0, 0, 100, 100));
  EXPECT_EQ(child->frame(), CGRectMake(0, 0, 320, 100));
}

// The point (50, 50) lies inside front, which spans 10..110 in window coordinates and sits over
// back. Each case takes front out of the hit test so that back answers, then undoes the change
// before the next case.
TEST(HitTest, SkipsHiddenTransparentNonInteractiveAndClippedOutViews) {
  auto window = UIWindow::create(CGRectMake(0, 0, 320, 480));
  window->setHidden(false);
  auto back = UIView::create(CGRectMake(0, 0, 320, 480));
  auto front = UIView::create(CGRectMake(10, 10, 100, 100));
  window->addSubview(back);
  back->addSubview(front);
  EXPECT_EQ(window->hitTest({50, 50}, nullptr), front);

  struct Case {
    const char* name;
    std::function<void()> change, undo;
  } cases[] = {
      {"hidden", [&] { front->setHidden(true); }, [&] { front->setHidden(false); }},
      {"alpha below 0.01", [&] { front->setAlpha(0.009); }, [&] { front->setAlpha(1); }},
      {"no interaction", [&] { front->setUserInteractionEnabled(false); },
       [&] { front->setUserInteractionEnabled(true); }},
  };
  for (auto& c : cases) {
    c.change();
    EXPECT_EQ(window->hitTest({50, 50}, nullptr), back) << c.name;
    c.undo();
  }
  // An alpha of 0.009 was skipped, but 0.01 is hit, so only alpha strictly below 0.01 excludes a
  // view.
  front->setAlpha(0.01);
  EXPECT_EQ(window->hitTest({50, 50}, nullptr), front) << "alpha 0.01 still takes touches";

  // A subview outside its parent's bounds is not reached, clipped or not.
  auto outside = UIView::create(CGRectMake(150, 0, 40, 40));
  // outside spans 150..190 across in front's coordinates, which is 160..200 in the window. So
  // (170, 20) is past front's right edge at 110 and falls through to back, with clipping on or
  // off.
  front->addSubview(outside);
  EXPECT_EQ(window->hitTest({170, 20}, nullptr), back);
  front->setClipsToBounds(true);
  EXPECT_EQ(window->hitTest({170, 20}, nullptr), back);
  // Inside the bounds the front-most subview wins; a parent without interaction hides its subtree.
  auto inside = UIView::create(CGRectMake(0, 0, 40, 40));
  // inside covers window 10..50 on both axes, so (20, 20) reaches it as front's front-most
  // subview.
  front->addSubview(inside);
  EXPECT_EQ(window->hitTest({20, 20}, nullptr), inside);
  front->setUserInteractionEnabled(false);
  EXPECT_EQ(window->hitTest({20, 20}, nullptr), back);
  EXPECT_EQ(window->hitTest({400, 20}, nullptr), nullptr);
}

// b's origin reaches the window through a's frame: (100, 100) + (10, 20) = (110, 120). With
// nullptr as the target, the result is that window position.
TEST(Conversion, PointsAndRectsGoThroughBoundsOriginsAndTransforms) {
  auto window = UIWindow::create(CGRectMake(0, 0, 320, 480));
  window->setHidden(false);
  auto a = UIView::create(CGRectMake(100, 100, 100, 100));
  auto b = UIView::create(CGRectMake(10, 20, 50, 50));
  window->addSubview(a);
  a->addSubview(b);
  EXPECT_EQ(b->convertPointToView({0, 0}, nullptr), (CGPoint{110, 120}));
  EXPECT_EQ(b->convertPointToView({0, 0}, a.get()), (CGPoint{10, 20}));
  EXPECT_EQ(a->convertPointFromView({110, 120}, window.get()), (CGPoint{10, 20}));

  // Scrolling the parent's bounds shifts the child.
  a->setBounds(CGRectMake(0, 30, 100, 100));
  // Moving a's bounds origin to y 30 shifts its content up by 30, so b's origin goes from y 120 to
  // 90.
  EXPECT_EQ(b->convertPointToView({0, 0}, nullptr), (CGPoint{110, 90}));
  a->setBounds(CGRectMake(0, 0, 100, 100));

  // A transform turns and scales about the centre.
  a->setTransform(CGAffineTransformMakeScale(2, 2));
  EXPECT_EQ(a->frame(), CGRectMake(50, 50, 200, 200));
  // Scaling by 2 about a's centre (150, 150) gives the frame 50..250. b's origin is (-40, -30)
  // from the centre of a's 100-point bounds; doubled and added to (150, 150), that gives (70, 90).
  // Converting back must return (0, 0).
  CGPoint p = b->convertPointToView({0, 0}, nullptr);
  EXPECT_NEAR(p.x, 70, 1e-9);
  EXPECT_NEAR(p.y, 90, 1e-9);
  CGPoint back = b->convertPointFromView(p, nullptr);
  EXPECT_NEAR(back.x, 0, 1e-9);
  EXPECT_NEAR(back.y, 0, 1e-9);
  a->setTransform(CGAffineTransformMakeRotation(M_PI / 2));
  CGRect r = b->convertRectToView(b->bounds(), nullptr);
  // Turned a quarter about a's centre (150, 150): b's box (110..160, 120..170) becomes
  // (130..180, 110..160).
  EXPECT_NEAR(r.origin.x, 130, 1e-9);
  EXPECT_NEAR(r.origin.y, 110, 1e-9);
  EXPECT_NEAR(r.size.width, 50, 1e-9);
  // The hit test follows the transform.
  EXPECT_EQ(window->hitTest({170, 115}, nullptr), b);
}

// Records the tree hooks.
class HookView : public UIView {
 public:
  // Holds a pointer to a log it does not own, so the vector must outlive the view.
  explicit HookView(std::vector<std::string>* log) : log_(log) {}
  // s is empty on removal, and the "(nil)" entry lets tests tell removal from insertion.
  void willMoveToSuperview(const std::shared_ptr<UIView>& s) override {
    log_->push_back(s ? "willMoveToSuperview" : "willMoveToSuperview(nil)");
  }
  void didMoveToSuperview() override { log_->push_back("didMoveToSuperview"); }
  void willMoveToWindow(const std::shared_ptr<UIWindow>& w) override {
    log_->push_back(w ? "willMoveToWindow" : "willMoveToWindow(nil)");
  }
  void didMoveToWindow() override { log_->push_back("didMoveToWindow"); }

 private:
  std::vector<std::string>* log_;
};

// In the traced orders, index 0 is the back-most subview. bringSubviewToFront moves a view to the
// end of subviews(), and sendSubviewToBack moves it to the start.
TEST(ViewTree, OrderOperationsAndMoveHooks) {
  auto root = UIView::create();
  std::vector<std::shared_ptr<UIView>> v;
  for (int i = 0; i < 4; ++i) v.push_back(UIView::create());
  root->addSubview(v[0]);
  root->addSubview(v[1]);
  root->insertSubview(v[2], 0);          // 2 0 1
  root->insertSubviewAbove(v[3], v[2]);  // 2 3 0 1
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{v[2], v[3], v[0], v[1]}));
  root->bringSubviewToFront(v[2]);       // 3 0 1 2
  root->sendSubviewToBack(v[1]);         // 1 3 0 2
  root->insertSubviewBelow(v[2], v[3]);  // 1 2 3 0
  root->exchangeSubviewAtIndex(0, 3);    // 0 2 3 1
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{v[0], v[2], v[3], v[1]}));

  std::vector<std::string> log;
  // log is declared before hook, so it is destroyed after the view that writes to it.
  auto hook = std::make_shared<HookView>(&log);
  auto window = UIWindow::create(CGRectMake(0, 0, 10, 10));
  window->addSubview(root);
  // root is already in the window, so adding the hook fires both the superview and the window
  // pairs, with the window pair nested inside the superview pair.
  root->addSubview(hook);
  EXPECT_EQ(log, (std::vector<std::string>{"willMoveToSuperview", "willMoveToWindow", "didMoveToWindow",
                                           "didMoveToSuperview"}));
  EXPECT_EQ(hook->window(), window);
  log.clear();
  root->removeFromSuperview();  // the hook's window goes, its superview stays
  EXPECT_EQ(log, (std::vector<std::string>{"willMoveToWindow(nil)", "didMoveToWindow"}));
  log.clear();
  // root has left the window, so removing the hook changes only its superview and no window hooks
  // fire.
  hook->removeFromSuperview();
  EXPECT_EQ(log, (std::vector<std::string>{"willMoveToSuperview(nil)", "didMoveToSuperview"}));
}

class FixedSizeView : public UIView {
 public:
  CGSize sizeThatFits(CGSize) const override { return {42, 17}; }
};

// sizeToFit takes its size from sizeThatFits and keeps the origin. A plain UIView's frame comes
// out unchanged.
TEST(ViewTree, SizeToFitKeepsTheOrigin) {
  auto v = std::make_shared<FixedSizeView>();
  v->setFrame(CGRectMake(5, 6, 100, 100));
  v->sizeToFit();
  EXPECT_EQ(v->frame(), CGRectMake(5, 6, 42, 17));
  auto plain = UIView::create(CGRectMake(1, 2, 3, 4));
  plain->sizeToFit();
  EXPECT_EQ(plain->frame(), CGRectMake(1, 2, 3, 4));
}

}  // namespace
