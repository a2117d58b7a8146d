/*
 * Drives a paged grid view with simulated touches on a manual test clock and checks its layout,
 * paging, edit mode, dragging, deletion and edge-paging timer down to the frame. Fake data-source
 * and delegate objects record every callback. The Grid fixture puts a grid in a test window, and
 * its down, move and up helpers feed one finger through the window, settling after each step so
 * layout and animations run before the assertions. Items applies each reported move and delete to
 * its own list of names, so a cell's accessibility label shows which item it now holds. The last
 * tests cover the custom tile layouts, long-press reports from the base cell, and a reference
 * screenshot of edit mode.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "ui/grid/PagedGridView.h"
#include "ui/grid/PagedGridViewCustomCell.h"

namespace platform {
// GoogleTest finds this by argument-dependent lookup, so a failing CGRect comparison prints as (x,
// y, width, height) and not as raw bytes.
inline void PrintTo(const CGRect& r, std::ostream* os) {
  *os << "(" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << ", " << r.size.height << ")";
}
// The same for CGSize, printed as (width, height).
inline void PrintTo(const CGSize& s, std::ostream* os) { *os << "(" << s.width << ", " << s.height << ")"; }
}  // namespace platform

using namespace platform;
using tollivance_test::TestHost;

namespace {

// Reads the test clock. move() advances it by one sixtieth of a second per call, and the
// edge-timer timings are measured against it.
double now() { return tollivance_test::clock().monotonic(); }

// Items by name; cells are plain grid cells unless `makeCell` is set. Records what the grid
// tells it.
class Items : public PagedGridViewDataSource {
 public:
  // Names start as "item 0", "item 1" and so on, so a label still shows an item's first position
  // after it has been moved. `deletes` decides whether the grid is told that this source can
  // delete.
  explicit Items(int count, bool deletes = true) : deletes_(deletes) {
    for (int i = 0; i < count; ++i) names.push_back("item " + std::to_string(i));
  }
  long numberOfCellsInGridView(PagedGridView&) override { return static_cast<long>(names.size()); }
  // Counts every cell built, so a test can tell whether a layout pass rebuilt the cells. The label
  // comes from the current name list, which moves and deletes keep in step with the grid.
  std::shared_ptr<PagedGridViewCell> gridViewCellAtIndex(PagedGridView&, unsigned index) override {
    ++cellsMade;
    auto cell = makeCell ? makeCell(index) : PagedGridViewCell::create();
    cell->setAccessibilityLabel(names.at(index));
    return cell;
  }
  // Applies the move as reported. It removes the name at `from`, then inserts it at `to` clamped
  // to the shortened list, so a move to the last index appends.
  void gridViewMoveAtIndexToIndex(PagedGridView&, unsigned from, unsigned to) override {
    moves.emplace_back(from, to);
    auto name = names.at(from);
    names.erase(names.begin() + from);
    names.insert(names.begin() + std::min<std::size_t>(to, names.size()), name);
  }
  // Records the index and drops the name. The grid calls this only when implementsDeleteAtIndex
  // returns true.
  void gridViewDeleteAtIndex(PagedGridView&, unsigned index) override {
    deletes.push_back(index);
    names.erase(names.begin() + index);
  }
  bool implementsDeleteAtIndex() const override { return deletes_; }

  std::vector<std::string> names;
  std::vector<std::pair<unsigned, unsigned>> moves;
  std::vector<unsigned> deletes;
  int cellsMade = 0;
  // When set, it builds each cell in place of a plain one, for example to give cells an initial
  // frame or to make custom tiles.
  std::function<std::shared_ptr<PagedGridViewCell>(unsigned)> makeCell;

 private:
  bool deletes_;
};

// Logs the touch and selection callbacks as strings in the order they arrive, so a test can
// compare the exact sequence.
class Events : public PagedGridViewDelegate {
 public:
  void gridViewDidSelectCellAtIndex(PagedGridView&, PagedGridViewCell&, unsigned index) override {
    log.push_back("select " + std::to_string(index));
  }
  void gridViewChangedPageIndex(PagedGridView&, unsigned page) override {
    pages.push_back(page);
    // Each page change is time-stamped so the edge-timer test can measure the gap between turns.
    pageTimes.push_back(now());
  }
  void gridViewEndMovePage(PagedGridView&, unsigned page) override {
    log.push_back("end move " + std::to_string(page));
  }
  void gridViewTouchUpInside(PagedGridView&, PagedGridViewCell& c) override {
    log.push_back("inside " + std::to_string(c.index()));
  }
  void gridViewTouchUpOoutside(PagedGridView&, PagedGridViewCell& c) override {
    log.push_back("outside " + std::to_string(c.index()));
  }
  void gridViewTouchCanceled(PagedGridView&, PagedGridViewCell& c) override {
    log.push_back("cancel " + std::to_string(c.index()));
  }
  // Returning false makes a long press leave edit mode off.
  bool gridViewShouldBeginEditing(PagedGridView&) override { return letsEdit; }
  bool letsEdit = true;  // an owner that lets its cells be edited
  std::vector<std::string> log;
  std::vector<unsigned> pages;
  std::vector<double> pageTimes;
};

// A 3 x 2 grid of 320 x 300 with margin 5 at the window's top-left: cell i of page 0 has its
// centre at (80 + 160 * column, 50 + 100 * row).
struct Grid {
  TestHost host;
  std::shared_ptr<Items> items;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<PagedGridView> grid;
  explicit Grid(int count, bool deletes = true, CGRect frame = CGRectMake(0, 0, 320, 300))
      : items(std::make_shared<Items>(count, deletes)) {
    // Six cells a page, in two columns 160 wide and three rows 100 high. Each cell is inset by the
    // margin of 5 on every side, which gives 150 x 90.
    grid = PagedGridView::create(frame, 3, 2, 5);
    grid->setDataSource(items);
    grid->setDelegate(events);
    host.window()->addSubview(grid);
    // Settling lets the grid lay out, and layout is when the cells are built from the data source.
    host.settle();
  }
  std::shared_ptr<PagedGridViewCell> cell(std::size_t i) const { return grid->cells().at(i); }
  // (75, 45) is the middle of a 150 x 90 cell. It is converted into the window's coordinates,
  // which the touch helpers take.
  CGPoint centreOf(std::size_t i) const { return cell(i)->convertPointToView(CGPointMake(75, 45), nullptr); }
  // One finger, as a user drags: down, moves (one frame each), up.
  void down(CGPoint p) {
    host.window()->touchDown(1, p);
    host.settle();
  }
  void move(CGPoint p) {
    // Each move comes one frame after the last, so a drag has a speed and timers see time pass
    // between moves.
    tollivance_test::clock().advance(1.0 / 60);
    host.window()->touchMove(1, p);
    host.settle();
  }
  void up(CGPoint p) {
    host.window()->touchUp(1, p);
    host.settle();
  }
};

TEST(PagedGridView, SlotsFillPagesRowByRowWithTheMargin) {
  Grid g(7);
  // Seven cells at six a page need two pages, each one frame wide, so the content is 640 x 300.
  EXPECT_EQ(g.grid->numberOfPages(), 2u);
  EXPECT_EQ(g.grid->scrollView()->contentSize(), CGSizeMake(640, 300));
  ASSERT_EQ(g.grid->cells().size(), 7u);
  struct Case {
    int index;
    CGRect frame;
  };
  // Cell 5 fills the last slot of page 0 (column 1, row 2). Cell 6 starts page 1 at 320 + 5.
  const Case cases[] = {
      {0, CGRectMake(5, 5, 150, 90)},     {1, CGRectMake(165, 5, 150, 90)}, {2, CGRectMake(5, 105, 150, 90)},
      {5, CGRectMake(165, 205, 150, 90)}, {6, CGRectMake(325, 5, 150, 90)},  // page 1, row 0, column 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(g.cell(c.index)->frame(), c.frame);
    EXPECT_EQ(g.cell(c.index)->index(), c.index);
    // Cells live in the scroll view, so they scroll with the pages.
    EXPECT_EQ(g.cell(c.index)->superview(), g.grid->scrollView());
  }
  // Uneven splits are cut to whole points.
  Grid odd(4, true, CGRectMake(0, 0, 301, 100));
  EXPECT_EQ(odd.cell(1)->frame(), CGRectMake(155, 5, 140, 23));  // (150, 0, 150, 33) inset by 5
}

TEST(PagedGridView, FixedColumnAndRowPositionsUseTheCellSizeWithoutMargin) {
  Grid g(7);
  // Every cell gets a 140 x 80 initial frame. With fixed positions the grid uses that size as it
  // is, not the inset slot.
  g.items->makeCell = [](unsigned) {
    auto cell = PagedGridViewCell::create();
    cell->setCellInitFrame(CGRectMake(0, 0, 140, 80));
    return cell;
  };
  g.grid->setColPosX({10, 170});
  g.grid->setRowPosY({0, 100, 200});
  g.grid->reloadData();
  g.host.settle();
  // Cell 3 sits in column 1, row 1, at x 170 and y 100, with no margin added.
  EXPECT_EQ(g.cell(3)->frame(), CGRectMake(170, 100, 140, 80));
  // Cell 6 is on page 1, at 320 + 10.
  EXPECT_EQ(g.cell(6)->frame(), CGRectMake(330, 0, 140, 80));
  // Any other count of positions: the even split.
  g.grid->setColPosX({10, 170, 330});
  g.grid->reloadData();
  g.host.settle();
  // The slot (160, 100, 160, 100) inset by 5. The 140 x 80 initial frame has no effect here.
  EXPECT_EQ(g.cell(3)->frame(), CGRectMake(165, 105, 150, 90));
}

TEST(PagedGridView, CellsAreBuiltWhenTheGridLaysOutAndAgainAfterReloadOrResize) {
  auto items = std::make_shared<Items>(3);
  auto grid = PagedGridView::create(CGRectMake(0, 0, 320, 300), 3, 2, 5);
  grid->setDataSource(items);
  EXPECT_TRUE(grid->cells().empty());
  grid->layoutIfNeeded();  // no window, no drawing: layout alone builds the cells
  ASSERT_EQ(grid->cells().size(), 3u);
  // The first layout makes one data-source call per cell.
  EXPECT_EQ(items->cellsMade, 3);
  grid->layoutIfNeeded();
  EXPECT_EQ(items->cellsMade, 3) << "a layout pass without a reason keeps the cells";
  items->names.push_back("new");
  // The source now has a fourth name. The reload makes the next layout build every cell again.
  grid->reloadData();
  grid->layoutIfNeeded();
  EXPECT_EQ(grid->cells().size(), 4u);
  // A width of 200 gives 100-point columns, so cell 1 is at 100 + 5 and is 90 wide.
  grid->setFrame(CGRectMake(0, 0, 200, 300));
  grid->layoutIfNeeded();
  // The count is 3 at first, 4 more after the reload and 4 more after the resize. Every cell is
  // rebuilt each time, not just the new one.
  EXPECT_EQ(items->cellsMade, 11);
  EXPECT_EQ(grid->cells()[1]->frame(), CGRectMake(105, 5, 90, 90));
}

TEST(PagedGridView, CurrentPageIsClampedToThePages) {
  Grid g(7);
  // Seven cells give two pages, so 5 is clamped to the last page, 1.
  g.grid->setCurrentPageIndex(5);
  EXPECT_EQ(g.grid->currentPageIndex(), 1u);
  g.grid->setCurrentPageIndex(0);
  EXPECT_EQ(g.grid->currentPageIndex(), 0u);
  EXPECT_EQ(g.grid->scrollView()->contentOffset().x, 0) << "setting the index does not scroll";
  // With no cells there are no pages, and any index is clamped to 0.
  Grid empty(0);
  EXPECT_EQ(empty.grid->numberOfPages(), 0u);
  empty.grid->setCurrentPageIndex(5);
  EXPECT_EQ(empty.grid->currentPageIndex(), 0u);
  // Moves outside the pages are refused.
  g.grid->MovePage(2, false);
  g.grid->MovePage(-1, false);
  EXPECT_EQ(g.grid->scrollView()->contentOffset().x, 0);
  // The index changes at once. The scroll and its end report come later.
  g.grid->MovePage(1, true);
  EXPECT_EQ(g.grid->currentPageIndex(), 1u);
  // The animated move takes 0.3 s: there is no report at 0.29 s and one by 0.31 s.
  g.host.advance(0.29);
  EXPECT_TRUE(g.events->log.empty());
  g.host.advance(0.02);
  EXPECT_EQ(g.events->log, std::vector<std::string>{"end move 1"});
  EXPECT_EQ(g.grid->scrollView()->contentOffset().x, 320);
}

TEST(PagedGridView, ATapReportsInsideThenOutsideAndSelection) {
  Grid g(4);
  // tap() presses and releases over the cell. One release yields both touch-up reports, and only
  // then the selection.
  g.host.tap(*g.cell(3));
  EXPECT_EQ(g.events->log, (std::vector<std::string>{"inside 3", "outside 3", "select 3"}));
  g.events->log.clear();
  // It comes straight after the first tap, so it falls within the double-tap window and produces
  // no callbacks.
  g.host.tap(*g.cell(3));  // the second tap of a double tap
  EXPECT_TRUE(g.events->log.empty()) << ::testing::PrintToString(g.events->log);
}

TEST(PagedGridView, ALongPressOfOneSecondStartsEditMode) {
  Grid g(4);
  // Set before the press, so the edit mode that follows leaves this cell's button hidden.
  g.cell(2)->setDeletable(false);
  g.down(g.centreOf(1));
  // 0.98 s and then 1.02 s bracket the one-second threshold.
  g.host.advance(0.98);
  EXPECT_FALSE(g.grid->editable());
  g.host.advance(0.04);
  EXPECT_TRUE(g.grid->editable());
  // Releasing the finger after the long press keeps edit mode on.
  g.up(g.centreOf(1));
  EXPECT_FALSE(g.cell(0)->ButtonDelete()->isHidden());
  EXPECT_FALSE(g.cell(3)->ButtonDelete()->isHidden());
  EXPECT_TRUE(g.cell(2)->ButtonDelete()->isHidden()) << "a cell that cannot be deleted shows no button";
  // The button's slot is (120, 0, 30, 30); the pulse scales it about its centre.
  EXPECT_EQ(g.cell(1)->ButtonDelete()->center(), CGPointMake(135, 15));
  EXPECT_EQ(g.cell(1)->ButtonDelete()->bounds().size, CGSizeMake(30, 30));
  // The buttons pulse between full size and 1.1 (sampled at frames, so within a frame's change).
  g.host.advance(0.6);
  EXPECT_NEAR(g.cell(0)->ButtonDelete()->presentationTransform().a, 1.1, 0.005);
  g.host.advance(0.6);
  EXPECT_NEAR(g.cell(0)->ButtonDelete()->presentationTransform().a, 1.0, 0.005);
  // Leaving edit mode hides the buttons at once. Their pulse transform is back to identity 0.3 s
  // later.
  g.grid->setEditable(false);
  EXPECT_TRUE(g.cell(0)->ButtonDelete()->isHidden());
  g.host.advance(0.3);
  EXPECT_EQ(g.cell(0)->ButtonDelete()->presentationTransform(), CGAffineTransformIdentity);
}

// Where the owner lets no cell be edited (or there is no owner) a long press changes nothing: no
// edit mode, no delete buttons, the page still scrolls; the press ends as a cancelled touch, and
// the next tap selects.
TEST(PagedGridView, ALongPressWhereTheOwnerLetsNoEditingChangesNothing) {
  // Runs once with a delegate whose gridViewShouldBeginEditing returns false, and once with the
  // delegate replaced by an empty weak pointer.
  for (bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "an owner that says no" : "no owner");
    Grid g(8);
    // Scrolling is turned on so that the pan below can show the pages still turn.
    g.grid->scrollView()->setScrollEnabled(true);
    g.grid->setScrollWhenEndedTouch(true);
    g.events->letsEdit = false;
    if (!owner) g.grid->setDelegate(std::weak_ptr<PagedGridViewDelegate>());
    g.down(g.centreOf(1));
    // 1.5 s is well past the one-second long press.
    g.host.advance(1.5);
    g.up(g.centreOf(1));
    EXPECT_FALSE(g.grid->editable());
    for (std::size_t i = 0; i < g.grid->cells().size(); ++i) EXPECT_TRUE(g.cell(i)->ButtonDelete()->isHidden()) << i;
    // Without a delegate there is no log to check.
    if (!owner) continue;
    EXPECT_EQ(g.events->log, (std::vector<std::string>{"inside 1", "cancel 1"}));
    g.events->log.clear();
    // Waits past the double-tap window, so the next tap counts as a first tap.
    g.host.advance(0.5);  // not the second tap of a double tap
    g.host.tap(*g.cell(1));
    EXPECT_EQ(g.events->log, (std::vector<std::string>{"inside 1", "outside 1", "select 1"}));
    // Eight cells make two pages. A pan 280 points to the left over 0.3 s, in 8 steps, turns to
    // page 1 at offset 320.
    g.host.pan(CGPointMake(300, 150), CGPointMake(20, 150), 0.3, 8);
    g.host.advance(1);
    EXPECT_EQ(g.grid->scrollView()->contentOffset().x, 320) << "the pages still turn";
  }
}

TEST(PagedGridView, ADraggedCellRearrangesOnlyWithinEightyPointsOfOneCell) {
  Grid g(7);
  // Drags rearrange cells only in edit mode. Here it is set directly instead of through a long
  // press.
  g.grid->setEditable(true);
  // Cell 0's centre (80, 50), cell 1's (240, 50): 160 apart.
  g.down(CGPointMake(80, 50));
  // 240 - 159 = 81.
  g.move(CGPointMake(159, 50));  // 81 points from cell 1
  EXPECT_TRUE(g.items->moves.empty());
  g.move(CGPointMake(161, 50));  // 79 points, left of cell 1's centre: take its place
  ASSERT_EQ(g.items->moves.size(), 1u);
  EXPECT_EQ(g.items->moves[0], std::make_pair(0u, 1u));
  // The data source was told to move 0 to 1 and has swapped its names, so the labels show which
  // item each cell holds now.
  EXPECT_EQ(g.cell(1)->accessibilityLabel(), "item 0");
  EXPECT_EQ(g.cell(0)->accessibilityLabel(), "item 1");
  // The displaced cell slides to slot 0 over 0.5 s; the dragged one stays under the finger.
  EXPECT_EQ(g.cell(0)->frame(), CGRectMake(5, 5, 150, 90));
  g.host.advance(0.25);
  // Halfway through the 0.5 s slide, the shown x lies between the old slot at 165 and the new one
  // at 5.
  const double midX = g.cell(0)->presentationFrame().origin.x;
  EXPECT_GT(midX, 5);
  EXPECT_LT(midX, 165);
  g.host.advance(0.26);
  EXPECT_EQ(g.cell(0)->presentationFrame().origin.x, 5);
  // The dragged cell follows the finger to x 161 and does not snap to a slot.
  EXPECT_NEAR(g.cell(1)->center().x, 161, 1e-9);
  g.up(CGPointMake(161, 50));
  g.host.advance(0.25);
  EXPECT_EQ(g.cell(1)->frame(), CGRectMake(165, 5, 150, 90)) << "dropped: back into the slot of its index";
  EXPECT_EQ(g.cell(1)->presentationFrame(), CGRectMake(165, 5, 150, 90));
  // Once dropped, the cell is back to full opacity.
  EXPECT_EQ(g.cell(1)->alpha(), 1);
}

TEST(PagedGridView, CollisionTargets) {
  struct Case {
    const char* what;
    int cells;
    CGPoint to;  // where cell 0's centre is dragged in one move
    long expected;
  };
  // Cell 0 starts at (80, 50); cell 1's centre is (240, 50) and cell 3's is (240, 150). 250 is
  // past cell 1's centre, so the target is 2, but with two cells the last index is 1. (200, 100)
  // is 64 points from both cell 1 and cell 3, since sqrt(40² + 50²) ≈ 64. (160, 250) is exactly 80
  // from cell 4 at (80, 250) and from cell 5 at (240, 250).
  const Case cases[] = {
      {"past the centre of cell 1: after it", 7, CGPointMake(250, 50), 2},
      {"past the centre of the last cell: its place", 2, CGPointMake(250, 50), 1},
      {"before the centre of cell 1: its place", 7, CGPointMake(230, 50), 1},
      {"near cells 1 and 3 at once: nothing", 7, CGPointMake(200, 100), -1},
      {"near no cell", 7, CGPointMake(160, 250), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Grid g(c.cells);
    g.grid->setEditable(true);
    g.down(CGPointMake(80, 50));
    g.move(c.to);
    // When no move happens, the grid's own collision check agrees and returns -1 for the dragged
    // cell.
    if (c.expected < 0) {
      EXPECT_TRUE(g.items->moves.empty());
      EXPECT_EQ(g.grid->CellCollisionDetection(*g.cell(0)), -1);
    } else {
      ASSERT_EQ(g.items->moves.size(), 1u);
      EXPECT_EQ(g.items->moves[0].second, static_cast<unsigned>(c.expected));
      EXPECT_EQ(g.cell(c.expected)->accessibilityLabel(), "item 0");
    }
    // Whatever happened, the cells keep indices 0 to n - 1 in array order.
    for (std::size_t i = 0; i < g.grid->cells().size(); ++i) EXPECT_EQ(g.cell(i)->index(), static_cast<long>(i));
    g.up(c.to);
  }
}

TEST(PagedGridView, DeleteReportsTheIndexAndClosesTheGap) {
  Grid g(7);
  g.grid->setEditable(true);
  // Keeps a reference so the removed cell can still be checked after the grid drops it.
  auto doomed = g.cell(2);
  // Tapping the button deletes at once. The data source is asked because it reports that it can
  // delete.
  g.host.tap(*doomed->ButtonDelete());
  EXPECT_EQ(g.items->deletes, std::vector<unsigned>{2});
  ASSERT_EQ(g.grid->cells().size(), 6u);
  EXPECT_FALSE(doomed->superview());
  // Six cells remain, which is exactly one page, so the content shrinks to one frame width.
  EXPECT_EQ(g.grid->numberOfPages(), 1u);
  EXPECT_EQ(g.grid->scrollView()->contentSize(), CGSizeMake(320, 300));
  // Cells 3 to 6 move up one slot over 0.2 s from the button's release.
  EXPECT_EQ(g.cell(2)->accessibilityLabel(), "item 3");
  // The models shift at once: the cell holding item 3 takes index 2 and slot 2's frame.
  EXPECT_EQ(g.cell(2)->index(), 2);
  EXPECT_EQ(g.cell(2)->frame(), CGRectMake(5, 105, 150, 90));
  EXPECT_EQ(g.cell(5)->frame(), CGRectMake(165, 205, 150, 90));
  g.host.advance(0.1);
  const CGRect mid = g.cell(5)->presentationFrame();
  EXPECT_GT(mid.origin.x, 165) << "still on its way from page 1";
  EXPECT_LT(mid.origin.x, 325);
  g.host.advance(0.1);
  // After 0.2 s the presentation matches the model.
  EXPECT_EQ(g.cell(5)->presentationFrame(), CGRectMake(165, 205, 150, 90));
  EXPECT_EQ(g.cell(2)->presentationFrame(), CGRectMake(5, 105, 150, 90));
}

TEST(PagedGridView, WithoutADeletingDataSourceTheCellOnlyFades) {
  // The data source reports that it cannot delete, so the grid keeps the cell and only animates it
  // out of sight.
  Grid g(3, /*deletes=*/false);
  g.grid->setEditable(true);
  g.host.tap(*g.cell(1)->ButtonDelete());
  ASSERT_EQ(g.grid->cells().size(), 3u);
  EXPECT_EQ(g.cell(1)->alpha(), 0);
  // Slot 1 is (165, 5, 150, 90), whose centre is (240, 50).
  EXPECT_EQ(g.cell(1)->center(), CGPointMake(165 + 75, 5 + 45)) << "shrunk to its centre, in its slot";
  EXPECT_LT(g.cell(1)->frame().size.width, 0.01);
  EXPECT_TRUE(g.cell(1)->superview());
}

