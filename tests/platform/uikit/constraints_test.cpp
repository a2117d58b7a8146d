/*
 * Drives the constraint solver end to end: each test builds views under a 320 by 480 container,
 * activates constraints through the small helpers below, calls layoutIfNeeded and checks the
 * resulting frames. The helpers create each constraint, give it a priority and activate it in one
 * step, so a test body reads as a list of relations. Later tests cover which view holds a
 * constraint, relayout after a constant changes, conflicts between required constraints, rejected
 * inputs, intrinsic sizes of labels and images, views that keep manual frames, and a controller's
 * layout guides. Frames are compared within 1e-6 because some layouts divide space into thirds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/graphics/UIGraphics.h"
#include "platform/text/TextMeasurer.h"
#include "platform/uikit/NSLayoutConstraint.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

using namespace platform;

namespace {

using A = NSLayoutAttribute;
using R = NSLayoutRelation;
using Views = std::vector<std::shared_ptr<UIView>>;

// Builds a constraint of the form a.a1 r m * b.a2 + c, sets its priority and activates it. A null
// result fails the current test but is still returned, so callers that use the result must cope
// with null; priority and activation are skipped in that case.
std::shared_ptr<NSLayoutConstraint> make(const std::shared_ptr<UIView>& a, A a1, R r, const std::shared_ptr<UIView>& b,
                                         A a2, CGFloat m = 1, CGFloat c = 0, UILayoutPriority p = 1000) {
  auto k = NSLayoutConstraint::constraintWithItem(a, a1, r, b, a2, m, c);
  EXPECT_NE(k, nullptr);
  if (k) {
    k->setPriority(p);
    k->setActive(true);
  }
  return k;
}
// Takes the constant before the multiplier, the reverse of make, so eq(x, A, y, B, 0, 2) means
// "twice y's B with no offset".
std::shared_ptr<NSLayoutConstraint> eq(const std::shared_ptr<UIView>& a, A a1, const std::shared_ptr<UIView>& b, A a2,
                                       CGFloat c = 0, CGFloat m = 1, UILayoutPriority p = 1000) {
  return make(a, a1, R::Equal, b, a2, m, c, p);
}
// Relates an attribute to a constant alone: there is no second item, the attribute is
// NotAnAttribute and the multiplier is 1. Only size attributes accept this form;
// RejectsMalformedConstraints shows a position attribute being refused.
std::shared_ptr<NSLayoutConstraint> fixed(const std::shared_ptr<UIView>& a, A a1, CGFloat c, R r = R::Equal,
                                          UILayoutPriority p = 1000) {
  return make(a, a1, r, nullptr, A::NotAnAttribute, 1, c, p);
}

// Checks each of the four components separately against a 1e-6 tolerance and tags any failure with
// the case name.
void expectFrame(const std::shared_ptr<UIView>& v, CGRect expected, const std::string& what) {
  CGRect f = v->frame();
  EXPECT_NEAR(f.origin.x, expected.origin.x, 1e-6) << what;
  EXPECT_NEAR(f.origin.y, expected.origin.y, 1e-6) << what;
  EXPECT_NEAR(f.size.width, expected.size.width, 1e-6) << what;
  EXPECT_NEAR(f.size.height, expected.size.height, 1e-6) << what;
}

// Gives each test a fresh 320 by 480 container at the origin, so constraints from one case never
// reach another.
struct Fixture {
  std::shared_ptr<UIView> container = UIView::create(CGRectMake(0, 0, 320, 480));
  Views add(int n) {
    Views out;
    for (int i = 0; i < n; ++i) {
      // The placeholder frame 1, 2, 3, 4 matches no expected frame, so a view the solver leaves
      // alone fails its check.
      auto v = UIView::create(CGRectMake(1, 2, 3, 4));
      // Turning the mask translation off means only the constraints a test adds decide the view's
      // frame.
      v->setTranslatesAutoresizingMaskIntoConstraints(false);
      container->addSubview(v);
      out.push_back(v);
    }
    return out;
  }
};

// One row of the table: build receives the container and the views added for the row, and expected
// holds one frame per view, in the same order.
struct LayoutCase {
  std::string name;
  int views;
  std::function<void(const std::shared_ptr<UIView>& c, const Views& v)> build;
  std::vector<CGRect> expected;
};

// Every row runs on its own Fixture; the worked numbers for each row sit above its constraints.
TEST(AutoLayout, SolvesTableOfLayoutsToExpectedFrames) {
  const std::vector<LayoutCase> cases = {
      {"pin to edges with insets",
       1,
       [](auto& c, auto& v) {
         // Insets 10, 20, 30 and 40 leave 320 - 20 - 40 = 260 by 480 - 10 - 30 = 440, placed at
         // (20, 10).
         eq(v[0], A::Top, c, A::Top, 10);
         eq(v[0], A::Leading, c, A::Leading, 20);
         eq(v[0], A::Bottom, c, A::Bottom, -30);
         eq(v[0], A::Trailing, c, A::Trailing, -40);
       },
       {CGRectMake(20, 10, 260, 440)}},
      {"centre with fixed size",
       1,
       [](auto& c, auto& v) {
         // Centred: x = (320 - 100) / 2 = 110 and y = (480 - 50) / 2 = 215.
         fixed(v[0], A::Width, 100);
         fixed(v[0], A::Height, 50);
         eq(v[0], A::CenterX, c, A::CenterX);
         eq(v[0], A::CenterY, c, A::CenterY);
       },
       {CGRectMake(110, 215, 100, 50)}},
      {"fixed size at a point",
       1,
       [](auto& c, auto& v) {
         fixed(v[0], A::Width, 80);
         fixed(v[0], A::Height, 30);
         eq(v[0], A::Left, c, A::Left, 5);
         eq(v[0], A::Top, c, A::Top, 7);
       },
       {CGRectMake(5, 7, 80, 30)}},
      {"match another view's size, twice as wide, beside it",
       2,
       [](auto& c, auto& v) {
         eq(v[0], A::Left, c, A::Left);
         eq(v[0], A::Top, c, A::Top);
         fixed(v[0], A::Width, 100);
         fixed(v[0], A::Height, 40);
         // Multiplier 2 with constant 0 gives 2 * 100 = 200; the left edge below sits at v[0]'s
         // right, 100, plus 8, which is 108.
         eq(v[1], A::Width, v[0], A::Width, 0, 2);
         eq(v[1], A::Height, v[0], A::Height);
         eq(v[1], A::Left, v[0], A::Right, 8);
         eq(v[1], A::Top, v[0], A::Top);
       },
       {CGRectMake(0, 0, 100, 40), CGRectMake(108, 0, 200, 40)}},
      {"half the container's width, aligned bottoms",
       2,
       [](auto& c, auto& v) {
         // Half of 320 is 160 wide; pinning trailing to 320 gives x = 160, and pinning bottom to
         // 480 with height 20 gives y = 460.
         eq(v[0], A::Width, c, A::Width, 0, 0.5);
         fixed(v[0], A::Height, 20);
         eq(v[0], A::Trailing, c, A::Trailing);
         eq(v[0], A::Bottom, c, A::Bottom);
         fixed(v[1], A::Width, 10);
         fixed(v[1], A::Height, 60);
         eq(v[1], A::Bottom, v[0], A::Bottom);
         // v[1]'s right edge is v[0]'s left, 160, minus 4, which is 156, so its x is 156 - 10 =
         // 146; sharing the bottom at 480 with height 60 gives y = 420.
         eq(v[1], A::Right, v[0], A::Left, -4);
       },
       {CGRectMake(160, 460, 160, 20), CGRectMake(146, 420, 10, 60)}},
      {"three views distributed with fixed spacing and matched widths",
       3,
       [](auto& c, auto& v) {
         // Four gaps of 10 leave 320 - 40 = 280, shared equally by the three matched widths, 280 /
         // 3 each.
         eq(v[0], A::Leading, c, A::Leading, 10);
         eq(v[1], A::Leading, v[0], A::Trailing, 10);
         eq(v[2], A::Leading, v[1], A::Trailing, 10);
         eq(v[2], A::Trailing, c, A::Trailing, -10);
         eq(v[1], A::Width, v[0], A::Width);
         eq(v[2], A::Width, v[1], A::Width);
         for (auto& x : v) {
           eq(x, A::Top, c, A::Top);
           fixed(x, A::Height, 44);
         }
       },
       {CGRectMake(10, 0, 280.0 / 3, 44), CGRectMake(20 + 280.0 / 3, 0, 280.0 / 3, 44),
        CGRectMake(30 + 560.0 / 3, 0, 280.0 / 3, 44)}},
      {"three views of fixed size distributed by centre multipliers",
       3,
       [](auto& c, auto& v) {
         for (int i = 0; i < 3; ++i) {
           fixed(v[i], A::Width, 40);
           fixed(v[i], A::Height, 40);
           eq(v[i], A::Top, c, A::Top);
           // m is 0.5, 1 and 1.5. CenterX = m * 160 + (m - 1) * 20 gives 70, 160 and 250, so with
           // width 40 the x values are 50, 140 and 230.
           CGFloat m = (2.0 * i + 2) / 4;  // inset spacing
           eq(v[i], A::CenterX, c, A::CenterX, (m - 1) * 40 / 2, m);
         }
       },
       {CGRectMake(50, 0, 40, 40), CGRectMake(140, 0, 40, 40), CGRectMake(230, 0, 40, 40)}},
      {"priority 750 pin gives way to a required size",
       1,
       [](auto& c, auto& v) {
         // The required width 100 beats the trailing pin at 750, which would need 300. Vertically,
         // the bottom pin at 750 asks for 480 but the required cap stops height at 300, the
         // nearest value that still satisfies the cap.
         eq(v[0], A::Leading, c, A::Leading, 20);
         eq(v[0], A::Trailing, c, A::Trailing, 0, 1, 750);
         fixed(v[0], A::Width, 100);
         eq(v[0], A::Top, c, A::Top);
         eq(v[0], A::Bottom, c, A::Bottom, 0, 1, 750);
         fixed(v[0], A::Height, 300, R::LessThanOrEqual);
       },
       {CGRectMake(20, 0, 100, 300)}},
      {"the stronger of two optional widths wins",
       1,
       [](auto& c, auto& v) {
         eq(v[0], A::Left, c, A::Left);
         eq(v[0], A::Top, c, A::Top);
         fixed(v[0], A::Height, 1);
         // Both widths are optional and cannot both hold; the one at 750 wins over the one at 250,
         // giving 70.
         fixed(v[0], A::Width, 50, R::Equal, 250);
         fixed(v[0], A::Width, 70, R::Equal, 750);
       },
       {CGRectMake(0, 0, 70, 1)}},
      {"inequalities bound a view pinned past them",
       1,
       [](auto& c, auto& v) {
         // The pins at 500 would span the whole container, but the required bounds push the left
         // edge to 30 and the right edge to 320 - 50 = 270, so the width is 240.
         eq(v[0], A::Left, c, A::Left, 0, 1, 500);
         eq(v[0], A::Right, c, A::Right, 0, 1, 500);
         make(v[0], A::Left, R::GreaterThanOrEqual, c, A::Left, 1, 30);
         make(v[0], A::Right, R::LessThanOrEqual, c, A::Right, 1, -50);
         eq(v[0], A::Top, c, A::Top);
         fixed(v[0], A::Height, 1);
       },
       {CGRectMake(30, 0, 240, 1)}},
  };
  // A fresh Fixture per row; expected must have at least as many entries as the row adds views,
  // since it is indexed by view.
  for (const auto& tc : cases) {
    Fixture fx;
    auto views = fx.add(tc.views);
    tc.build(fx.container, views);
    fx.container->layoutIfNeeded();
    for (std::size_t i = 0; i < views.size(); ++i) expectFrame(views[i], tc.expected[i], tc.name);
  }
}

// Constraints are solved in the container's bounds space and frames come out in each view's own
// superview space.
TEST(AutoLayout, NestedViewsAreSolvedInTheirSuperviewsSpace) {
  Fixture fx;
  // The bounds origin of y = 100 shifts the container's Top to 100, so outer's top of +20 lands at
  // y = 120 in its frame.
  fx.container->setBounds(CGRectMake(0, 100, 320, 480));  // scrolled down by 100
  auto outer = fx.add(1)[0];
  auto inner = UIView::create();
  inner->setTranslatesAutoresizingMaskIntoConstraints(false);
  outer->addSubview(inner);
  eq(outer, A::Left, fx.container, A::Left, 10);
  eq(outer, A::Top, fx.container, A::Top, 20);
  // Width is 320 - 20 = 300, so outer's right edge is at 310 in the container and 300 in its own
  // space.
  eq(outer, A::Width, fx.container, A::Width, -20);
  fixed(outer, A::Height, 200);
  // Held by the container: relates the inner view to the container directly.
  eq(inner, A::Left, fx.container, A::Left, 30);
  // Inner in outer's space: x = 30 - 10 = 20, y = 5, width 300 - 5 - 20 = 275, height 200 - 10 =
  // 190.
  eq(inner, A::Top, outer, A::Top, 5);
  eq(inner, A::Right, outer, A::Right, -5);
  eq(inner, A::Bottom, outer, A::Bottom, -5);
  fx.container->layoutIfNeeded();
  expectFrame(outer, CGRectMake(10, 120, 300, 200), "outer");
  expectFrame(inner, CGRectMake(20, 5, 275, 190), "inner");
}

// Changing a constant, or swapping one constraint for another, causes a new solve on the next
// layoutIfNeeded.
TEST(AutoLayout, ChangedConstantLaysOutAgain) {
  Fixture fx;
  auto v = fx.add(2);
  eq(v[0], A::Left, fx.container, A::Left);
  // Keeps the returned handles so their constants can be changed below.
  auto top = eq(v[0], A::Top, fx.container, A::Top, 10);
  auto width = fixed(v[0], A::Width, 100);  // held by the view itself
  fixed(v[0], A::Height, 20);
  // Before the change v[1] is at y = 10 + 20 + 4 = 34 and x = 100, with width 320 - 100 = 220.
  eq(v[1], A::Top, v[0], A::Bottom, 4);
  eq(v[1], A::Left, v[0], A::Right);
  eq(v[1], A::Right, fx.container, A::Right);
  fixed(v[1], A::Height, 20);
  // A constraint on one view alone is held by that view; a relation between v[0] and the container
  // is held by the container.
  EXPECT_EQ(width->holder(), v[0]);
  EXPECT_EQ(top->holder(), fx.container);
  fx.container->layoutIfNeeded();
  expectFrame(v[1], CGRectMake(100, 34, 220, 20), "before");

  // With top 50 and width 150, v[1] moves to y = 50 + 20 + 4 = 74 and x = 150, with width 320 -
  // 150 = 170.
  top->setConstant(50);
  width->setConstant(150);
  // setConstant alone must have marked the container as needing layout.
  EXPECT_TRUE(fx.container->needsLayout());
  fx.container->layoutIfNeeded();
  expectFrame(v[0], CGRectMake(0, 50, 150, 20), "after, first");
  expectFrame(v[1], CGRectMake(150, 74, 170, 20), "after, second");

  // A deactivated constraint no longer counts.
  width->setActive(false);
  EXPECT_FALSE(width->isActive());
  // With the old width inactive, the new 60 applies without conflict: v[1] goes to x = 60 with
  // width 260.
  fixed(v[0], A::Width, 60);
  fx.container->layoutIfNeeded();
  expectFrame(v[1], CGRectMake(60, 74, 260, 20), "after removal");
}

// Two required widths of 100 and 200 cannot both hold; the solver must log the conflict only once
// across two layout passes and still place the view.
TEST(AutoLayout, UnsatisfiableRequiredConstraintIsReportedOnceAndBroken) {
  Fixture fx;
  auto v = fx.add(1)[0];
  eq(v, A::Left, fx.container, A::Left, 10);
  eq(v, A::Top, fx.container, A::Top, 12);
  fixed(v, A::Height, 30);
  fixed(v, A::Width, 100);
  fixed(v, A::Width, 200);
  // Captures stderr across both passes so the number of times the message appears can be counted.
  testing::internal::CaptureStderr();
  fx.container->layoutIfNeeded();
  // Forces a second pass over the same unchanged constraints.
  fx.container->setNeedsLayout();
  fx.container->layoutIfNeeded();
  std::string log = testing::internal::GetCapturedStderr();
  const std::string message = "Unable to simultaneously satisfy constraints";
  auto first = log.find(message);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from just past the first match finds nothing when the message was logged once.
  EXPECT_EQ(log.find(message, first + 1), std::string::npos) << log;
  // The rest still applies, with one of the two widths.
  CGRect f = v->frame();
  EXPECT_EQ(f.origin.x, 10);
  EXPECT_EQ(f.origin.y, 12);
  EXPECT_EQ(f.size.height, 30);
  EXPECT_TRUE(f.size.width == 100 || f.size.width == 200) << f.size.width;
}

// constraintWithItem returns null for each of these shapes: no first item, a size related to a
// position, a position with no second item, and a NaN multiplier.
TEST(AutoLayout, RejectsMalformedConstraints) {
  auto a = UIView::create();
  auto b = UIView::create();
  EXPECT_EQ(NSLayoutConstraint::constraintWithItem(nullptr, A::Width, R::Equal, nullptr, A::NotAnAttribute, 1, 5),
            nullptr);
  EXPECT_EQ(NSLayoutConstraint::constraintWithItem(a, A::Width, R::Equal, b, A::Left, 1, 0), nullptr);
  EXPECT_EQ(NSLayoutConstraint::constraintWithItem(a, A::Left, R::Equal, nullptr, A::NotAnAttribute, 1, 5), nullptr);
  EXPECT_EQ(NSLayoutConstraint::constraintWithItem(a, A::Width, R::Equal, b, A::Width, NAN, 0), nullptr);
  // Views in different trees share no ancestor: activation does nothing.
  auto c = NSLayoutConstraint::constraintWithItem(a, A::Left, R::Equal, b, A::Left, 1, 0);
  ASSERT_NE(c, nullptr);
  c->setActive(true);
  EXPECT_FALSE(c->isActive());
}

// Text sizes come from a fixed-metric measurer swapped in for the test's scope: per the comments
// below, each character is half the point size wide and a line is the point size tall.
TEST(AutoLayout, IntrinsicContentSizeOfLabelsAndImagesDrivesFrames) {
  ScopedTextMeasurer measurer(std::make_shared<FixedMetricTextMeasurer>());
  Fixture fx;
  auto label = UILabel::create();
  label->setTranslatesAutoresizingMaskIntoConstraints(false);
  label->setFont(UIFont::systemFontOfSize(20));
  // "Hello" at 20 points gives 5 * 10 = 50 by 20.
  label->setText("Hello");  // 5 characters of half the point size
  fx.container->addSubview(label);
  eq(label, A::Left, fx.container, A::Left, 8);
  eq(label, A::Top, fx.container, A::Top, 8);
  // A weak wish to stretch loses against the label's hugging.
  eq(label, A::Right, fx.container, A::Right, 0, 1, 200);
  fx.container->layoutIfNeeded();
  expectFrame(label, CGRectMake(8, 8, 50, 20), "label");

  // Eleven characters of 10 give 110 wide; the text change alone must mark the container as
  // needing layout.
  label->setText("Hello world");
  EXPECT_TRUE(fx.container->needsLayout());
  fx.container->layoutIfNeeded();
  expectFrame(label, CGRectMake(8, 8, 110, 20), "longer label");

  // Wrapped at the preferred width: two lines of 20 points.
  label->setNumberOfLines(0);
  // With no line limit and a 60-point preferred width, the text wraps into two lines of 20, which
  // is 40 tall.
  label->setPreferredMaxLayoutWidth(60);
  fx.container->layoutIfNeeded();
  EXPECT_EQ(label->frame().size.height, 40);
  EXPECT_LE(label->frame().size.width, 60);

  // Another label beneath by baseline: the last baseline sits 0.2 of the point size above the bottom.
  auto second = UILabel::create();
  second->setTranslatesAutoresizingMaskIntoConstraints(false);
  second->setFont(UIFont::systemFontOfSize(10));
  // "abc" at 10 points measures 15 by 10.
  second->setText("abc");
  fx.container->addSubview(second);
  eq(second, A::Left, label, A::Right, 4);
  eq(second, A::Baseline, label, A::Baseline);
  fx.container->layoutIfNeeded();
  // label bottom 48, baseline 44; second: height 10, baseline 8 below its top.
  expectFrame(second, CGRectMake(8 + label->frame().size.width + 4, 36, 15, 10), "baseline-aligned label");

  // Compression resistance keeps a label whole against a weaker width.
  fixed(second, A::Width, 5, R::Equal, 500);
  fx.container->layoutIfNeeded();
  EXPECT_EQ(second->frame().size.width, 15);

  // Renders an empty 24 by 12 image at scale 1; the image view takes that size, and the right and
  // bottom pins place it at 320 - 24 = 296 and 480 - 12 = 468.
  UIGraphicsBeginImageContextWithOptions(CGSizeMake(24, 12), false, 1);
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  auto imageView = UIImageView::create();
  imageView->setTranslatesAutoresizingMaskIntoConstraints(false);
  fx.container->addSubview(imageView);
  eq(imageView, A::Right, fx.container, A::Right);
  eq(imageView, A::Bottom, fx.container, A::Bottom);
  imageView->setImage(image);
  fx.container->layoutIfNeeded();
  expectFrame(imageView, CGRectMake(296, 468, 24, 12), "image view");
}

// Each case lists the short-label count, their horizontal hugging priority and the width every
// label should end up with.
TEST(AutoLayout, CompressionResistanceOutranksAnyNumberOfHuggingLabels) {
  // Short labels made as wide as a long one: either they stretch (their hugging gives way) or the
  // long one is cut (its compression resistance gives way). Priorities decide, not headcount.
  ScopedTextMeasurer measurer(std::make_shared<FixedMetricTextMeasurer>());
  struct Case {
    int shortLabels;
    UILayoutPriority hugging;
    CGFloat expectedWidth;  // of every label
  };
  // The expected widths put the long label's horizontal compression resistance between 749 and
  // 751: at 749 or below the short labels stretch to 110, and at 751 the long label is cut to 20,
  // whatever the count.
  const Case cases[] = {
      {1, UILayoutPriorityDefaultLow, 110},
      {4, UILayoutPriorityDefaultLow, 110},
      {8, UILayoutPriorityDefaultLow, 110},
      {3, 749, 110},
      {1, 751, 20},
      {4, 751, 20},  // hugging above resistance: the long label is cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shortLabels << " short labels hugging at " << c.hugging);
    Fixture fx;
    // Makes a 20-point label pinned 8 from the left at the given top, so only the width
    // constraints below decide the width.
    auto label = [&](const std::string& text, CGFloat top) {
      auto l = UILabel::create();
      l->setTranslatesAutoresizingMaskIntoConstraints(false);
      l->setFont(UIFont::systemFontOfSize(20));
      l->setText(text);
      fx.container->addSubview(l);
      eq(l, A::Left, fx.container, A::Left, 8);
      eq(l, A::Top, fx.container, A::Top, top);
      return l;
    };
    auto longLabel = label("Hello world", 8);  // 110 wide by nature
    std::vector<std::shared_ptr<UILabel>> shorts;
    for (int i = 0; i < c.shortLabels; ++i) {
      // Tops start at 40 and step by 24, so the short labels sit one below another under the long
      // label.
      auto s = label("Hi", 40 + 24 * i);  // 20 wide by nature
      s->setContentHuggingPriority(c.hugging, UILayoutConstraintAxis::Horizontal);
      eq(s, A::Width, longLabel, A::Width);
      shorts.push_back(s);
    }
    fx.container->layoutIfNeeded();
    EXPECT_NEAR(longLabel->frame().size.width, c.expectedWidth, 1e-6);
    for (auto& s : shorts) EXPECT_NEAR(s->frame().size.width, c.expectedWidth, 1e-6);
  }
}

// A view left translating its mask keeps the frame it was given, and a constrained view can still
// relate to it.
TEST(AutoLayout, ViewsThatTranslateTheirMaskKeepTheirFrames) {
  Fixture fx;
  auto manual = UIView::create(CGRectMake(40, 50, 60, 70));
  fx.container->addSubview(manual);
  auto v = fx.add(1)[0];
  eq(v, A::Top, manual, A::Bottom, 1);
  eq(v, A::Left, manual, A::Left);
  eq(v, A::Width, manual, A::Width);
  // The constrained view copies the manual view's left and size and sits 50 + 70 + 1 = 121 down.
  eq(v, A::Height, manual, A::Height);
  fx.container->layoutIfNeeded();
  expectFrame(manual, CGRectMake(40, 50, 60, 70), "manual");
  expectFrame(v, CGRectMake(40, 121, 60, 70), "constrained");
}

// middle keeps its manual frame but holds the constraints of its own child, while the container
// holds top's; layout from the container must still reach middle's constraints and follow changes
// to them.
TEST(AutoLayout, HolderWithAManualFrameInsideAnotherHolder) {
  Fixture fx;
  auto top = fx.add(1)[0];
  eq(top, A::Left, fx.container, A::Left);
  eq(top, A::Top, fx.container, A::Top);
  fixed(top, A::Width, 10);
  fixed(top, A::Height, 10);
  auto middle = UIView::create(CGRectMake(50, 60, 200, 100));
  fx.container->addSubview(middle);
  auto child = UIView::create();
  child->setTranslatesAutoresizingMaskIntoConstraints(false);
  middle->addSubview(child);
  auto inset = eq(child, A::Left, middle, A::Left, 5);
  eq(child, A::Top, middle, A::Top, 5);
  eq(child, A::Right, middle, A::Right, -5);
  eq(child, A::Bottom, middle, A::Bottom, -5);
  EXPECT_EQ(inset->holder(), middle);
  fx.container->layoutIfNeeded();
  // Insets of 5 inside 200 by 100 give 190 by 90.
  expectFrame(child, CGRectMake(5, 5, 190, 90), "first pass");
  inset->setConstant(20);
  fx.container->layoutIfNeeded();
  // A left inset of 20 leaves 200 - 20 - 5 = 175.
  expectFrame(child, CGRectMake(20, 5, 175, 90), "after the constant changed");
  middle->setFrame(CGRectMake(0, 0, 100, 50));
  fx.container->layoutIfNeeded();
  // Inside 100 by 50 the width is 100 - 25 = 75 and the height is 50 - 10 = 40.
  expectFrame(child, CGRectMake(20, 5, 75, 40), "after the holder resized");
}

// The guides act as constraint items: here the top guide's bottom sits at 0 and the bottom guide's
// top at the root's height.
TEST(AutoLayout, ControllerLayoutGuidesBoundTheView) {
  auto controller = std::make_shared<UIViewController>();
  controller->setView(UIView::create(CGRectMake(0, 0, 320, 480)));
  auto root = controller->view();
  auto v = UIView::create();
  v->setTranslatesAutoresizingMaskIntoConstraints(false);
  root->addSubview(v);
  eq(v, A::Top, controller->topLayoutGuide(), A::Bottom, 10);
  // Bottom is 480 - 10 = 470, so the height is 470 - 10 = 460.
  eq(v, A::Bottom, controller->bottomLayoutGuide(), A::Top, -10);
  eq(v, A::Left, root, A::Left);
  eq(v, A::Right, root, A::Right);
  // Each call returns the same guide object, so constraints made against one call still apply.
  EXPECT_EQ(controller->topLayoutGuide(), controller->topLayoutGuide());
  root->layoutIfNeeded();
  expectFrame(v, CGRectMake(0, 10, 320, 460), "between the guides");
  // The bottom guide follows the view's height.
  root->setFrame(CGRectMake(0, 0, 320, 400));
  root->layoutIfNeeded();
  expectFrame(v, CGRectMake(0, 10, 320, 380), "after resize");
}

}  // namespace
