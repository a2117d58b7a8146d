/*
 * Shows a data source's cells in a horizontally paged scroll view and lets them be reordered,
 * deleted and dragged across pages in edit mode. create builds the scroll view with the grid as
 * its delegate; reloadData or a new size sets needsReload_, and the next layoutSubviews calls
 * LoadTotalView, which asks the data source for each cell, places it with slotFrame and records it
 * in cellInfo_. The cell touch callbacks drive dragging: CellCollisionDetection reorders through
 * CellRearrange, and a one-shot edge timer turns pages. A cell's position in cellInfo_ is kept
 * equal to its index; each reorder and delete renumbers the cells. The scroll callbacks recompute
 * the page and pass events on to delegateScrollView.
 */
#include "ui/grid/PagedGridView.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/MainThread.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UILog.h"

using namespace platform;

namespace {

void gridLog(const std::string& line) { UIKitLog(line); }

// Formats a rect as "{{x, y}, {w, h}}" with trailing zeros trimmed: 12.500000 becomes "12.5" and
// 3.000000 becomes "3." and then "3"; the '.' that std::to_string always writes keeps the zeros of
// 100 intact.
std::string describe(const CGRect& r) {
  auto n = [](CGFloat v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  return "{{" + n(r.origin.x) + ", " + n(r.origin.y) + "}, {" + n(r.size.width) + ", " + n(r.size.height) + "}}";
}

// A whole number of points, never below 0.
CGFloat wholePoints(CGFloat v) {
  // NaN, infinities and non-positive values all give 0; anything else is truncated, so 213.33
  // gives 213.
  if (!std::isfinite(v) || v <= 0) return 0;
  return std::trunc(v);
}

CGFloat distance(CGPoint a, CGPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

std::shared_ptr<PagedGridView> PagedGridView::create(const CGRect& frame) {
  auto grid = std::make_shared<PagedGridView>(frame);
  // Passing false resets the grid to 3 rows and 2 columns. The layout is built here rather than in
  // the constructor because self() needs an owning shared_ptr to exist.
  grid->createLayout(false);
  return grid;
}

std::shared_ptr<PagedGridView> PagedGridView::create(const CGRect& frame, unsigned rows, unsigned columns,
                                                     unsigned cellMargin) {
  auto grid = std::make_shared<PagedGridView>(frame);
  grid->rows_ = rows;
  grid->columns_ = columns;
  grid->cellMargin_ = cellMargin;
  // With zero rows or columns there are no pages, and LoadTotalView never builds cells.
  grid->createLayout(true);
  return grid;
}

PagedGridView::PagedGridView(const CGRect& frame) : UIView(frame) {}

PagedGridView::~PagedGridView() {
  gridLog("dealloc uzysgridview");
  // A pending edge timer is stopped so that it does not fire after the grid is gone.
  if (movePagesTimer_) movePagesTimer_->invalidate();
}

std::shared_ptr<PagedGridView> PagedGridView::self() {
  // Works only once a shared_ptr owns the grid, which is why both create functions construct the
  // grid with make_shared.
  return std::static_pointer_cast<PagedGridView>(shared_from_this());
}

void PagedGridView::createLayout(bool sizesGiven) {
  if (!sizesGiven) {
    rows_ = 3;
    columns_ = 2;
  }
  currentPageIndex_ = 0;
  setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  setContentMode(UIViewContentMode::Redraw);
  setBackgroundColor(UIColor::clearColor());
  gridLog("uzysView bound:" + describe(bounds()));
  scrollView_ = UIScrollView::create(bounds());
  scrollView_->setDelegate(std::static_pointer_cast<UIScrollViewDelegate>(self()));
  scrollView_->setBackgroundColor(UIColor::clearColor());
  scrollView_->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  scrollView_->setShowsVerticalScrollIndicator(false);
  scrollView_->setShowsHorizontalScrollIndicator(false);
  // Paging stops on multiples of the scroll view's width, which matches the W * p page offset used
  // in slotFrame.
  scrollView_->setPagingEnabled(true);
  scrollView_->setDelaysContentTouches(true);
  scrollView_->setScrollsToTop(false);
  scrollView_->setMultipleTouchEnabled(false);
  addSubview(scrollView_);
}

long PagedGridView::cellCount() {
  auto ds = dataSource();
  if (!ds) return 0;
  // Returns 0 without a data source, and a negative count is clamped to 0.
  return std::max(0L, ds->numberOfCellsInGridView(*this));
}

unsigned PagedGridView::numberOfPages() {
  // The product is taken in unsigned long so that rows times columns cannot wrap.
  const unsigned long slots = static_cast<unsigned long>(rows_) * columns_;
  if (slots == 0) return 0;
  const unsigned long cells = static_cast<unsigned long>(cellCount());
  // Ceiling division: 6 slots and 13 cells give (13 + 5) / 6 = 3 pages, and 0 cells give 0 pages.
  return static_cast<unsigned>((cells + slots - 1) / slots);
}

void PagedGridView::setCurrentPageIndex(unsigned index) {
  const unsigned pages = numberOfPages();
  // With 3 pages, an index of 7 is stored as 2.
  currentPageIndex_ = pages == 0 ? 0 : std::min(index, pages - 1);
}

void PagedGridView::reloadData() {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  // The build is deferred to layout, so several reloads in a row build the cells only once.
  needsReload_ = true;
  setNeedsDisplay();
  setNeedsLayout();
}

void PagedGridView::geometryDidChange() {
  UIView::geometryDidChange();
  // A new size places every slot anew.
  if (bounds().size != loadedSize_) {
    needsReload_ = true;
    setNeedsLayout();
  }
}

void PagedGridView::layoutSubviews() {
  UIView::layoutSubviews();
  // The flag is cleared and the size recorded before loading, so geometryDidChange does not ask
  // for another load at the same size.
  if (!needsReload_) return;
  needsReload_ = false;
  loadedSize_ = bounds().size;
  LoadTotalView();
  // The cells are new, so the delete-button pulse has to be started on them again.
  editableAnimation();
  gridLog("Call drawRect");
}

CGRect PagedGridView::slotFrame(long index, const PagedGridViewCell* cell) const {
  unsigned C = columns_, R = rows_;
  const int orientation = UIApplication::sharedApplication()->statusBarOrientation();
  // Status bar orientations 3 and 4 swap the column and row counts. P is the same product either
  // way, so it always stays a multiple of C.
  if (orientation == 3 || orientation == 4) std::swap(C, R);
  const long P = static_cast<long>(rows_) * columns_;
  if (C == 0 || R == 0 || P == 0 || index < 0) return CGRectZero;
  const CGSize size = scrollView_->bounds().size;
  const CGFloat W = size.width, H = size.height;
  // For example, with 3 rows, 2 columns and index 7: P = 6, p = 1, r = 7/2 - 3 = 0, c = 1. In a
  // 320x480 view the slot is then {480, 0} and 160x160 before the margin.
  const long p = index / P;
  const long r = index / C - p * R;
  const long c = index % C;
  // The fixed edges apply only when there is exactly one per column and one per row. The size then
  // comes from the cell's cellInitFrame (0x0 without a cell), and no margin is applied.
  if (colPosX_.size() == C && rowPosY_.size() == R) {
    const CGRect init = cell ? cell->cellInitFrame() : CGRectZero;
    return CGRectMake(wholePoints(W * p + colPosX_[c]), wholePoints(rowPosY_[r]), wholePoints(init.size.width),
                      wholePoints(init.size.height));
  }
  const CGRect slot =
      CGRectMake(wholePoints(W * p + W / C * c), wholePoints(H / R * r), wholePoints(W / C), wholePoints(H / R));
  return CGRectInset(slot, cellMargin_, cellMargin_);
}

void PagedGridView::LoadTotalView() {
  auto ds = dataSource();
  // Without a data source or slots, the previous cells stay as they are.
  if (!ds || rows_ == 0 || columns_ == 0) return;
  // Keeps the grid alive while the data source runs.
  auto keep = self();
  cellInfo_.clear();
  const CGSize size = scrollView_->bounds().size;
  scrollView_->setContentSize(CGSizeMake(size.width * numberOfPages(), size.height));
  // Loops over a copy of the subview list, so removing views does not disturb the iteration. Every
  // subview is removed, not only the cells.
  for (auto subviews = scrollView_->subviews(); auto& v : subviews) v->removeFromSuperview();
  const std::weak_ptr<PagedGridViewCellDelegate> asCellDelegate =
      std::static_pointer_cast<PagedGridViewCellDelegate>(keep);
  // The data source's count is asked again on each round.
  for (long i = 0; i < cellCount(); ++i) {
    auto cell = ds->gridViewCellAtIndex(*this, static_cast<unsigned>(i));
    // Positions must stay equal to indexes: a data source without a cell ends the load there.
    if (!cell) break;
    cell->setDelegate(asCellDelegate);
    cell->setCellIndex(i);
    cell->setFrame(slotFrame(i, cell.get()));
    cell->setEdit(editable_);
    scrollView_->addSubview(cell);
    cellInfo_.push_back(cell);
  }
  // Brings the scroll offset back to the current page. If that page no longer exists, MovePage
  // refuses and the offset is left unchanged.
  MovePage(currentPageIndex_, false);
}

void PagedGridView::setEditable(bool editable) {
  editable_ = editable;
  // Shows or hides the delete button on every cell currently in the scroll view.
  for (auto subviews = scrollView_->subviews(); auto& v : subviews)
    if (auto cell = std::dynamic_pointer_cast<PagedGridViewCell>(v)) cell->setEdit(editable);
  editableAnimation();
}

void PagedGridView::editableAnimation() {
  // Editable with no cells does nothing. Otherwise the buttons scale to 1.1 and back, repeating
  // every 0.6 s. The closure holds its own copy of the cell list.
  if (editable_ && !cellInfo_.empty()) {
    auto cells = cellInfo_;
    UIView::animateWithDuration(0.6, 0,
                                UIViewAnimationOptionAllowUserInteraction | UIViewAnimationOptionRepeat |
                                    UIViewAnimationOptionAutoreverse | UIViewAnimationOptionCurveLinear,
                                [cells] {
                                  gridLog("editAniworking");
                                  for (auto& cell : cells)
                                    if (auto& b = cell->ButtonDelete())
                                      b->setTransform(CGAffineTransformMakeScale(1.1, 1.1));
                                });
  } else if (!editable_) {
    gridLog("editAniworking clear");
    // Removing the "transform" animation and setting the identity stops the repeating pulse.
    for (auto& cell : cellInfo_) {
      if (auto& b = cell->ButtonDelete()) {
        b->layer()->removeAnimationForKey("transform");
        b->setTransform(CGAffineTransformIdentity);
      }
    }
  }
}

void PagedGridView::MovePage(long page, bool animated) {
  if (page < 0 || static_cast<unsigned long>(page) >= numberOfPages()) {
    gridLog("MovePage - OutOfRange !");
    return;
  }
  // Page 2 in a 320-wide scroll view scrolls to x = 640.
  const CGPoint target = CGPointMake(page * scrollView_->frame().size.width, 0);
  // The index is set before scrolling. Only the animated path reports to the delegate, once it
  // finishes.
  currentPageIndex_ = static_cast<unsigned>(page);
  if (!animated) {
    scrollView_->setContentOffset(target);
    return;
  }
  std::weak_ptr<PagedGridView> weak = self();
  auto scroll = scrollView_;
  UIView::animateWithDuration(
      0.3, 0, 0, [scroll, target] { scroll->setContentOffset(target); },
      [weak, page](bool) {
        // The grid may be gone by the time the 0.3 s animation ends.
        auto grid = weak.lock();
        if (!grid) return;
        if (auto d = grid->delegate()) d->gridViewEndMovePage(*grid, static_cast<unsigned>(page));
      });
}

void PagedGridView::updateCurrentPageIndex() {
  const CGFloat width = scrollView_->frame().size.width;
  if (!(width > 0)) return;
  // The ratio is truncated: an offset of 650 over a width of 320 gives 2.03, which is page 2.
  const CGFloat ratio = scrollView_->contentOffset().x / width;
  // A rubber band past the first page reads as page 0.
  const unsigned page = (std::isfinite(ratio) && ratio > 0) ? static_cast<unsigned>(std::min(ratio, 4e9)) : 0;
  // Compared with lastComputedPage_ rather than currentPageIndex_, so a page already set by
  // MovePage is still reported once scrolling reaches it.
  const bool changed = page != lastComputedPage_;
  lastComputedPage_ = page;
  if (changed) {
    currentPageIndex_ = page;
    if (auto d = delegate()) d->gridViewChangedPageIndex(*this, page);
  }
}

long PagedGridView::CellCollisionDetection(PagedGridViewCell& cell) {
  const long n = cellCount();
  const CGPoint centre = cell.center();
  PagedGridViewCell* hit = nullptr;
  int hits = 0;
  // Counts the other cells whose centres lie within kCollisionDistance of the dragged cell's
  // centre. Only a single hit picks a target; none or several leave -1.
  for (auto& other : cellInfo_) {
    if (other.get() == &cell) continue;
    if (distance(other->center(), centre) < kCollisionDistance) {
      hit = other.get();
      ++hits;
    }
  }
  long target = -1;
  if (hits == 1) {
    target = hit->index();
    // A hit lying left of the dragged centre means insertion after it, unless it is the last cell.
    // For example, hit 4 at x = 100, dragged cell at x = 130 and n = 10 give target 5.
    if (hit->center().x < centre.x && hit->index() + 1 != n) target += 1;
  }
  // Called on every move, so the cells reorder continuously while the drag goes on.
  CellRearrange(cell.index(), target);
  return target;
}

void PagedGridView::CellRearrange(long from, long to) {
  if (from == to || to < 0) return;
  if (from < 0 || static_cast<std::size_t>(from) >= cellInfo_.size()) return;
  auto keep = self();
  const CGSize size = scrollView_->bounds().size;
  scrollView_->setContentSize(CGSizeMake(size.width * numberOfPages(), size.height));
  auto moved = cellInfo_[static_cast<std::size_t>(from)];
  cellInfo_.erase(cellInfo_.begin() + from);
  // With 5 cells, moving from 1 to 4: after the erase 4 remain, so 4 is past the end and the cell
  // is appended, landing at index 4.
  if (static_cast<std::size_t>(to) >= cellInfo_.size()) cellInfo_.push_back(moved);
  else cellInfo_.insert(cellInfo_.begin() + to, moved);
  // The data source hears the same from and to that were applied to cellInfo_.
  if (auto ds = dataSource())
    ds->gridViewMoveAtIndexToIndex(*this, static_cast<unsigned>(from), static_cast<unsigned>(to));
  UIView::beginAnimations("Move");
  UIView::setAnimationDuration(0.5);
  UIView::setAnimationCurve(UIViewAnimationCurve::EaseInOut);
  for (std::size_t i = 0; i < cellInfo_.size(); ++i) {
    auto& cell = cellInfo_[i];
    cell->setCellIndex(static_cast<long>(i));
    // The dragged cell is left under the finger; CellSetPosition puts it into its slot when the
    // touch ends.
    if (cell != moved) cell->setFrame(slotFrame(static_cast<long>(i), cell.get()));
  }
  UIView::commitAnimations();
}

void PagedGridView::CellSetPosition(PagedGridViewCell& cell) {
  UIView::beginAnimations("Move");
  UIView::setAnimationDuration(0.2);
  UIView::setAnimationCurve(UIViewAnimationCurve::EaseInOut);
  cell.setFrame(slotFrame(cell.index(), &cell));
  UIView::commitAnimations();
}

void PagedGridView::DeleteCell(long index) {
  // Indexes outside cellInfo_ are ignored. The data source is not consulted here; cellWasDelete
  // does that first.
  if (index < 0 || static_cast<std::size_t>(index) >= cellInfo_.size()) return;
  auto keep = self();
  auto removed = cellInfo_[static_cast<std::size_t>(index)];
  removed->removeFromSuperview();
  cellInfo_.erase(cellInfo_.begin() + index);
  const CGSize size = scrollView_->bounds().size;
  // Uses the data source's count, which already excludes the deleted item when this is called from
  // cellWasDelete.
  const CGSize content = CGSizeMake(size.width * numberOfPages(), size.height);
  auto scroll = scrollView_;
  UIView::animateWithDuration(0.4, [scroll, content] { scroll->setContentSize(content); });
  UIView::beginAnimations("Move");
  UIView::setAnimationDuration(0.2);
  UIView::setAnimationCurve(UIViewAnimationCurve::EaseInOut);
  // Only the cells from the removed index on get new indexes and slide into their slots.
  for (std::size_t i = static_cast<std::size_t>(index); i < cellInfo_.size(); ++i) {
    cellInfo_[i]->setCellIndex(static_cast<long>(i));
    cellInfo_[i]->setFrame(slotFrame(static_cast<long>(i), cellInfo_[i].get()));
  }
  UIView::commitAnimations();
}

void PagedGridView::cellWasSelected(PagedGridViewCell& cell) {
  gridLog("Cellwasselected");
  if (auto d = delegate()) d->gridViewDidSelectCellAtIndex(*this, cell, static_cast<unsigned>(cell.index()));
}

void PagedGridView::cellWasDelete(PagedGridViewCell& cell) {
  auto ds = dataSource();
  if (!ds || !ds->implementsDeleteAtIndex()) return;
  const long index = cell.index();
  // The data source removes the item first, so DeleteCell's page count, and with it the content
  // size, reflects the new total.
  ds->gridViewDeleteAtIndex(*this, static_cast<unsigned>(index));
  DeleteCell(index);
}

// --- edge timer

void PagedGridView::armEdgeTimer(PagedGridViewCell& cell, bool right) {
  // The cell is held weakly, and the timer captures the grid weakly, so a pending timer keeps
  // neither of them alive.
  curcell_ = std::static_pointer_cast<PagedGridViewCell>(cell.shared_from_this());
  std::weak_ptr<PagedGridView> weak = self();
  movePagesTimer_ = Timer::scheduledTimer(kEdgeTimerInterval, false, [weak, right](Timer&) {
    if (auto grid = weak.lock()) grid->movePagesTimer(right);
  });
  gridLog(right ? "movePageTmr right" : "movePageTmr left");
}

void PagedGridView::cancelEdgeTimer() {
  if (movePagesTimer_) movePagesTimer_->invalidate();
  movePagesTimer_.reset();
  curcell_.reset();
}

void PagedGridView::movePagesTimer(bool right) {
  gridLog("movePageTimer in");
  auto keep = self();
  const CGFloat x = scrollView_->contentOffset().x;
  const CGFloat width = scrollView_->bounds().size.width;
  const CGFloat frameWidth = scrollView_->frame().size.width;
  auto cell = curcell_.lock();
  if (cell && right) {
    // The zone is checked again when the timer fires, because the cell may have left it. A next
    // page must also exist.
    if (std::trunc(x + width) - cell->center().x < kEdgeZone && currentPageIndex_ + 1 < numberOfPages()) {
      MovePage(currentPageIndex_ + 1, true);
      // The cell and touchLocation_ shift by one page width along with the scroll, so the next
      // move delta does not jump.
      cell->moveByOffset(CGPointMake(frameWidth, 0));
      touchLocation_.x += frameWidth;
      // On reaching the last page, the dragged cell is moved to the last position.
      if (currentPageIndex_ + 1 == numberOfPages() && !cellInfo_.empty())
        CellRearrange(cell->index(), cellInfo_.back()->index());
    }
  } else if (cell) {
    if (cell->center().x - std::trunc(x) < kEdgeZone && currentPageIndex_ != 0) {
      MovePage(static_cast<long>(currentPageIndex_) - 1, true);
      cell->moveByOffset(CGPointMake(-frameWidth, 0));
      touchLocation_.x -= frameWidth;
    }
  }
  // Clearing the timer here lets the next move event arm a new timer if the cell is still in a
  // zone.
  movePagesTimer_.reset();
  curcell_.reset();
}

// --- touches of the cells

void PagedGridView::restoreCell(PagedGridViewCell& cell) {
  auto shared = cell.shared_from_this();
  auto view = std::static_pointer_cast<UIView>(shared);
  // Undoes the lift from touchesBegan over 0.1 s.
  UIView::animateWithDuration(0.1, 0, UIViewAnimationOptionCurveEaseIn, [view] {
    view->setTransform(CGAffineTransformIdentity);
    view->setAlpha(1);
  });
}

void PagedGridView::gridViewCellTouchesBeganWithEvent(PagedGridViewCell& cell, const UITouchSet& touches, UIEvent*) {
  if (touches.empty()) return;
  const auto& touch = touches.front();
  // Stored in scroll view coordinates; each move is applied as the delta from this point.
  touchLocation_ = touch->locationInView(scrollView_.get());
  if (editable_) {
    // Turning scrolling off makes the drag move the cell instead of the page. Bringing the cell to
    // the front draws it over the others.
    scrollView_->setScrollEnabled(false);
    auto view = std::static_pointer_cast<UIView>(cell.shared_from_this());
    scrollView_->bringSubviewToFront(view);
    UIView::animateWithDuration(0.1, 0, UIViewAnimationOptionCurveEaseIn, [view] {
      view->setTransform(CGAffineTransformMakeScale(1.1, 1.1));
      view->setAlpha(0.8);
    });
  } else if (touch->tapCount() == 1) {
    if (auto d = delegate()) d->gridViewTouchUpInside(*this, cell);
  }
}

void PagedGridView::gridViewCellTouchesMovedWithEvent(PagedGridViewCell& cell, const UITouchSet& touches, UIEvent*) {
  if (!editable_ || touches.empty()) return;
  auto keep = self();
  const CGPoint location = touches.front()->locationInView(scrollView_.get());
  // Moves the cell first, so the collision and edge checks that follow see its new centre.
  cell.moveByOffset(CGPointMake(location.x - touchLocation_.x, location.y - touchLocation_.y));
  CellCollisionDetection(cell);
  const CGFloat x = scrollView_->contentOffset().x;
  const CGFloat rightEdge = std::trunc(x + scrollView_->bounds().size.width);
  const CGFloat leftEdge = std::trunc(x);
  const CGFloat centreX = cell.center().x;
  // A pending timer keeps running while the cell stays in an edge zone; it is dropped once the
  // cell leaves both zones.
  if (rightEdge - centreX < kEdgeZone) {
    if (!movePagesTimer_) armEdgeTimer(cell, true);
  } else if (centreX - leftEdge < kEdgeZone) {
    if (!movePagesTimer_) armEdgeTimer(cell, false);
  } else if (movePagesTimer_) {
    gridLog("MovPageTimver invalidate");
    cancelEdgeTimer();
    gridLog("MovPageTimver nil");
  }
  touchLocation_ = location;
}

void PagedGridView::gridViewCellTouchesEndedWithEvent(PagedGridViewCell& cell, const UITouchSet& touches, UIEvent*) {
  auto keep = self();
  // Scrolling takes the configured value after every touch on a cell, in edit mode or not.
  scrollView_->setScrollEnabled(scrollWhenEndedTouch_);
  if (editable_) {
    cancelEdgeTimer();
    restoreCell(cell);
    CellSetPosition(cell);
  } else {
    restoreCell(cell);
    // With no touches, the count is treated as 2, so nothing is reported.
    const unsigned taps = touches.empty() ? 2 : touches.front()->tapCount();
    bool tapped = taps == 1;
    // A tap count of 0 counts as a tap only when the touch ends inside the cell's frame; otherwise
    // the delegate hears a cancel. Counts of 2 or more report nothing.
    if (taps == 0) {
      gridLog("CELL Frame:" + describe(cell.frame()));
      if (CGRectContainsPoint(cell.frame(), touches.front()->locationInView(scrollView_.get()))) tapped = true;
      else if (auto d = delegate()) d->gridViewTouchCanceled(*this, cell);
    }
    if (tapped) {
      if (auto d = delegate()) d->gridViewTouchUpOoutside(*this, cell);
      cellWasSelected(cell);
    }
  }
  gridLog("TE");
}

void PagedGridView::gridViewCellTouchesCancelledWithEvent(PagedGridViewCell& cell, const UITouchSet&, UIEvent*) {
  auto keep = self();
  // A cancelled touch stops the edge timer in either mode.
  cancelEdgeTimer();
  if (editable_) {
    gridLog("add to GridView");
    // Unlike a touch that ends, a cancel always turns scrolling back on.
    scrollView_->setScrollEnabled(true);
    restoreCell(cell);
    CellSetPosition(cell);
  } else if (auto d = delegate()) {
    d->gridViewTouchCanceled(*this, cell);
  }
}

void PagedGridView::gridViewCellDidDelete(PagedGridViewCell& cell, unsigned) {
  auto keep = self();
  auto view = std::static_pointer_cast<UIView>(cell.shared_from_this());
  // Fades and shrinks the cell before the delete is reported. If the data source does not handle
  // deletes, the cell stays faded in its place.
  UIView::animateWithDuration(0.1, 0, UIViewAnimationOptionCurveEaseIn, [view] {
    view->setAlpha(0);
    view->setTransform(CGAffineTransformMakeScale(0.00001, 0.00001));
  });
  cellWasDelete(cell);
}

void PagedGridView::gridViewCellHandleLongPress(PagedGridViewCell&, unsigned) {
  auto keep = self();
  // Asked on every report of the press; only a yes changes anything, and this path never switches
  // edit mode off.
  if (auto d = delegate(); d && d->gridViewShouldBeginEditing(*this)) setEditable(true);
}

// --- scroll view

void PagedGridView::scrollViewDidScroll(UIScrollView& scrollView) {
  // The page is computed before the delegate hears the scroll, so the delegate sees the updated
  // currentPageIndex.
  updateCurrentPageIndex();
  if (auto d = delegateScrollView()) d->gridViewScrollViewDidScroll(*this, scrollView);
}

void PagedGridView::scrollViewWillBeginDragging(UIScrollView& scrollView) {
  updateCurrentPageIndex();
  if (auto d = delegateScrollView()) d->gridViewScrollViewWillBeginDragging(*this, scrollView);
}

void PagedGridView::scrollViewWillBeginDecelerating(UIScrollView& scrollView) {
  updateCurrentPageIndex();
  if (auto d = delegateScrollView()) d->gridViewScrollViewWillBeginDecelerating(*this, scrollView);
}

void PagedGridView::scrollViewDidEndDecelerating(UIScrollView& scrollView) {
  updateCurrentPageIndex();
  if (auto d = delegateScrollView()) d->gridViewScrollViewDidEndDecelerating(*this, scrollView);
}

void PagedGridView::scrollViewDidEndScrollingAnimation(UIScrollView& scrollView) {
  if (auto d = delegateScrollView()) d->gridViewScrollViewDidEndScrollingAnimation(*this, scrollView);
  // Here the delegate is told first, before the page is recomputed.
  updateCurrentPageIndex();
}
