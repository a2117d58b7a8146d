// Reading page after page: once a turn has ended and the turn after it is rendered ahead,
// nothing is made until the next turn; when the page stays for a moment, the memory freed
// meanwhile goes back to the system. Not while a turn runs, not when the next turn follows at
// once, and not before the first turn (what the container readied for it stays).
#include <gtest/gtest.h>

#include <memory>

#include "platform/foundation/Heap.h"
#include "platform/quartz/BitmapMemory.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "tests/ui/FlipPages.h"
#include "tests/ui/ShownFlip.h"
#include "ui/flip/LFFlipViewController.h"

using namespace platform;

namespace {

// The next page made as the list makes it ahead (loaded, sized as the container shows it),
// then the turn to it rendered ahead.
void makeReady(flip_test::ShownFlip& r, int page) {
  const auto& next = r.pages->pages[std::size_t(page)];
  next->view()->setFrame(r.flip->view()->bounds());
  next->view()->layoutIfNeeded();
  for (int i = 0; i < 10 && r.flip->prerenderTurnTo(next, LFFlipViewControllerDirectionForward); ++i) {
  }
  EXPECT_FALSE(r.flip->prerenderTurnTo(next, LFFlipViewControllerDirectionForward));
}

// What the memory worker had queued has run (readying a byte queues behind it; it may keep a
// page for itself).
void memoryWorkDone() {
  BitmapMemory::prepare(1);
  ASSERT_TRUE(tollivance_test::waitWhile(BitmapMemory::isPreparing));
}

bool allKeptReleased() {
  return tollivance_test::waitWhile([] { return heapFigures().largeKept >= kLargeBlockBytes; });
}

void endTurn(flip_test::ShownFlip& r) {
  for (int i = 0; i < 120 && r.flip->isAnimating(); ++i) r.host.advance(1.0 / 60);
  ASSERT_FALSE(r.flip->isAnimating());
}

}  // namespace

TEST(FlipMemory, FreedMemoryGoesBackOnceATurnHasEndedAndTheNextIsReady) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps bitmaps on its heap";
#endif
  flip_test::ShownFlip r(LFFlipViewControllerOrientationVertical, 4);
  ASSERT_TRUE(tollivance_test::waitWhile(BitmapMemory::isPreparing));
  makeReady(r, 1);
  memoryWorkDone();
  EXPECT_GE(heapFigures().largeKept, kLargeBlockBytes) << "the first turn's readied memory went before the turn";

  // The page after next made ready while the turn runs (as the article list does): released
  // once the turn has ended.
  r.flip->gotoNextPage();
  ASSERT_TRUE(r.flip->isAnimating());
  makeReady(r, 2);
  memoryWorkDone();
  EXPECT_GE(heapFigures().largeKept, kLargeBlockBytes) << "released while the turn ran";
  endTurn(r);
  memoryWorkDone();
  EXPECT_GE(heapFigures().largeKept, kLargeBlockBytes) << "released before the page had stayed a moment";
  r.host.advance(LFFlipViewController::kQuietBeforeRelease + 0.05);
  EXPECT_TRUE(allKeptReleased()) << heapFigures().largeKept << " bytes of large blocks still kept";

  // Made ready only after the turn has ended: released a moment later.
  r.flip->gotoNextPage();
  endTurn(r);
  memoryWorkDone();
  EXPECT_GE(heapFigures().largeKept, kLargeBlockBytes) << "released before the turn after was ready";
  makeReady(r, 3);
  r.host.advance(LFFlipViewController::kQuietBeforeRelease + 0.05);
  EXPECT_TRUE(allKeptReleased()) << heapFigures().largeKept << " bytes of large blocks still kept";
}

TEST(FlipMemory, ATurnThatFollowsAtOnceKeepsWhatItFinds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps bitmaps on its heap";
#endif
  flip_test::ShownFlip r(LFFlipViewControllerOrientationVertical, 4);
  ASSERT_TRUE(tollivance_test::waitWhile(BitmapMemory::isPreparing));
  makeReady(r, 1);
  r.flip->gotoNextPage();
  makeReady(r, 2);
  endTurn(r);
  // The next turn comes before the page has stayed a moment: nothing is handed back, then or
  // after that turn's own moment has passed from the first one's end.
  r.host.advance(LFFlipViewController::kQuietBeforeRelease / 2);
  r.flip->gotoNextPage();
  r.host.advance(LFFlipViewController::kQuietBeforeRelease);
  memoryWorkDone();
  EXPECT_GE(heapFigures().largeKept, kLargeBlockBytes) << "released in the middle of a quick reading";
}
