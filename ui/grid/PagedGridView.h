#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Timer.h"
#include "platform/uikit/UIScrollView.h"
#include "platform/uikit/UIView.h"
#include "ui/grid/PagedGridViewCell.h"

class PagedGridView;

// Supplies the grid's cells and hears about moves and deletes.
class PagedGridViewDataSource {
 public:
  virtual ~PagedGridViewDataSource() = default;
  virtual long numberOfCellsInGridView(PagedGridView& grid) = 0;
  virtual std::shared_ptr<PagedGridViewCell> gridViewCellAtIndex(PagedGridView& grid, unsigned index) = 0;
  virtual void gridViewMoveAtIndexToIndex(PagedGridView& grid, unsigned from, unsigned to) {
    (void)grid, (void)from, (void)to;
  }
  // Called with the index of a deleted cell; the item must be gone from the data source when
  // this returns. Only sent when implementsDeleteAtIndex() says so: without it a pressed delete
  // button only fades the cell, which keeps its place.
  virtual void gridViewDeleteAtIndex(PagedGridView& grid, unsigned index) { (void)grid, (void)index; }
  virtual bool implementsDeleteAtIndex() const { return false; }
  // Declared for owners; the grid never sends it.
  virtual void gridViewInsertAtIndex(PagedGridView& grid, unsigned index) { (void)grid, (void)index; }
};

// Told about taps, page changes and page moves (every operation optional).
class PagedGridViewDelegate {
 public:
  virtual ~PagedGridViewDelegate() = default;
  // A tap on a cell outside edit mode.
  virtual void gridViewDidSelectCellAtIndex(PagedGridView& grid, PagedGridViewCell& cell, unsigned index) {
    (void)grid, (void)cell, (void)index;
  }
  // The scrolled-to page differs from the one this grid computed last.
  virtual void gridViewChangedPageIndex(PagedGridView& grid, unsigned page) { (void)grid, (void)page; }
  // An animated page move finished.
  virtual void gridViewEndMovePage(PagedGridView& grid, unsigned page) { (void)grid, (void)page; }
  // A touch with tap count 1 began on a cell (outside edit mode).
  virtual void gridViewTouchUpInside(PagedGridView& grid, PagedGridViewCell& cell) { (void)grid, (void)cell; }
  // A touch that counts as a tap ended on a cell, just before the selection report.
  virtual void gridViewTouchUpOoutside(PagedGridView& grid, PagedGridViewCell& cell) { (void)grid, (void)cell; }
  // A touch ended outside its cell, or was cancelled (outside edit mode).
  virtual void gridViewTouchCanceled(PagedGridView& grid, PagedGridViewCell& cell) { (void)grid, (void)cell; }
  // A long press on a cell asks whether it switches edit mode on (asked at each of the press's
  // reports). Only an owner that lets its tiles be edited answers yes: a grid whose owner offers
  // no way out of edit mode would trap its cells there.
  virtual bool gridViewShouldBeginEditing(PagedGridView& grid) {
    (void)grid;
    return false;
  }
};

// Scroll events of the grid's scroll view (every operation optional).
class PagedGridViewScrollViewDelegate {
 public:
  virtual ~PagedGridViewScrollViewDelegate() = default;
  virtual void gridViewScrollViewDidEndDecelerating(PagedGridView& grid, platform::UIScrollView& scrollView) {
    (void)grid, (void)scrollView;
  }
  virtual void gridViewScrollViewDidEndScrollingAnimation(PagedGridView& grid, platform::UIScrollView& scrollView) {
    (void)grid, (void)scrollView;
  }
  virtual void gridViewScrollViewDidScroll(PagedGridView& grid, platform::UIScrollView& scrollView) {
    (void)grid, (void)scrollView;
  }
  virtual void gridViewScrollViewWillBeginDragging(PagedGridView& grid, platform::UIScrollView& scrollView) {
    (void)grid, (void)scrollView;
  }
  virtual void gridViewScrollViewWillBeginDecelerating(PagedGridView& grid, platform::UIScrollView& scrollView) {
    (void)grid, (void)scrollView;
  }
};

// The cells of a data source in a horizontally paged scroll view: rows x columns slots per
// page, filled row by row, left to right; cell i lies in slot i. In edit mode deletable cells
// show their pulsing delete buttons, a cell can be dragged to another place (the cells between
// slide aside once it comes within 80 points of one of them), a cell held within 70 points of
// the left or right edge turns the page after 0.7 s, and a delete button removes its cell. A
// long press on a cell switches edit mode on where the delegate lets it
// (gridViewShouldBeginEditing).
//
// The cells are built from the data source when the grid lays out after it was made,
// reloadData was called or its size changed. The grid does not own its data source and
// delegates. Main thread only.
class PagedGridView : public platform::UIView, public platform::UIScrollViewDelegate, public PagedGridViewCellDelegate {
 public:
  static constexpr double kCollisionDistance = 80;
  static constexpr double kEdgeZone = 70;
  static constexpr double kEdgeTimerInterval = 0.7;

  // 3 rows, 2 columns, no margin.
  static std::shared_ptr<PagedGridView> create(const platform::CGRect& frame);
  static std::shared_ptr<PagedGridView> create(const platform::CGRect& frame, unsigned rows, unsigned columns,
                                               unsigned cellMargin);
  explicit PagedGridView(const platform::CGRect& frame);
  ~PagedGridView() override;