// Holds cell 0 in the right edge zone, moving the finger by a point every frame.
TEST(PagedGridView, TheEdgeTimerTurnsOnePagePerSevenTenthsWhileACellIsHeldAtTheEdge) {
  Grid g(15);  // 3 pages
  g.grid->setEditable(true);
  g.down(CGPointMake(80, 50));
  // (200, 150) lies outside both edge zones, so no timer is armed yet.
  g.move(CGPointMake(200, 150));
  EXPECT_FALSE(g.grid->edgeTimerPending());
  g.move(CGPointMake(280, 150));  // 40 points from the right edge
  ASSERT_TRUE(g.grid->edgeTimerPending());
  // Timings are measured from the move that armed the timer.
  const double armed = now();
  double x = 280;
  // Alternates x between 280 and 281 each frame for 3 s of clock time, staying in the right zone.
  for (int frame = 0; now() < armed + 3.0; ++frame) g.move(CGPointMake(x + (frame % 2), 150));
  // Three pages are numbered 0 to 2, so the grid turns to 1 and then 2 and no further.
  ASSERT_EQ(g.events->pages, (std::vector<unsigned>{1, 2})) << "no page after the last";
  // Seen at the first frame after the timer is due; the next timer is armed by the first move
  // after the turn, a frame later.
  constexpr double kFrame = 1.0 / 60;
  EXPECT_GE(g.events->pageTimes[0] - armed, 0.7 - 1e-9);
  EXPECT_LE(g.events->pageTimes[0] - armed, 0.7 + kFrame + 1e-9);
  // The second timer is armed one frame after the first turn and is again seen only at a frame
  // boundary. The gap is therefore 0.7 s plus one to two frames.
  EXPECT_GE(g.events->pageTimes[1] - g.events->pageTimes[0], 0.7 + kFrame - 1e-9);
  EXPECT_LE(g.events->pageTimes[1] - g.events->pageTimes[0], 0.7 + 2 * kFrame + 1e-9);
  EXPECT_EQ(g.grid->currentPageIndex(), 2u);
  // Page 2 starts at 2 x 320.
  EXPECT_EQ(g.grid->scrollView()->contentOffset().x, 640);
  // The cell came along under the finger and went to the end of the order on the last page.
  auto held = g.grid->cells().back();
  EXPECT_EQ(held->accessibilityLabel(), "item 0");
  // Page 2's offset of 640 plus the finger's 280, in scroll-view coordinates.
  EXPECT_NEAR(held->center().x, 640 + 280, 1.0);
  g.up(CGPointMake(280, 150));
  // Lifting the finger drops the pending timer.
  EXPECT_FALSE(g.grid->edgeTimerPending());
  g.host.advance(0.3);
  // After the 0.3 s drop, the cell sits in slot 14, the last of the 15.
  EXPECT_EQ(held->frame(), g.grid->slotFrame(14, held.get()));
}

