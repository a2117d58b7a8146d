// Half-page snapshots of a turn get bitmaps whose memory is already touched: a new one made
// while a page turns would fault fresh pages in on the main thread in that frame.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/foundation/Heap.h"
#include "platform/quartz/BitmapMemory.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIView.h"
#include "tests/support/PageFaults.h"
#include "tests/support/TestHost.h"
#include "ui/flip/LFAnimation.h"

using namespace platform;

namespace {

long threadMinorFaults() { return tollivance_test::minorFaults(RUSAGE_THREAD); }

void waitForSpares() { ASSERT_TRUE(tollivance_test::waitWhile(LFAnimation::isMakingSpareBitmaps)); }

// A white screen-sized view.
std::shared_ptr<UIView> page() {
  auto view = UIView::create(CGRectMake(0, 0, 320, 568));
  view->setBackgroundColor(UIColor::whiteColor());
  return view;
}

}  // namespace

TEST(FlipSnapshotBitmaps, SnapshotsTakenWhileEarlierOnesAreHeldTouchNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  tollivance_test::TestHost host;
  auto view = page();
  auto sub = UIView::create(CGRectMake(20, 40, 200, 300));
  sub->setBackgroundColor(UIColor::redColor());
  view->addSubview(sub);
  // The halves as a turn shows them: opaque, and inside a transparent edge.
  const struct {
    const char* name;
    CGRect rect;
    UIEdgeInsets insets;
  } cases[] = {
      {"top half", CGRectMake(0, 0, 320, 284), UIEdgeInsetsZero},
      {"bottom half with an edge", CGRectMake(0, 284, 320, 284), UIEdgeInsetsMake(1, 1, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first of a size is new memory; the turn holds it while the next ones are made.
    auto first = LFAnimation::renderImageFromView(view, c.rect, c.insets);
    ASSERT_TRUE(first);
    const long pages = long(first->CGImage()->height() * first->CGImage()->bytesPerRow() / 4096);
    waitForSpares();
    const long before = threadMinorFaults();
    auto second = LFAnimation::renderImageFromView(view, c.rect, c.insets);
    const long faults = threadMinorFaults() - before;
    ASSERT_TRUE(second);
    EXPECT_NE(second->CGImage(), first->CGImage());
    EXPECT_LT(faults, pages / 4);
  }
}

// Once the app goes quiet, snapshot bitmaps that no one holds any more (of turns long done, of
// screens gone) are let go but for one turn's worth, which the next turn's snapshots take without
// touching fresh pages.
TEST(FlipSnapshotBitmaps, WhenQuietOnlyOneTurnsWorthOfFreeBitmapsStays) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  tollivance_test::TestHost host;
  auto view = page();
  const CGRect half = CGRectMake(0, 0, 320, 284);
  // Two turns' worth held at once fill the pool; then no one holds them.
  {
    std::vector<std::shared_ptr<UIImage>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(LFAnimation::renderImageFromView(view, half, UIEdgeInsetsZero));
      ASSERT_TRUE(held.back());
    }
    waitForSpares();
  }
  const std::size_t bitmap = std::size_t(640) * 568 * 4;
  const std::size_t before = heapFigures().largeInUse;
  BitmapMemory::releaseWhenQuiet();
  EXPECT_GE(before - heapFigures().largeInUse, 4 * bitmap) << "the free bitmaps beyond a turn's four go";

  std::vector<std::shared_ptr<UIImage>> turn;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const long faults = threadMinorFaults();
    turn.push_back(LFAnimation::renderImageFromView(view, half, UIEdgeInsetsZero));
    ASSERT_TRUE(turn.back());
    EXPECT_LT(threadMinorFaults() - faults, long(bitmap / 4096 / 4)) << "a kept bitmap serves";
  }
  waitForSpares();
}
