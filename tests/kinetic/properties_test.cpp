/*
 * Checks the table of built-in animatable properties against a local row list that gives, for each
 * name in table order, a factory for an object it applies to, a sample value and the expected
 * threshold. The first test compares names, order and thresholds and checks that lookups return
 * one cached object each. The second writes each row's sample to a fresh object and reads it back.
 * Further tests cover rows that keep parts of a value or ignore objects of the wrong kind, and
 * properties made from initializers, which are built anew on every call and copy independently.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kinetic/KinAnimatableProperty.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CAShapeLayer.h"
#include "platform/uikit/NSLayoutConstraint.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UINavigationBar.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"

using namespace platform;

namespace {

std::shared_ptr<Object> layer() { return std::make_shared<CALayer>(); }
std::shared_ptr<Object> shapeLayer() { return std::make_shared<CAShapeLayer>(); }
std::shared_ptr<Object> view() { return UIView::create(CGRectMake(0, 0, 100, 100)); }
// A content size of 1000 by 1000 and a maximum zoom of 4 leave room for the offset (50, 60) and
// the zoom of 2 that the scroll view rows write.
std::shared_ptr<Object> scrollView() {
  auto s = UIScrollView::create(CGRectMake(0, 0, 100, 100));
  s->setContentSize(CGSizeMake(1000, 1000));
  s->setMaximumZoomScale(4);
  return s;
}
std::shared_ptr<Object> navigationBar() { return UINavigationBar::create(CGRectMake(0, 0, 320, 44)); }
std::shared_ptr<Object> label() { return UILabel::create(CGRectMake(0, 0, 100, 20)); }
// The width of a 10 by 10 view, equal to the constant 10 with no second item; the constant is the
// value the row writes.
std::shared_ptr<Object> constraint() {
  auto a = UIView::create(CGRectMake(0, 0, 10, 10));
  return NSLayoutConstraint::constraintWithItem(a, NSLayoutAttribute::Width, NSLayoutRelation::Equal, nullptr,
                                                NSLayoutAttribute::NotAnAttribute, 1, 10);
}

// name must match builtInNames() at the same index; value holds the 1 to 4 components a row uses,
// and threshold must match exactly.
struct Row {
  const char* name;
  std::function<std::shared_ptr<Object>()> make;
  std::vector<double> value;
  double threshold;
};

// Every built-in row in table order, with an object it applies to and a value to write.
const std::vector<Row>& rows() {
  // Built once and shared by every test, so the factories run fresh for each row but the table
  // itself does not.
  static const std::vector<Row> r = {
      {"backgroundColor", layer, {0.1, 0.2, 0.3, 0.4}, 0.01},
      {"bounds", layer, {1, 2, 30, 40}, 1},
      {"cornerRadius", layer, {6}, 0.01},
      {"borderWidth", layer, {2}, 0.01},
      {"borderColor", layer, {0.5, 0.6, 0.7, 0.8}, 0.01},
      {"position", layer, {15, 25}, 1},
      {"positionX", layer, {33}, 1},
      {"positionY", layer, {44}, 1},
      {"opacity", layer, {0.25}, 0.01},
      {"scaleX", layer, {2}, 0.005},
      {"scaleY", layer, {3}, 0.005},
      {"scaleXY", layer, {1.5, 0.5}, 0.005},
      {"subscaleXY", layer, {2.5, 1.25}, 0.005},
      {"translationX", layer, {10}, 1},
      {"translationY", layer, {-10}, 1},
      {"translationZ", layer, {5}, 1},
      {"translationXY", layer, {7, 8}, 1},
      {"subtranslationX", layer, {11}, 1},
      {"subtranslationY", layer, {12}, 1},
      {"subtranslationZ", layer, {13}, 1},
      {"subtranslationXY", layer, {14, 15}, 1},
      {"zPosition", layer, {3}, 1},
      {"size", layer, {60, 70}, 1},
      {"rotation", layer, {0.5}, 0.01},
      {"rotationY", layer, {0.4}, 0.01},
      {"rotationX", layer, {-0.3}, 0.01},
      {"shadowColor", layer, {0.9, 0.8, 0.7, 0.6}, 0.01},
      {"shadowOffset", layer, {3, -4}, 0.01},
      {"shadowOpacity", layer, {0.75}, 0.01},
      {"shadowRadius", layer, {9}, 0.01},
      {"shapeLayer.strokeStart", shapeLayer, {0.2}, 0.01},
      {"shapeLayer.strokeEnd", shapeLayer, {0.7}, 0.01},
      {"shapeLayer.strokeColor", shapeLayer, {0.3, 0.3, 0.9, 1}, 0.01},
      {"layoutConstraint.constant", constraint, {42}, 0.01},
      {"view.alpha", view, {0.5}, 0.01},
      {"view.backgroundColor", view, {0.2, 0.4, 0.6, 0.8}, 0.01},
      {"view.center", view, {120, 130}, 1},
      {"view.frame", view, {5, 6, 70, 80}, 1},
      {"view.scaleX", view, {1.5}, 0.005},
      {"view.scaleY", view, {0.5}, 0.005},
      {"view.scaleXY", view, {2, 3}, 0.005},
      {"scrollView.contentOffset", scrollView, {50, 60}, 1},
      {"scrollView.contentSize", scrollView, {500, 600}, 1},
      {"scrollView.zoomScale", scrollView, {2}, 0.005},
      {"navigationBar.barTintColor", navigationBar, {0.1, 0.5, 0.9, 1}, 0.01},
      {"label.textColor", label, {0.7, 0.1, 0.1, 1}, 0.01},
  };
  return r;
}

}  // namespace

// Checks a count of 46 three ways: the built-in list, the local rows and the distinct names.
TEST(KinProperties, TheBuiltInTableHas46NamedRowsLookedUpThroughOneSharedCache) {
  const auto names = KinAnimatableProperty::builtInNames();
  ASSERT_EQ(names.size(), 46u);
  ASSERT_EQ(rows().size(), 46u);
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 46u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], rows()[i].name) << "table order";
    auto p = KinAnimatableProperty::propertyWithName(names[i]);
    ASSERT_TRUE(p) << names[i];
    EXPECT_EQ(p->name(), names[i]);
    EXPECT_EQ(p->threshold(), rows()[i].threshold) << names[i];
    EXPECT_TRUE(p->readBlock() && p->writeBlock()) << names[i];
    // A second lookup of a built-in name returns the very same object, so built-in lookups go
    // through one cache.
    EXPECT_EQ(p, KinAnimatableProperty::propertyWithName(names[i])) << "the same object again";
  }
  bool called = false;
  // A built-in name ignores the initializer and returns the cached object.
  auto alpha =
      KinAnimatableProperty::propertyWithName("view.alpha", [&](KinMutableAnimatableProperty&) { called = true; });
  EXPECT_EQ(alpha, KinAnimatableProperty::propertyWithName("view.alpha"));
  EXPECT_FALSE(called) << "a built-in name never calls the initializer";
  // An unknown name with no initializer yields nothing, and lookup is case-sensitive.
  EXPECT_FALSE(KinAnimatableProperty::propertyWithName("view.sparkle"));
  EXPECT_FALSE(KinAnimatableProperty::propertyWithName("View.Alpha")) << "names match exactly";
}

TEST(KinProperties, EveryRowWritesAValueThatReadsBack) {
  for (const auto& row : rows()) {
    auto p = KinAnimatableProperty::propertyWithName(row.name);
    ASSERT_TRUE(p) << row.name;
    auto object = row.make();
    ASSERT_TRUE(object) << row.name;
    double in[4] = {0, 0, 0, 0};
    // Components past the row's own stay 0, and only the row's components are compared on
    // read-back.
    for (std::size_t i = 0; i < row.value.size(); ++i) in[i] = row.value[i];
    p->writeBlock()(*object, in);
    double out[4] = {0, 0, 0, 0};
    p->readBlock()(*object, out);
    for (std::size_t i = 0; i < row.value.size(); ++i)
      EXPECT_NEAR(out[i], row.value[i], 1e-9) << row.name << " [" << i << "]";
  }
}

TEST(KinProperties, RowsLeaveOtherPartsAndOtherObjectsAlone) {
  auto l = std::make_shared<CALayer>();
  l->setBounds(CGRectMake(3, 4, 50, 60));
  auto size = KinAnimatableProperty::propertyWithName("size");
  // A negative height blocks the whole write, so even the width of 20 is not applied.
  double negative[4] = {20, -1, 0, 0};
  size->writeBlock()(*l, negative);
  EXPECT_EQ(l->bounds(), CGRectMake(3, 4, 50, 60)) << "a negative side is not written";
  double grown[4] = {80, 90, 0, 0};
  size->writeBlock()(*l, grown);
  EXPECT_EQ(l->bounds(), CGRectMake(3, 4, 80, 90)) << "the origin is kept";

  l->setPosition(CGPointMake(10, 20));
  // positionX changes x only and keeps y at 20.
  double x[4] = {99, 0, 0, 0};
  KinAnimatableProperty::propertyWithName("positionX")->writeBlock()(*l, x);
  EXPECT_EQ(l->position(), CGPointMake(99, 20));

  double zero[4] = {0, 0, 0, 0};
  // A zero scale is written as 0.000001 instead of 0.
  KinAnimatableProperty::propertyWithName("scaleX")->writeBlock()(*l, zero);
  EXPECT_EQ(l->transform().m11, 0.000001);

  // A row meant for another kind of object reads zeros and writes nothing.
  auto plainLayer = std::make_shared<CALayer>();
  double out[4] = {7, 7, 7, 7};
  // A label row read from a plain layer leaves the buffer untouched, so out[0] keeps its 7.
  KinAnimatableProperty::propertyWithName("label.textColor")->readBlock()(*plainLayer, out);
  EXPECT_EQ(out[0], 7) << "nothing read";
  double alpha[4] = {0.3, 0, 0, 0};
  // A view row written to a plain layer leaves its opacity at 1.
  KinAnimatableProperty::propertyWithName("view.alpha")->writeBlock()(*plainLayer, alpha);
  EXPECT_EQ(plainLayer->opacity(), 1);
}

TEST(KinProperties, InitializerDefinedPropertiesAreNewEachTime) {
  int calls = 0;
  // Counts its calls, so the test can tell that each lookup of a custom name runs it again.
  auto init = [&](KinMutableAnimatableProperty& p) {
    ++calls;
    p.setWriteBlock([](Object&, const double*) {});
  };
  auto a = KinAnimatableProperty::propertyWithName("custom.glow", init);
  auto b = KinAnimatableProperty::propertyWithName("custom.glow", init);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b) << "not cached";
  EXPECT_EQ(calls, 2);
  // The initializer set only a write block, so the threshold keeps its default of 1 and the read
  // block stays empty.
  EXPECT_EQ(a->threshold(), 1.0) << "threshold 1 unless the initializer changes it";
  EXPECT_TRUE(a->writeBlock());
  EXPECT_FALSE(a->readBlock());
  auto tuned = KinAnimatableProperty::propertyWithName("custom.tuned",
                                                       [](KinMutableAnimatableProperty& p) { p.setThreshold(0.25); });
  EXPECT_EQ(tuned->threshold(), 0.25);

  // A mutable copy takes the name and threshold along; freezing it after a change yields threshold
  // 3, while the property it came from stays at 0.25.
  auto m = tuned->mutableCopy();
  m->setThreshold(3);
  auto frozen = m->copy();
  EXPECT_EQ(frozen->threshold(), 3);
  EXPECT_EQ(frozen->name(), "custom.tuned");
  EXPECT_EQ(tuned->threshold(), 0.25) << "the original is untouched";
  EXPECT_NE(tuned->description().find(" name:custom.tuned threshold:0.250000"), std::string::npos);
}