  const std::shared_ptr<platform::UIScrollView>& scrollView() const { return scrollView_; }
  std::shared_ptr<PagedGridViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<PagedGridViewDataSource> d) { dataSource_ = std::move(d); }
  std::shared_ptr<PagedGridViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PagedGridViewDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<PagedGridViewScrollViewDelegate> delegateScrollView() const { return delegateScrollView_.lock(); }
  void setDelegateScrollView(std::weak_ptr<PagedGridViewScrollViewDelegate> d) { delegateScrollView_ = std::move(d); }

  unsigned numberOfRows() const { return rows_; }
  void setNumberOfRows(unsigned rows) { rows_ = rows; }
  unsigned numberOfColumns() const { return columns_; }
  void setNumberOfColumns(unsigned columns) { columns_ = columns; }
  unsigned cellMargin() const { return cellMargin_; }
  void setCellMargin(unsigned margin) { cellMargin_ = margin; }
  // Fixed left edges of the columns and top edges of the rows; used only when there is one per
  // column and one per row (cells then take their cellInitFrame size and no margin).
  const std::vector<std::int32_t>& colPosX() const { return colPosX_; }
  void setColPosX(std::vector<std::int32_t> xs) { colPosX_ = std::move(xs); }
  const std::vector<std::int32_t>& rowPosY() const { return rowPosY_; }
  void setRowPosY(std::vector<std::int32_t> ys) { rowPosY_ = std::move(ys); }
  bool scrollWhenEndedTouch() const { return scrollWhenEndedTouch_; }
  // What the scroll view's scrolling is set to whenever a touch on a cell ends.
  void setScrollWhenEndedTouch(bool on) { scrollWhenEndedTouch_ = on; }

  // The cells of the last load, in order: a cell's position is its index.
  const std::vector<std::shared_ptr<PagedGridViewCell>>& cells() const { return cellInfo_; }

  // Pages for the data source's cell count (0 without cells or slots).
  unsigned numberOfPages();
  unsigned currentPageIndex() const { return currentPageIndex_; }
  // Stores the page clamped to the last page (0 without pages); does not scroll.
  void setCurrentPageIndex(unsigned index);

  // Marks the grid to build its cells again at the next layout.
  void reloadData();
  // Builds every cell from the data source and places it.
  void LoadTotalView();

  bool editable() const { return editable_; }
  void setEditable(bool editable);
  // Starts (edit mode on) or clears the pulse of the delete buttons.
  void editableAnimation();

  // Scrolls to a page (0.3 s when animated, then gridViewEndMovePage); a page outside the pages
  // is refused.
  void MovePage(long page, bool animated);
  // The page of the scroll position; a change is reported to the delegate.
  void updateCurrentPageIndex();
  // The slot a dragged cell is to move to (-1: none), after moving it there.
  long CellCollisionDetection(PagedGridViewCell& cell);
  // Moves the cell at `from` to `to` in the order; the others slide to their slots over 0.5 s.
  void CellRearrange(long from, long to);
  // The cell slides back to its slot over 0.2 s.
  void CellSetPosition(PagedGridViewCell& cell);
  // Removes the cell at the index; the following ones slide up over 0.2 s.
  void DeleteCell(long index);
  void cellWasSelected(PagedGridViewCell& cell);
  void cellWasDelete(PagedGridViewCell& cell);
  // The frame of slot `index` for the cell.
  platform::CGRect slotFrame(long index, const PagedGridViewCell* cell) const;
  // Whether an edge timer is pending.
  bool edgeTimerPending() const { return movePagesTimer_ != nullptr; }

  // PagedGridViewCellDelegate
  void gridViewCellTouchesBeganWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                         platform::UIEvent* event) override;
  void gridViewCellTouchesMovedWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                         platform::UIEvent* event) override;
  void gridViewCellTouchesEndedWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                         platform::UIEvent* event) override;
  void gridViewCellTouchesCancelledWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                             platform::UIEvent* event) override;
  void gridViewCellDidDelete(PagedGridViewCell& cell, unsigned index) override;
  void gridViewCellHandleLongPress(PagedGridViewCell& cell, unsigned index) override;

  // UIScrollViewDelegate
  void scrollViewDidScroll(platform::UIScrollView& scrollView) override;
  void scrollViewWillBeginDragging(platform::UIScrollView& scrollView) override;
  void scrollViewWillBeginDecelerating(platform::UIScrollView& scrollView) override;
  void scrollViewDidEndDecelerating(platform::UIScrollView& scrollView) override;
  void scrollViewDidEndScrollingAnimation(platform::UIScrollView& scrollView) override;

  void layoutSubviews() override;
  std::string className() const override { return "PagedGridView"; }

 protected:
  void geometryDidChange() override;

 private:
  void createLayout(bool sizesGiven);
  long cellCount();
  void armEdgeTimer(PagedGridViewCell& cell, bool right);
  void cancelEdgeTimer();
  void movePagesTimer(bool right);
  void restoreCell(PagedGridViewCell& cell);
  std::shared_ptr<PagedGridView> self();

  std::shared_ptr<platform::UIScrollView> scrollView_;
  std::vector<std::shared_ptr<PagedGridViewCell>> cellInfo_;
  std::weak_ptr<PagedGridViewDataSource> dataSource_;
  std::weak_ptr<PagedGridViewDelegate> delegate_;
  std::weak_ptr<PagedGridViewScrollViewDelegate> delegateScrollView_;
  unsigned rows_ = 3;
  unsigned columns_ = 2;
  unsigned cellMargin_ = 0;
  std::vector<std::int32_t> colPosX_;
  std::vector<std::int32_t> rowPosY_;
  unsigned currentPageIndex_ = 0;
  // The page this grid computed last from its scroll position.
  unsigned lastComputedPage_ = 0;
  bool editable_ = false;
  bool scrollWhenEndedTouch_ = false;
  platform::CGPoint touchLocation_;
  std::shared_ptr<platform::Timer> movePagesTimer_;
  std::weak_ptr<PagedGridViewCell> curcell_;
  bool needsReload_ = true;
  platform::CGSize loadedSize_{-1, -1};
};
