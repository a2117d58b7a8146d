/*
 * Builds bar button items through three factories, each filling only its own content (a title, an
 * image or a custom view) and leaving the rest at defaults. Taps reach the stored action through
 * sendAction.
 */
#include "platform/uikit/UIBarButtonItem.h"

namespace platform {

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::createWithTitle(std::string title, UIBarButtonItemStyle style,
                                                                  Action action) {
  auto item = std::make_shared<UIBarButtonItem>();
  item->title_ = std::move(title);
  item->style_ = style;
  item->action_ = std::move(action);
  return item;
}

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::createWithImage(std::shared_ptr<UIImage> image,
                                                                  UIBarButtonItemStyle style, Action action) {
  auto item = std::make_shared<UIBarButtonItem>();
  item->image_ = std::move(image);
  item->style_ = style;
  item->action_ = std::move(action);
  return item;
}

std::shared_ptr<UIBarButtonItem> UIBarButtonItem::createWithCustomView(std::shared_ptr<UIView> view) {
  auto item = std::make_shared<UIBarButtonItem>();
  item->customView_ = std::move(view);
  return item;
}

void UIBarButtonItem::sendAction() {
  // Does nothing when the item is disabled or has no action, as with createWithCustomView. The
  // action receives the item itself.
  if (enabled_ && action_) action_(*this);
}

}  // namespace platform
