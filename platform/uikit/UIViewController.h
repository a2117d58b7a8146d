#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/UIBarButtonItem.h"
#include "platform/uikit/UIGeometry.h"
#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UIView.h"

namespace platform {

class UIWindow;
class UINavigationController;

enum class UIModalTransitionStyle : int { CoverVertical = 0, FlipHorizontal = 1, CrossDissolve = 2, PartialCurl = 3 };
enum class UIModalPresentationStyle : int { FullScreen = 0, PageSheet = 1, FormSheet = 2, CurrentContext = 3 };

// Manages one view. The view is made on first use: by loadView(), which by default loads the
// layout file named after the nib name (the class name unless given; on a 568-point-high screen
// "<name>-568h" is preferred when it exists) with this controller as owner, or makes a plain
// view of the screen's size. Then viewDidLoad().
//
// Appearance: a controller's view entering a window gets viewWillAppear/viewDidAppear, leaving
// it viewWillDisappear/viewDidDisappear; modal presentation and navigation call them around
// their transitions. Containment: addChildViewController calls willMoveToParentViewController
// (the parent), removeFromParentViewController calls didMoveToParentViewController (null); the
// other two calls are the container's.
class UIViewController : public UIResponder {
 public:
  // `nibName` empty: the class name.
  explicit UIViewController(std::string nibName = "");
  ~UIViewController() override;

  // --- the view
  std::shared_ptr<UIView> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<UIView> view);
  virtual void loadView();
  // Auto Layout guides: empty, hidden views in the view along its top and bottom edges (no
  // bar overlaps a controller's view here, so both have no height). Made on first use.
  std::shared_ptr<UIView> topLayoutGuide();
  std::shared_ptr<UIView> bottomLayoutGuide();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) { (void)animated; }
  virtual void viewDidAppear(bool animated) { (void)animated; }
  virtual void viewWillDisappear(bool animated) { (void)animated; }
  virtual void viewDidDisappear(bool animated) { (void)animated; }
  // The layout file's name as given, or the class name.
  std::string nibName() const { return nibName_.empty() ? className() : nibName_; }

  // --- appearance (containers call these for their children)
  void beginAppearanceTransition(bool isAppearing, bool animated);
  void endAppearanceTransition();
  virtual bool shouldAutomaticallyForwardAppearanceMethods() const { return true; }
  bool isAppeared() const { return appearance_ == Appearance::Appeared; }
  // Told after every controller's viewDidAppear (true) and viewDidDisappear (false), process-wide
  // (usage analytics times its pages with it); one observer, replaced by the next; main thread.
  using AppearanceObserver = std::function<void(UIViewController& controller, bool appeared)>;
  static void setAppearanceObserver(AppearanceObserver observer);

  // --- containment
  std::shared_ptr<UIViewController> parentViewController() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<UIViewController>>& childViewControllers() const { return children_; }
  void addChildViewController(const std::shared_ptr<UIViewController>& child);
  void removeFromParentViewController();
  virtual void willMoveToParentViewController(const std::shared_ptr<UIViewController>& parent) { (void)parent; }
  virtual void didMoveToParentViewController(const std::shared_ptr<UIViewController>& parent) { (void)parent; }
  // The nearest navigation controller among the ancestors.
  std::shared_ptr<UINavigationController> navigationController() const;

  // --- modal presentation
  // The view covers the window (cover vertical: slides up; cross dissolve: fades in; 0.4 s when
  // animated), the presenter's appearance ends after it; the completion runs afterwards. The window
  // holds input while it comes in and while it goes, and keeps the presenter until it has gone.
  void presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated,
                             std::function<void()> completion = nullptr);
  // Dismisses what this controller presented (or, called on the presented one, itself). Asked
  // while that presentation still runs, it follows once the presentation has ended; asked again
  // while the dismissal runs, it does nothing (the completion is not called).
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = nullptr);
  // Whether this controller's presentation, or its dismissal, still runs.
  bool isBeingPresented() const { return beingPresented_; }
  bool isBeingDismissed() const { return beingDismissed_; }
  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }
  UIModalTransitionStyle modalTransitionStyle() const { return transitionStyle_; }
  void setModalTransitionStyle(UIModalTransitionStyle s) { transitionStyle_ = s; }
  UIModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
  void setModalPresentationStyle(UIModalPresentationStyle s) { presentationStyle_ = s; }

  // --- title and navigation item
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  std::shared_ptr<UINavigationItem> navigationItem();

  // --- rotation: portrait only by default
  virtual bool shouldAutorotate() const { return true; }
  virtual UIInterfaceOrientationMask supportedInterfaceOrientations() const {
    return UIInterfaceOrientationMaskPortrait;
  }
  virtual bool shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) const {
    return orientation == UIInterfaceOrientation::Portrait;
  }
  virtual void willRotateToInterfaceOrientation(UIInterfaceOrientation orientation, double duration) {
    (void)orientation;
    (void)duration;
  }
  UIInterfaceOrientation interfaceOrientation() const { return UIInterfaceOrientation::Portrait; }

  // --- memory
  virtual void didReceiveMemoryWarning() {}
  // Tells every live controller (the application's memory warning does this).
  static void broadcastMemoryWarning();

  // The superview of the view (the responder chain of the platform).
  std::shared_ptr<UIResponder> nextResponder() const override;

  std::string className() const override { return "UIViewController"; }

  // The view tree calls these when the controller's view changes window.
  void viewWillMoveToWindow(const std::shared_ptr<UIWindow>& oldWindow, const std::shared_ptr<UIWindow>& newWindow);
  void viewDidMoveToWindow(const std::shared_ptr<UIWindow>& oldWindow, const std::shared_ptr<UIWindow>& newWindow);

 private:
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  void appearanceTree(bool begin, bool appearing, bool animated);
  std::shared_ptr<UIViewController> rootAncestor();

  std::string nibName_;
  std::shared_ptr<UIView> view_;
  std::shared_ptr<UIView> topGuide_, bottomGuide_;
  std::string title_;
  std::shared_ptr<UINavigationItem> navigationItem_;
  std::weak_ptr<UIViewController> parent_;
  std::vector<std::shared_ptr<UIViewController>> children_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  UIModalTransitionStyle transitionStyle_ = UIModalTransitionStyle::CoverVertical;
  UIModalPresentationStyle presentationStyle_ = UIModalPresentationStyle::FullScreen;
  Appearance appearance_ = Appearance::Disappeared;
  bool loading_ = false;
  bool beingPresented_ = false, beingDismissed_ = false;
  // A dismissal asked for while the presentation ran.
  std::function<void()> dismissWhenPresented_;
  // The screen this controller's presentation covered (the presenter's root then), and the
  // window that keeps its presenter.
  std::weak_ptr<UIViewController> covered_;
  std::weak_ptr<UIWindow> keptIn_;
};

}  // namespace platform