TEST(PagedGridView, TheEdgeTimerIsDroppedOutsideTheZonesAndTurnsNoPageBeforeTheFirst) {
  Grid g(15);
  g.grid->setEditable(true);
  // The press is in row 2 of page 0, and the following moves stay on y 250 to reach each zone.
  g.down(CGPointMake(80, 250));
  g.move(CGPointMake(30, 250));  // left zone of page 0
  EXPECT_TRUE(g.grid->edgeTimerPending());
  // 0.8 s is past the 0.7 s delay, yet on page 0 the left zone turns nothing.
  g.host.advance(0.8);
  EXPECT_TRUE(g.events->pages.empty()) << "no page before the first";
  g.move(CGPointMake(290, 250));  // right zone: a new timer
  EXPECT_TRUE(g.grid->edgeTimerPending());
  // 0.5 s is short of 0.7 s, so the next move, out of both zones, drops the timer before it fires.
  g.host.advance(0.5);
  g.move(CGPointMake(160, 250));  // out of both zones
  EXPECT_FALSE(g.grid->edgeTimerPending());
  g.host.advance(1.0);
  // Another second passes with no timer, and still no page change is reported.
  EXPECT_TRUE(g.events->pages.empty());
  g.up(CGPointMake(160, 250));
}

TEST(PagedGridView, TwoGridsReportTheirPageChangesIndependently) {
  // Two grids in one window: A spans y 0 to 250 and B spans y 300 to 550. Each has 12 items on two
  // pages.
  TestHost host;
  auto itemsA = std::make_shared<Items>(12), itemsB = std::make_shared<Items>(12);
  auto eventsA = std::make_shared<Events>(), eventsB = std::make_shared<Events>();
  auto a = PagedGridView::create(CGRectMake(0, 0, 320, 250), 3, 2, 5);
  auto b = PagedGridView::create(CGRectMake(0, 300, 320, 250), 3, 2, 5);
  a->setDataSource(itemsA);
  a->setDelegate(eventsA);
  b->setDataSource(itemsB);
  b->setDelegate(eventsB);
  host.window()->addSubview(a);
  host.window()->addSubview(b);
  host.settle();
  // A finger pages grid A forward.
  host.pan(CGPointMake(300, 120), CGPointMake(60, 120), 0.25);
  host.advance(1.5);
  EXPECT_EQ(a->scrollView()->contentOffset().x, 320);
  EXPECT_EQ(eventsA->pages, std::vector<unsigned>{1});
  EXPECT_TRUE(eventsB->pages.empty());
  EXPECT_EQ(a->currentPageIndex(), 1u);
  // Then grid B: its own first change is reported although A is on page 1 already.
  host.pan(CGPointMake(300, 420), CGPointMake(60, 420), 0.25);
  host.advance(1.5);
  EXPECT_EQ(b->scrollView()->contentOffset().x, 320);
  EXPECT_EQ(eventsB->pages, std::vector<unsigned>{1});
  EXPECT_EQ(eventsA->pages, std::vector<unsigned>{1});
  EXPECT_EQ(b->currentPageIndex(), 1u);
}

