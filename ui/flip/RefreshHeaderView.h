#pragma once

// The black pull-down bar behind the first page of a flip screen, with one white message that
// switches between its trigger and release titles.

#include <memory>
#include <string>

#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIView.h"

class RefreshHeaderView : public platform::UIView {
 public:
  enum State : int { StatePull = 0, StateRelease = 1 };

  explicit RefreshHeaderView(const platform::CGRect& frame = platform::CGRectZero) : UIView(frame) {}
  // A bar as wide as the screen's application frame and maxHeight high.
  static std::shared_ptr<RefreshHeaderView> create(const std::string& triggerTitle, const std::string& releaseTitle,
                                                   platform::CGFloat maxHeight);

  int state() const { return state_; }
  // 1 shows the release title, 0 the trigger title; other values are only stored.
  void setState(int state);
  const std::string& triggerTitle() const { return triggerTitle_; }
  void setTriggerTitle(std::string t) { triggerTitle_ = std::move(t); }
  const std::string& releaseTitle() const { return releaseTitle_; }
  void setReleaseTitle(std::string t) { releaseTitle_ = std::move(t); }
  const std::shared_ptr<platform::UILabel>& messageLabel() const { return messageLabel_; }

  void layoutSubviews() override;
  std::string className() const override { return "RefreshHeaderView"; }

 private:
  int state_ = StatePull;
  std::string triggerTitle_, releaseTitle_;
  std::shared_ptr<platform::UILabel> messageLabel_;
};
