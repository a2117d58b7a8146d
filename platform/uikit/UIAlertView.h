#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIButton.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIView.h"

namespace platform {

class UIAlertView;

// Optional answers of an alert's delegate, in the order they come for a tapped button:
// clicked, will dismiss, did dismiss.
class UIAlertViewDelegate {
 public:
  virtual ~UIAlertViewDelegate() = default;
  virtual void alertViewClickedButtonAtIndex(UIAlertView& alertView, long buttonIndex) {
    (void)alertView, (void)buttonIndex;
  }
  virtual void alertViewCancel(UIAlertView& alertView) { (void)alertView; }
  virtual void willPresentAlertView(UIAlertView& alertView) { (void)alertView; }
  virtual void didPresentAlertView(UIAlertView& alertView) { (void)alertView; }
  virtual void alertViewWillDismissWithButtonIndex(UIAlertView& alertView, long buttonIndex) {
    (void)alertView, (void)buttonIndex;
  }
  virtual void alertViewDidDismissWithButtonIndex(UIAlertView& alertView, long buttonIndex) {
    (void)alertView, (void)buttonIndex;
  }
};

// A modal alert: a title, a message and buttons (the cancel button first, index 0, then the
// others in order). show() puts it over the key window (dimming it) and keeps it alive until a
// button is tapped (or a test answers it) or it is dismissed in code.
class UIAlertView : public UIView {
 public:
  static std::shared_ptr<UIAlertView> create(std::string title, std::string message,
                                             std::weak_ptr<UIAlertViewDelegate> delegate, std::string cancelButtonTitle,
                                             std::vector<std::string> otherButtonTitles = {});
  UIAlertView();

  const std::string& title() const { return title_; }
  void setTitle(std::string t) { title_ = std::move(t); }
  const std::string& message() const { return message_; }
  void setMessage(std::string m) { message_ = std::move(m); }
  std::shared_ptr<UIAlertViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<UIAlertViewDelegate> d) { delegate_ = std::move(d); }

  long addButtonWithTitle(const std::string& title);
  std::string buttonTitleAtIndex(long index) const;
  long numberOfButtons() const { return static_cast<long>(buttons_.size()); }
  long cancelButtonIndex() const { return cancelIndex_; }
  void setCancelButtonIndex(long i) { cancelIndex_ = i; }
  long firstOtherButtonIndex() const;
  bool isVisible() const { return visible_; }

  void show();
  // Tells the delegate will/did dismiss (not clicked) and takes the alert away.
  void dismissWithClickedButtonIndex(long index, bool animated);
  // A user's tap on the button: clicked, then the dismissal.
  void clickButtonAtIndex(long index);

  // The alerts on screen, the front-most last.
  static std::vector<std::shared_ptr<UIAlertView>> visibleAlerts();

  void layoutSubviews() override;
  std::string className() const override { return "UIAlertView"; }

 private:
  void build();
  std::string title_;
  std::string message_;
  std::weak_ptr<UIAlertViewDelegate> delegate_;
  std::vector<std::string> buttons_;
  long cancelIndex_ = -1;
  bool visible_ = false;
  std::shared_ptr<UIView> box_;
};

}  // namespace platform