// --- tiles

class CellReports : public PagedGridViewCellDelegate {
 public:
  // The touch callbacks are ignored. Only deletes and long presses are recorded.
  void gridViewCellTouchesBeganWithEvent(PagedGridViewCell&, const UITouchSet&, UIEvent*) override {}
  void gridViewCellTouchesMovedWithEvent(PagedGridViewCell&, const UITouchSet&, UIEvent*) override {}
  void gridViewCellTouchesEndedWithEvent(PagedGridViewCell&, const UITouchSet&, UIEvent*) override {}
  void gridViewCellTouchesCancelledWithEvent(PagedGridViewCell&, const UITouchSet&, UIEvent*) override {}
  void gridViewCellDidDelete(PagedGridViewCell&, unsigned index) override { deleted.push_back(index); }
  void gridViewCellHandleLongPress(PagedGridViewCell&, unsigned index) override { longPresses.push_back(index); }
  std::vector<unsigned> deleted, longPresses;
};

TEST(PagedGridViewCustomCell, EditTileLayout) {
  TestHost host;
  auto tile = PagedGridViewCustomCell::createWithEditCell(CGRectMake(20, 40, 150, 110), nullptr, true);
  auto reports = std::make_shared<CellReports>();
  tile->setDelegate(reports);
  tile->setCellIndex(4);
  host.window()->addSubview(tile);
  host.settle();
  // The tile's own 30 x 30 button sits at x 150 - 25 and y -5, so it juts past the tile's
  // top-right corner by 5.
  EXPECT_EQ(tile->btnDelete()->frame(), CGRectMake(125, -5, 30, 30));
  EXPECT_FALSE(tile->btnDelete()->isHidden()) << "shown from the start";
  // Inset 8 on the left, top and right: 150 - 16 = 134 wide.
  EXPECT_EQ(tile->textLabel()->frame(), CGRectMake(8, 8, 134, 100));
  EXPECT_EQ(tile->textLabel()->font()->fontName(), "Helvetica-Bold");
  EXPECT_EQ(tile->textLabel()->font()->pointSize(), 20);
  EXPECT_EQ(tile->textLabel()->verticalAlignment(), VerticalAlignmentTop);
  EXPECT_EQ(tile->backgroundView()->frame(), CGRectMake(0, 0, 150, 110));
  // The base cell's button keeps its slot, (120, 0, 30, 30) inside the tile.
  EXPECT_EQ(tile->ButtonDelete()->frame(), CGRectMake(120, 0, 30, 30));
  // The tile's own button lies above the base button; both report the same delete.
  EXPECT_EQ(tile->subviews().back(), tile->btnDelete());
  // Window point (160, 50) is tile point (140, 10), which lies inside both buttons. The tile's
  // button is on top, takes the tap and reports index 4.
  host.tap(CGPointMake(20 + 140, 40 + 10));
  tile->setEdit(true);
  // Firing the base button's action directly in edit mode reports the same index a second time.
  tile->ButtonDelete()->sendActionsForControlEvents(UIControlEventTouchUpInside);
  EXPECT_EQ(reports->deleted, (std::vector<unsigned>{4, 4}));
}

