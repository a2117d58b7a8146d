/*
 * Declares an on/off control of fixed size whose state is one bool, drawn with onTint_ when on.
 */
#pragma once

#include <memory>

#include "platform/uikit/UIControl.h"

namespace platform {

// An on/off switch of 51 x 31 points; a tap flips it and sends value-changed.
class UISwitch : public UIControl {
 public:
  explicit UISwitch(const CGRect& frame = CGRectZero);
  bool isOn() const { return on_; }
  void setOn(bool on, bool animated = false);
  const std::shared_ptr<UIColor>& onTintColor() const { return onTint_; }
  void setOnTintColor(std::shared_ptr<UIColor> c) {
    onTint_ = std::move(c);
    setNeedsDisplay();
  }

  void endTrackingWithTouch(UITouch& touch, UIEvent* event) override;
  void drawRect(const CGRect& rect) override;
  // The offered size is ignored, and the fixed 51 x 31 is always returned.
  CGSize sizeThatFits(CGSize size) const override {
    (void)size;
    return CGSizeMake(51, 31);
  }
  bool setLayoutValue(const std::string& key, const Value& value) override;
  std::string className() const override { return "UISwitch"; }

 private:
  bool on_ = false;
  // Given a green in the constructor, and read as the track colour only while the switch is on.
  std::shared_ptr<UIColor> onTint_;
};

}  // namespace platform
