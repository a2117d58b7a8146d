#pragma once

#include <memory>

#include "platform/uikit/UIView.h"

namespace platform {

// Control states, a bit set (the platform's values).
using UIControlState = unsigned long;
inline constexpr UIControlState UIControlStateNormal = 0;
inline constexpr UIControlState UIControlStateHighlighted = 1u << 0;
inline constexpr UIControlState UIControlStateDisabled = 1u << 1;
inline constexpr UIControlState UIControlStateSelected = 1u << 2;

// A view with enabled, selected and highlighted flags that make up its state.
class UIControl : public UIView {
 public:
  explicit UIControl(const CGRect& frame = CGRectZero) : UIView(frame) {}

  bool isEnabled() const { return enabled_; }
  virtual void setEnabled(bool enabled) { enabled_ = enabled; }
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected) { selected_ = selected; }
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted) { highlighted_ = highlighted; }

  // Normal, or the bits of the flags that are set (disabled when not enabled).
  UIControlState state() const;

  std::string className() const override { return "UIControl"; }

 private:
  bool enabled_ = true;
  bool selected_ = false;
  bool highlighted_ = false;
};

}  // namespace platform
