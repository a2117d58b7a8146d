// The half-page images of a turn rendered ahead: a turn takes them only while both pages are
// exactly as they were rendered; after any change to a page its halves are rendered afresh, so
// the turning layers always show what a rendering in the turn's own frame shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string>

#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CAAnimation.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UILabel.h"
#include "tests/support/TestHost.h"
#include "tests/ui/FlipPages.h"
#include "tests/ui/ShownFlip.h"
#include "ui/flip/LFAnimation.h"
#include "ui/flip/LFFlipViewController.h"

using namespace platform;

namespace {

bool samePixels(const std::shared_ptr<CGImage>& a, const std::shared_ptr<CGImage>& b) {
  if (!a || !b || a->width() != b->width() || a->height() != b->height() || a->hasAlpha() != b->hasAlpha())
    return false;
  for (std::size_t y = 0; y < a->height(); ++y)
    if (std::memcmp(a->bytes() + y * a->bytesPerRow(), b->bytes() + y * b->bytesPerRow(), a->width() * 4) != 0)
      return false;
  return true;
}

struct Reading : flip_test::ShownFlip {
  explicit Reading(LFFlipViewControllerOrientation o) : ShownFlip(o, 3) {
    // The next page made as the list makes it ahead: loaded, sized as the container shows it.
    pages->pages[1]->view()->setFrame(flip->view()->bounds());
    pages->pages[1]->view()->layoutIfNeeded();
    // Both drawn, as after their first frames: a change anywhere on a page then shows in both
    // of its halves' checks.
    for (int i : {0, 1}) LFAnimation::renderImageFromView(pages->pages[std::size_t(i)]->view());
  }
  int prerenderAll(int direction) {
    int rendered = 0;
    while (rendered < 10 && flip->prerenderTurnTo(pages->pages[1], direction)) ++rendered;
    return rendered;
  }
  UILabel& titleOf(int page) {
    for (const auto& v : pages->pages[std::size_t(page)]->view()->subviews())
      if (auto* label = dynamic_cast<UILabel*>(v.get())) return *label;
    throw std::runtime_error("no title");
  }
};

// Each turning layer against a rendering of its part made in the turn's frame.
void expectLayersShowTheirPartsNow(LFFlipViewController& flip, const std::shared_ptr<UIViewController>& from,
                                   const std::shared_ptr<UIViewController>& to) {
  auto t = flip.flipTransition();
  ASSERT_TRUE(t);
  auto parts = LFFlipTransition::partsForTurn(from->view(), to->view(), t->style());
  ASSERT_EQ(parts.size(), 4u);
  const std::shared_ptr<CALayer> layers[] = {t->layerFront(), t->layerFacing(), t->layerBack(), t->layerReveal()};
  const char* names[] = {"front", "facing", "back", "reveal"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    auto fresh = LFAnimation::renderImageFromView(parts[std::size_t(i)].view, parts[std::size_t(i)].rect,
                                                  parts[std::size_t(i)].insets);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(samePixels(layers[i]->contents(), fresh->CGImage()));
  }
}

}  // namespace

TEST(FlipTurnImages, ATurnTakesTheImagesMadeAheadOnlyWhileBothPagesStayAsTheyWere) {
  struct Case {
    const char* name;
    std::function<void(Reading&)> change;
    unsigned hits;  // of the four parts (source halves first)
  } cases[] = {
      {"nothing changes", [](Reading&) {}, 4},
      {"the next page's title", [](Reading& r) { r.titleOf(1).setText("另一个标题 Another title"); }, 2},
      {"the page shown's title colour", [](Reading& r) { r.titleOf(0).setTextColor(UIColor::redColor()); }, 2},
      {"a view of the next page hidden", [](Reading& r) { r.pages->pages[1]->view()->subviews()[1]->setHidden(true); },
       2},
      {"a view of the page shown moved",
       [](Reading& r) {
         auto v = r.pages->pages[0]->view()->subviews()[1];
         v->setFrame(CGRectOffset(v->frame(), 0, 30));
       },
       2},
      {"a view added to the next page",
       [](Reading& r) {
         auto badge = UIView::create(CGRectMake(10, 400, 40, 40));
         badge->setBackgroundColor(UIColor::blueColor());
         r.pages->pages[1]->view()->addSubview(badge);
       },
       2},
      {"the page shown's background",
       [](Reading& r) { r.pages->pages[0]->view()->setBackgroundColor(UIColor::greenColor()); }, 2},
      {"a fade running on the next page",
       [](Reading& r) {
         auto fade = CABasicAnimation::animationWithKeyPath("opacity");
         fade->setFromValue(CAValue(0.2));
         fade->setToValue(CAValue(1.0));
         fade->duration = 2;
         r.pages->pages[1]->view()->subviews()[1]->layer()->addAnimation(fade, "fade");
       },
       2},
      {"both pages",
       [](Reading& r) {
         r.titleOf(0).setText("改了 Changed");
         r.titleOf(1).setText("也改了 Changed too");
       },
       0},
  };
  for (auto orientation : {LFFlipViewControllerOrientationVertical, LFFlipViewControllerOrientationHorizontal}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (orientation ? " (vertical)" : " (horizontal)"));
      Reading r(orientation);
      EXPECT_EQ(r.prerenderAll(LFFlipViewControllerDirectionForward), 4);
      EXPECT_EQ(r.flip->turnImages().size(), 4u);
      // Ready: nothing more to render.
      EXPECT_FALSE(r.flip->prerenderTurnTo(r.pages->pages[1], LFFlipViewControllerDirectionForward));
      c.change(r);
      r.host.advance(0.1);
      r.flip->gotoNextPage();
      EXPECT_EQ(r.flip->turnImages().hits(), c.hits);
      EXPECT_EQ(r.flip->turnImages().misses(), 4 - c.hits);
      expectLayersShowTheirPartsNow(*r.flip, r.pages->pages[0], r.pages->pages[1]);
      // The turn holds what it took; nothing stays behind for pages no longer next.
      EXPECT_EQ(r.flip->turnImages().size(), 0u);
      r.host.settle();
      EXPECT_EQ(r.flip->viewController(), r.pages->pages[1]);
    }
  }
}