TEST(PagedGridViewCustomCell, CoverTileBadgeAndFlags) {
  TestHost host;
  // Built with null images and an empty string. Only the layout and the flags are checked.
  auto tile = PagedGridViewCustomCell::createWithImageBackground(CGRectMake(0, 0, 150, 110), nullptr, nullptr, "");
  host.window()->addSubview(tile);
  host.settle();
  // A 32 x 24 badge that overhangs the bottom-right corner by one point: 150 - 31 and 110 - 23.
  EXPECT_EQ(tile->imgNumberItem()->frame(), CGRectMake(119, 87, 32, 24));
  EXPECT_EQ(tile->textNumberItem()->frame(), CGRectMake(119, 87, 32, 24));
  EXPECT_EQ(tile->textNumberItem()->textAlignment(), NSTextAlignment::Center);
  EXPECT_EQ(tile->textNumberItem()->verticalAlignment(), VerticalAlignmentMiddle);
  EXPECT_EQ(tile->textLabel()->font()->pointSize(), 22);
  EXPECT_EQ(tile->backgroundImg()->contentMode(), UIViewContentMode::ScaleAspectFill);
  // This kind of tile has no delete button of its own.
  EXPECT_FALSE(tile->btnDelete());
  // The flag takes effect only at the next layout pass.
  tile->setIsEPaySlip(true);
  EXPECT_EQ(tile->backgroundImg()->frame(), CGRectMake(0, 0, 150, 110)) << "nothing before the next layout";
  tile->setNeedsLayout();
  host.settle();
  // With the first flag set, the image shrinks to a 50 x 50 square 10 points in from the
  // bottom-right corner.
  EXPECT_EQ(tile->backgroundImg()->frame(), CGRectMake(90, 60, 50, 50));
  EXPECT_TRUE(tile->backgroundView()->backgroundColor()->isEqual(*UIColor::colorNamed("purple")));
  // Now both flags are set.
  tile->setIsToDoListUser(true);
  tile->setNeedsLayout();
  host.settle();
  EXPECT_TRUE(tile->backgroundView()->backgroundColor()->isEqual(*UIColor::redColor())) << "the second flag wins";
}

