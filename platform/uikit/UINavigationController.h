#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/uikit/UIViewController.h"

namespace platform {

// A stack of controllers under a navigation bar (44 points below the status bar's 20); only
// the top one's view is in the container. Push slides the new view in from the right, pop
// slides it out (0.35 s when animated).
class UINavigationController : public UIViewController {
 public:
  static constexpr double kTransitionDuration = 0.35;
  static std::shared_ptr<UINavigationController> create(const std::shared_ptr<UIViewController>& root);
  UINavigationController();

  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return stack_; }
  std::shared_ptr<UIViewController> topViewController() const { return stack_.empty() ? nullptr : stack_.back(); }
  // The presented controller of the top one, else the top one.
  std::shared_ptr<UIViewController> visibleViewController() const;

  void pushViewController(const std::shared_ptr<UIViewController>& controller, bool animated);
  // nullptr when only the root is left.
  std::shared_ptr<UIViewController> popViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<UIViewController>> popToRootViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<UIViewController>> popToViewController(
      const std::shared_ptr<UIViewController>& controller, bool animated);

  const std::shared_ptr<UIView>& navigationBar() const { return bar_; }
  bool isNavigationBarHidden() const { return barHidden_; }
  void setNavigationBarHidden(bool hidden, bool animated);

  void loadView() override;
  std::string className() const override { return "UINavigationController"; }

 private:
  CGRect contentFrame() const;
  // Moves from the shown top to `to`; `removed` leave the stack.
  void transition(const std::shared_ptr<UIViewController>& from, const std::shared_ptr<UIViewController>& to, bool push,
                  bool animated, std::vector<std::shared_ptr<UIViewController>> removed);

  std::vector<std::shared_ptr<UIViewController>> stack_;
  std::shared_ptr<UIView> bar_;
  bool barHidden_ = false;
};

}  // namespace platform
