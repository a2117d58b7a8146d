#include "platform/uikit/UIButton.h"

namespace platform {

std::shared_ptr<UIButton> UIButton::create(const CGRect& frame) { return std::make_shared<UIButton>(frame); }

void UIButton::put(Table& table, std::shared_ptr<UIImage> image, UIControlState state) {
  if (image) table[state] = std::move(image);
  else table.erase(state);
}

std::shared_ptr<UIImage> UIButton::lookUp(const Table& table, UIControlState state) {
  auto it = table.find(state);
  if (it == table.end()) it = table.find(UIControlStateNormal);
  return it == table.end() ? nullptr : it->second;
}

void UIButton::setImage(std::shared_ptr<UIImage> image, UIControlState state) {
  put(images_, std::move(image), state);
  setNeedsLayout();
}

std::shared_ptr<UIImage> UIButton::imageForState(UIControlState state) const { return lookUp(images_, state); }

void UIButton::setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state) {
  put(backgroundImages_, std::move(image), state);
  setNeedsLayout();
}

std::shared_ptr<UIImage> UIButton::backgroundImageForState(UIControlState state) const {
  return lookUp(backgroundImages_, state);
}

}  // namespace platform