TEST(PagedGridViewCell, LongPressIsReportedAtItsBeginAndAtEveryLaterAction) {
  TestHost host;
  auto cell = PagedGridViewCell::create(CGRectMake(0, 0, 100, 100));
  auto reports = std::make_shared<CellReports>();
  cell->setDelegate(reports);
  // This index is reported with each long press.
  cell->setCellIndex(3);
  host.window()->addSubview(cell);
  host.settle();
  host.window()->touchDown(1, CGPointMake(50, 50));
  // 0.99 s and then 1.01 s bracket the one-second press.
  host.advance(0.99);
  EXPECT_TRUE(reports->longPresses.empty());
  host.advance(0.02);
  EXPECT_EQ(reports->longPresses, std::vector<unsigned>{3});
  // After the press, a move and then a release each report the long press again, three reports in
  // all.
  host.window()->touchMove(1, CGPointMake(60, 50));
  host.settle();
  host.window()->touchUp(1, CGPointMake(60, 50));
  host.settle();
  EXPECT_EQ(reports->longPresses, (std::vector<unsigned>{3, 3, 3}));
}

// A grid of tiles in edit mode with one tile lifted by the finger, as a user sees it.
TEST(PagedGridView, EditModeScreenshotMatchesTheReference) {
  // The frame starts at y 20 and is 330 high, giving 160 x 110 slots. Cell 3 (column 1, row 1) is
  // therefore centred at (240, 20 + 165) in the window.
  Grid g(6, true, CGRectMake(0, 20, 320, 330));
  g.host.window()->setBackgroundColor(UIColor::colorWithWhite(0.15, 1));
  const char* titles[] = {"工资单", "证明申请", "公司新闻", "Vantor News", "通知公告", "培训"};
  // Cells 2 and 5 are image tiles with badges 3 and 6; the others are plain custom tiles. The
  // first flag is set only on cell 0 and the second only on cell 1.
  g.items->makeCell = [&](unsigned i) {
    std::shared_ptr<PagedGridViewCustomCell> tile;
    if (i % 3 == 2) {
      tile = PagedGridViewCustomCell::createWithImageBackground(CGRectZero, nullptr, nullptr, "");
      tile->textNumberItem()->setText(std::to_string(i + 1));
    } else {
      tile = PagedGridViewCustomCell::create(CGRectZero, nullptr);
    }
    tile->textLabel()->setText(titles[i]);
    tile->setIsEPaySlip(i == 0);
    tile->setIsToDoListUser(i == 1);
    return tile;
  };
  g.grid->reloadData();
  g.host.settle();
  g.grid->setEditable(true);
  // Cell 3 lifted (scaled and translucent) and dragged short of the next cell.
  g.down(CGPointMake(240, 20 + 160));
  g.move(CGPointMake(230, 20 + 190));
  EXPECT_TRUE(g.items->moves.empty());
  g.host.advance(0.2);
  const std::string shot = (std::filesystem::path(platform::Sandbox::root()) / "grid-edit.png").string();
  ASSERT_TRUE(g.host.screenshot(shot));
  const std::string reference = tollivance_test::sourceDir() + "/tests/ui/reference/grid-edit.png";
  // When the reference-update variable is set, the new shot overwrites the reference before the
  // comparison, so the comparison below then matches trivially.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  // Compares the shot with the stored reference within the helper's tolerances, and puts the
  // helper's reason in the failure message.
  EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
  g.up(CGPointMake(230, 20 + 190));
}

}  // namespace
