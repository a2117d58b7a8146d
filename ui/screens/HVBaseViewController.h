#pragma once

#include <memory>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIViewController.h"
#include "ui/screens/ContentNotifications.h"

// Base of the content screens shown inside the flip screens: portrait only, and told of the
// content database's state through three hooks that do nothing unless a screen overrides them.
class HVBaseViewController : public platform::UIViewController {
 public:
  using UIViewController::UIViewController;
  ~HVBaseViewController() override;

  // Registers the three hooks; subclasses call this first when they override it. A loaded
  // screen hears the notifications until it is released, also while it is off the stack.
  void viewDidLoad() override;

  virtual void dataDidChange(const platform::Notification& notification) { (void)notification; }
  virtual void dataDidNotChange(const platform::Notification& notification) { (void)notification; }
  virtual void databaseDidDownload(const platform::Notification& notification) { (void)notification; }

  bool shouldAutorotateToInterfaceOrientation(platform::UIInterfaceOrientation orientation) const override {
    return orientation == platform::UIInterfaceOrientation::Portrait;
  }
  bool shouldAutorotate() const override { return false; }
  platform::UIInterfaceOrientationMask supportedInterfaceOrientations() const override {
    return platform::UIInterfaceOrientationMaskPortrait;
  }

  // An image button (the bundle images `image` and `highlightedImage`, the size of the first)
  // sending `action` on touch-up-inside, as the navigation item's left or right button.
  void setBackButtonWithImage(const std::string& image, const std::string& highlightedImage, const void* target,
                              platform::UIControl::Action action);
  void setRightButtonWithImage(const std::string& image, const std::string& highlightedImage, const void* target,
                               platform::UIControl::Action action);

  std::string className() const override { return "HVBaseViewController"; }

 private:
  std::shared_ptr<platform::UIButton> imageButton(const std::string& image, const std::string& highlightedImage,
                                                  const void* target, platform::UIControl::Action action);
  bool observing_ = false;
};
