#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UIView.h"

class PagedGridViewCell;

// What a cell tells its grid: its touches, a pressed delete button and its long press.
class PagedGridViewCellDelegate {
 public:
  virtual ~PagedGridViewCellDelegate() = default;
  virtual void gridViewCellTouchesBeganWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                                 platform::UIEvent* event) = 0;
  virtual void gridViewCellTouchesMovedWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                                 platform::UIEvent* event) = 0;
  virtual void gridViewCellTouchesEndedWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                                 platform::UIEvent* event) = 0;
  virtual void gridViewCellTouchesCancelledWithEvent(PagedGridViewCell& cell, const platform::UITouchSet& touches,
                                                     platform::UIEvent* event) = 0;
  virtual void gridViewCellDidDelete(PagedGridViewCell& cell, unsigned index) = 0;
  virtual void gridViewCellHandleLongPress(PagedGridViewCell& cell, unsigned index) = 0;
};

// A cell of the paged grid: its position in the grid, a delete button in the top-right corner
// that edit mode reveals, and a long press of 1 s. Touches, the delete button and the long
// press go to the delegate (the grid).
class PagedGridViewCell : public platform::UIView {
 public:
  static constexpr double kLongPressDuration = 1.0;
  // The bundle images of the delete button: its picture, and the image whose size it takes.
  static constexpr char kDeleteImageName[] = "icon-delete.png";
  static constexpr char kDeleteSizeImageName[] = "icon_del.png";

  // Made and set up (use the factories: the subviews and the recognizer need the cell's owner).
  static std::shared_ptr<PagedGridViewCell> create(const platform::CGRect& frame = platform::CGRectZero);
  explicit PagedGridViewCell(const platform::CGRect& frame = platform::CGRectZero);
  ~PagedGridViewCell() override;

  long index() const { return index_; }
  void setIndex(long index) { index_ = index; }
  // The index as a 32-bit number (the grid numbers its cells with it).
  void setCellIndex(long long number) { index_ = static_cast<std::int32_t>(number); }
  long page() const { return page_; }
  void setPage(long page) { page_ = page; }
  void setCellPage(long long number) { page_ = static_cast<std::int32_t>(number); }
  bool deletable() const { return deletable_; }
  void setDeletable(bool deletable) { deletable_ = deletable; }
  const std::shared_ptr<platform::UIButton>& ButtonDelete() const { return buttonDelete_; }
  void setButtonDelete(std::shared_ptr<platform::UIButton> button) { buttonDelete_ = std::move(button); }
  // The size used when the grid places cells at fixed column and row positions.
  platform::CGRect cellInitFrame() const { return cellInitFrame_; }
  void setCellInitFrame(const platform::CGRect& frame) { cellInitFrame_ = frame; }
  std::shared_ptr<PagedGridViewCellDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PagedGridViewCellDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::shared_ptr<platform::UIImageView>& imgBackground() const { return imgBackground_; }
  void setImgBackground(std::shared_ptr<platform::UIImageView> view) { imgBackground_ = std::move(view); }
  // Shows the image in imgBackground (nothing without one).
  void setImgBackgroundWithImage(std::shared_ptr<platform::UIImage> image);
  const std::shared_ptr<platform::UILongPressGestureRecognizer>& longPressRecognizer() const { return longPress_; }

  // Edit mode: a deletable cell shows its delete button.
  void setEdit(bool edit);
  // Moves the cell by the offset.
  void moveByOffset(platform::CGPoint offset);

  // The delete button's action and the long press's (every action message, whatever the state).
  void BtnActionDelete();
  void handleLongPress(platform::UIGestureRecognizer& recognizer);

  void layoutSubviews() override;
  void touchesBegan(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  void touchesMoved(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  void touchesEnded(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  void touchesCancelled(const platform::UITouchSet& touches, platform::UIEvent* event) override;

  std::string className() const override { return "PagedGridViewCell"; }

 protected:
  // Adds the subviews and the recognizer once; a cell made without its factory is set up at its
  // first layout.
  void ensureSetUp();
  // The set-up of the view tree (subclasses add theirs after calling this).
  virtual void setUp();
  // Reports a delete to the delegate with the cell's index (shared by both delete buttons).
  void reportDelete();
  // The cell behind a control's or recognizer's view (the view itself, or its superview).
  static std::shared_ptr<PagedGridViewCell> cellOf(const std::shared_ptr<platform::UIView>& view);

 private:
  long index_ = 0;
  long page_ = 0;
  bool deletable_ = true;
  std::shared_ptr<platform::UIButton> buttonDelete_;
  platform::CGRect cellInitFrame_;
  std::weak_ptr<PagedGridViewCellDelegate> delegate_;
  std::shared_ptr<platform::UIImageView> imgBackground_;
  std::shared_ptr<platform::UILongPressGestureRecognizer> longPress_;
  bool setUp_ = false;
};
