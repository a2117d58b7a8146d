#pragma once

#include <memory>

#include "platform/uikit/UIView.h"

namespace platform {

enum class UIActivityIndicatorViewStyle : int { WhiteLarge = 0, White = 1, Gray = 2 };

// A spinning wheel of spokes: 37 points for the large style, 20 otherwise. Hidden while
// stopped unless hidesWhenStopped is turned off.
class UIActivityIndicatorView : public UIView {
 public:
  explicit UIActivityIndicatorView(UIActivityIndicatorViewStyle style = UIActivityIndicatorViewStyle::White);

  UIActivityIndicatorViewStyle activityIndicatorViewStyle() const { return style_; }
  void setActivityIndicatorViewStyle(UIActivityIndicatorViewStyle style);
  // The spokes' colour: white or grey by style unless set.
  std::shared_ptr<UIColor> color() const;
  void setColor(std::shared_ptr<UIColor> color) {
    color_ = std::move(color);
    setNeedsDisplay();
  }
  bool hidesWhenStopped() const { return hidesWhenStopped_; }
  void setHidesWhenStopped(bool hides);
  void startAnimating();
  void stopAnimating();
  bool isAnimating() const { return animating_; }

  void drawRect(const CGRect& rect) override;
  CGSize sizeThatFits(CGSize size) const override;
  bool setLayoutValue(const std::string& key, const Value& value) override;
  std::string className() const override { return "UIActivityIndicatorView"; }

 private:
  UIActivityIndicatorViewStyle style_;
  std::shared_ptr<UIColor> color_;
  bool hidesWhenStopped_ = true;
  bool animating_ = false;
};

}  // namespace platform