TEST(FlipTurnImages, ImagesMadeForOneTurnServeNoOther) {
  // Made for a turn forward to page 2, then the turn goes back (a bounce: there is no page
  // before the first) or forward to another page: none of them fits, each part renders.
  Reading r(LFFlipViewControllerOrientationVertical);
  ASSERT_EQ(r.prerenderAll(LFFlipViewControllerDirectionReverse), 4);
  r.flip->gotoNextPage();
  EXPECT_EQ(r.flip->turnImages().hits(), 0u);
  expectLayersShowTheirPartsNow(*r.flip, r.pages->pages[0], r.pages->pages[1]);
  r.host.settle();

  // Nothing is rendered for a turn to the page shown itself, or to no page.
  EXPECT_FALSE(r.flip->prerenderTurnTo(r.pages->pages[1], LFFlipViewControllerDirectionForward));
  EXPECT_FALSE(r.flip->prerenderTurnTo(nullptr, LFFlipViewControllerDirectionForward));
}

TEST(FlipTurnImages, APageThatAnimatesIsNotRenderedAhead) {
  Reading r(LFFlipViewControllerOrientationVertical);
  auto spin = CABasicAnimation::animationWithKeyPath("transform.rotation.z");
  spin->setFromValue(CAValue(0.0));
  spin->setToValue(CAValue(6.28));
  spin->duration = 1;
  spin->repeatCount = INFINITY;
  r.pages->pages[1]->view()->subviews()[1]->layer()->addAnimation(spin, "spin");
  // The page shown renders; the next page's first half does not and stops the work.
  EXPECT_EQ(r.prerenderAll(LFFlipViewControllerDirectionForward), 2);
  EXPECT_EQ(r.flip->turnImages().size(), 2u);
  r.host.advance(0.3);
  r.flip->gotoNextPage();
  EXPECT_EQ(r.flip->turnImages().hits(), 2u);
  expectLayersShowTheirPartsNow(*r.flip, r.pages->pages[0], r.pages->pages[1]);
}

// A page not drawn yet is drawn a part at a time: what one part's rendering leaves undrawn is
// outside that part, so drawing it for the other part keeps the first image good; moving it
// (into the first part) spoils the page's images.
TEST(FlipTurnImages, LayersDrawnForTheOtherHalfKeepAHalfGoodUntilTheyMove) {
  struct Case {
    const char* name;
    bool moveNumberUp;
    unsigned hits;
  } cases[] = {{"drawn for the other half only", false, 4}, {"the page number moved into the first half", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flip_test::ShownFlip shown(LFFlipViewControllerOrientationVertical, 2);
    auto& pages = shown.pages;
    auto& flip = shown.flip;
    auto next = pages->pages[1]->view();
    next->setFrame(flip->view()->bounds());
    next->layoutIfNeeded();
    int rendered = 0;
    while (rendered < 10 && flip->prerenderTurnTo(pages->pages[1], LFFlipViewControllerDirectionForward)) ++rendered;
    EXPECT_EQ(rendered, 4);
    if (c.moveNumberUp) {
      auto number = next->subviews().back();
      number->setFrame(CGRectOffset(number->frame(), 0, -next->bounds().size.height / 2));
    }
    flip->gotoNextPage();
    EXPECT_EQ(flip->turnImages().hits(), c.hits);
    expectLayersShowTheirPartsNow(*flip, pages->pages[0], pages->pages[1]);
  }
}
