/*
 * A grid cell view with a hidden delete button and a long-press recognizer. The constructor makes
 * both parts, and setUp attaches them exactly once, through ensureSetUp from create or from the
 * cell's first layout. Button presses, long presses and every touch phase are passed on to the
 * delegate with the cell's index.
 */
#include "ui/grid/PagedGridViewCell.h"

#include "platform/uikit/UILog.h"

using namespace platform;

std::shared_ptr<PagedGridViewCell> PagedGridViewCell::create(const CGRect& frame) {
  auto cell = std::make_shared<PagedGridViewCell>(frame);
  cell->ensureSetUp();
  return cell;
}

PagedGridViewCell::PagedGridViewCell(const CGRect& frame) : UIView(frame) {
  buttonDelete_ = UIButton::buttonWithType(UIButtonType::Custom);
  // The button and the recognizer live inside the cell, so they find it through their view
  // rather than keeping a pointer to it.
  buttonDelete_->addTarget(
      this,
      [](const std::shared_ptr<UIControl>& sender, UIEvent*) {
        // The sender is the button, whose superview is the cell.
        if (auto cell = cellOf(sender)) cell->BtnActionDelete();
      },
      UIControlEventTouchUpInside);
  auto picture = UIImage::imageNamed(kDeleteImageName);
  buttonDelete_->setImage(picture, UIControlStateNormal);
  buttonDelete_->setImage(picture, UIControlStateHighlighted);
  // The button stays hidden until setEdit shows it on a deletable cell.
  buttonDelete_->setHidden(true);
  setExclusiveTouch(true);
  longPress_ = std::make_shared<UILongPressGestureRecognizer>([](UIGestureRecognizer& recognizer) {
    if (auto cell = cellOf(recognizer.view())) cell->handleLongPress(recognizer);
  });
  longPress_->setMinimumPressDuration(kLongPressDuration);
}

PagedGridViewCell::~PagedGridViewCell() = default;

void PagedGridViewCell::ensureSetUp() {
  // The flag makes the parts attach only once, even though both create and layoutSubviews call
  // this.
  if (setUp_) return;
  setUp_ = true;
  setUp();
}

void PagedGridViewCell::setUp() {
  addSubview(buttonDelete_);
  addGestureRecognizer(longPress_);
}

std::shared_ptr<PagedGridViewCell> PagedGridViewCell::cellOf(const std::shared_ptr<UIView>& view) {
  if (!view) return nullptr;
  if (auto cell = std::dynamic_pointer_cast<PagedGridViewCell>(view)) return cell;
  // Finds the view itself or its direct parent; any other view gives nullptr.
  return std::dynamic_pointer_cast<PagedGridViewCell>(view->superview());
}

void PagedGridViewCell::layoutSubviews() {
  UIView::layoutSubviews();
  ensureSetUp();
  CGSize size;
  if (auto image = UIImage::imageNamed(kDeleteSizeImageName)) size = image->size();
  // Pins the button to the top-right corner, with the size of the image named by
  // kDeleteSizeImageName.
  if (buttonDelete_) buttonDelete_->setFrame(CGRectMake(bounds().size.width - size.width, 0, size.width, size.height));
}

void PagedGridViewCell::setImgBackgroundWithImage(std::shared_ptr<UIImage> image) {
  if (imgBackground_) imgBackground_->setImage(std::move(image));
}

void PagedGridViewCell::setEdit(bool edit) {
  // A cell that is not deletable never shows its button.
  if (deletable_ && buttonDelete_) buttonDelete_->setHidden(!edit);
}

void PagedGridViewCell::moveByOffset(CGPoint offset) {
  // Through the centre, which is the same move of the frame also while the cell is scaled.
  CGPoint c = center();
  setCenter(CGPointMake(c.x + offset.x, c.y + offset.y));
}

void PagedGridViewCell::reportDelete() {
  // The index given is the one the grid last set on this cell.
  if (auto d = delegate()) d->gridViewCellDidDelete(*this, static_cast<unsigned>(index_));
}

void PagedGridViewCell::BtnActionDelete() { reportDelete(); }

void PagedGridViewCell::handleLongPress(UIGestureRecognizer&) {
  if (auto d = delegate()) d->gridViewCellHandleLongPress(*this, static_cast<unsigned>(index_));
}

void PagedGridViewCell::touchesBegan(const UITouchSet& touches, UIEvent* event) {
  auto keep = shared_from_this();  // the delegate may take the cell out of the grid
  if (auto d = delegate()) d->gridViewCellTouchesBeganWithEvent(*this, touches, event);
  // The delegate is told before the view's own handling of the event.
  UIView::touchesBegan(touches, event);
  UIKitLog("TB");
}

void PagedGridViewCell::touchesMoved(const UITouchSet& touches, UIEvent* event) {
  auto keep = shared_from_this();
  if (auto d = delegate()) d->gridViewCellTouchesMovedWithEvent(*this, touches, event);
  UIView::touchesMoved(touches, event);
}

void PagedGridViewCell::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  auto keep = shared_from_this();
  if (auto d = delegate()) d->gridViewCellTouchesEndedWithEvent(*this, touches, event);
  UIView::touchesEnded(touches, event);
}

void PagedGridViewCell::touchesCancelled(const UITouchSet& touches, UIEvent* event) {
  auto keep = shared_from_this();
  if (auto d = delegate()) d->gridViewCellTouchesCancelledWithEvent(*this, touches, event);
  UIView::touchesCancelled(touches, event);
}
