#pragma once

#include <map>
#include <memory>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIControl.h"

namespace platform {

// A button with an image and a background image per control state.
class UIButton : public UIControl {
 public:
  static std::shared_ptr<UIButton> create(const CGRect& frame = CGRectZero);
  explicit UIButton(const CGRect& frame = CGRectZero) : UIControl(frame) {}

  // A null image removes the state's own image.
  void setImage(std::shared_ptr<UIImage> image, UIControlState state);
  // The state's own image; a state without one shows the normal state's.
  std::shared_ptr<UIImage> imageForState(UIControlState state) const;
  void setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state);
  std::shared_ptr<UIImage> backgroundImageForState(UIControlState state) const;

  // For the button's current state().
  std::shared_ptr<UIImage> currentImage() const { return imageForState(state()); }
  std::shared_ptr<UIImage> currentBackgroundImage() const { return backgroundImageForState(state()); }

  std::string className() const override { return "UIButton"; }

 private:
  using Table = std::map<UIControlState, std::shared_ptr<UIImage>>;
  static void put(Table& table, std::shared_ptr<UIImage> image, UIControlState state);
  static std::shared_ptr<UIImage> lookUp(const Table& table, UIControlState state);

  Table images_;
  Table backgroundImages_;
};

}  // namespace platform
