/*
 * Implements view controllers: the view is loaded lazily from a layout file, an appearance state
 * machine is driven by window moves or by transitions, controllers nest as parent and children,
 * and one controller can present another modally with an optional animation. Three pieces of state
 * are shared by all controllers: a registry of live controllers used for memory warnings, a
 * per-thread counter that silences window-driven appearance while a transition drives it, and one
 * process-wide appearance observer. Presentation records the links between the two controllers and
 * calls the begin transitions under that silencing. It then adds the view, and a finish block ends
 * the transitions. Dismissal mirrors this and lets the window release the presenter last.
 */
#include "platform/uikit/UIViewController.h"

#include <algorithm>
#include <utility>

#include "platform/uikit/UILog.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UIWindow.h"

namespace platform {

namespace {

// Live controllers, for the memory warning (main thread only).
std::vector<UIViewController*>& registry() {
  // A function-local static, built on first call. It holds raw pointers: the constructor adds each
  // controller and the destructor removes it.
  static std::vector<UIViewController*> all;
  return all;
}

// While above 0, window moves do not drive appearance: a transition calls it itself.
thread_local int t_manualAppearance = 0;
// Seconds, used for both the present and the dismiss animation.
constexpr double kModalDuration = 0.4;

// A scoped guard whose constructor and destructor keep the counter balanced. Nested guards simply
// stack.
struct ManualAppearance {
  ManualAppearance() { ++t_manualAppearance; }
  ~ManualAppearance() { --t_manualAppearance; }
};

}  // namespace

UIViewController::UIViewController(std::string nibName) : nibName_(std::move(nibName)) {
  registry().push_back(this);
  // The layout file's "view" outlet. A null object is accepted and clears the view. An object that
  // is not a UIView is refused by returning false.
  nibBindings().outlet("view", [this](const std::shared_ptr<Object>& o) {
    auto v = std::dynamic_pointer_cast<UIView>(o);
    if (o && !v) return false;
    setView(v);
    return true;
  });
}

UIViewController::~UIViewController() {
  auto& r = registry();
  // Erase-remove drops every entry equal to this controller.
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void UIViewController::broadcastMemoryWarning() {
  // The callbacks run on strong copies, so a warning handler that creates or destroys controllers
  // cannot change the vector being walked. Controllers not owned by a shared_ptr, or already being
  // destroyed, fail the lock and are skipped.
  std::vector<std::shared_ptr<UIViewController>> live;
  for (auto* c : registry())
    if (auto s = std::static_pointer_cast<UIViewController>(c->weak_from_this().lock())) live.push_back(s);
  for (auto& c : live) c->didReceiveMemoryWarning();
}

// ---------------------------------------------------------------- view

std::shared_ptr<UIView> UIViewController::view() {
  // loading_ stops re-entry: if loadView reaches view() again, that call returns the current,
  // possibly null, view instead of recursing.
  if (!view_ && !loading_) {
    loading_ = true;
    loadView();
    loading_ = false;
    // When loadView left no view, a plain view of the main screen's bounds is used. viewDidLoad
    // then runs once for each load.
    if (!view_) setView(UIView::create(UIScreen::mainScreen().bounds()));
    viewDidLoad();
  }
  return view_;
}

namespace {
std::shared_ptr<UIView> placeGuide(std::shared_ptr<UIView>& guide, const std::shared_ptr<UIView>& view, bool bottom) {
  if (!guide) {
    guide = UIView::create();
    guide->setHidden(true);
    guide->setUserInteractionEnabled(false);
    guide->setAutoresizingMask(bottom ? UIViewAutoresizingFlexibleTopMargin : UIViewAutoresizingNone);
  }
  if (view && guide->superview() != view) {
    // The bottom guide sits at the view's height, with a flexible top margin so it follows the
    // bottom edge on resize. For example, a height of 480 gives the frame (0, 480, 0, 0). Index 0
    // keeps the guide behind the other subviews.
    guide->setFrame(CGRectMake(0, bottom ? view->bounds().size.height : 0, 0, 0));
    view->insertSubview(guide, 0);
  }
  return guide;
}
}  // namespace

// Both getters load the view if needed, and re-insert the guide when the view has been replaced.
std::shared_ptr<UIView> UIViewController::topLayoutGuide() { return placeGuide(topGuide_, view(), false); }
std::shared_ptr<UIView> UIViewController::bottomLayoutGuide() { return placeGuide(bottomGuide_, view(), true); }

void UIViewController::setView(std::shared_ptr<UIView> view) {
  // The old view loses its back-link only when a different view replaces it. Setting the same view
  // again keeps the link.
  if (view_ && view_ != view) view_->setViewController(nullptr);
  view_ = std::move(view);
  if (!view_) return;
  // The back-link is set only when this controller is owned by a shared_ptr.
  if (auto self = std::static_pointer_cast<UIViewController>(weak_from_this().lock())) view_->setViewController(self);
}

void UIViewController::loadView() {
  std::string name = nibName();
  if (!UINib::pathForLayout(name)) return;  // no layout file: a plain view
  std::string error;
  auto objects = UINib::instantiate(name, this, &error);
  // Errors are only logged; whatever objects were created are still used.
  if (!error.empty()) UIKitLog("[" + className() + "] layout \"" + name + "\": " + error);
  // If the "view" outlet did not set a view, the first UIView among the returned objects becomes
  // the view.
  if (!view_) {
    for (auto& o : objects)
      if (auto v = std::dynamic_pointer_cast<UIView>(o)) {
        setView(v);
        break;
      }
  }
}

std::shared_ptr<UIResponder> UIViewController::nextResponder() const {
  if (view_)
    if (auto s = view_->superview()) return s;
  // Falls back to the parent controller when the view is not in a hierarchy. The result may be
  // null.
  return parentViewController();
}

void UIViewController::setTitle(std::string title) {
  title_ = std::move(title);
  // The title is mirrored into the navigation item only once that item exists. navigationItem()
  // seeds a new item with the current title.
  if (navigationItem_) navigationItem_->setTitle(title_);
}

std::shared_ptr<UINavigationItem> UIViewController::navigationItem() {
  if (!navigationItem_) {
    navigationItem_ = std::make_shared<UINavigationItem>();
    navigationItem_->setTitle(title_);
  }
  return navigationItem_;
}

// ---------------------------------------------------------------- appearance

void UIViewController::beginAppearanceTransition(bool isAppearing, bool animated) {
  // A begin in the same direction as the current state is ignored. For example, Appeared followed
  // by begin(true) does nothing, so viewWillAppear never runs twice in a row.
  if (isAppearing && (appearance_ == Appearance::Disappeared || appearance_ == Appearance::Disappearing)) {
    appearance_ = Appearance::Appearing;
    viewWillAppear(animated);
  } else if (!isAppearing && (appearance_ == Appearance::Appeared || appearance_ == Appearance::Appearing)) {
    appearance_ = Appearance::Disappearing;
    viewWillDisappear(animated);
  }
}

namespace {

// Never destroyed: views may still leave windows while the process exits.
UIViewController::AppearanceObserver& appearanceObserver() {
  static auto* observer = new UIViewController::AppearanceObserver;
  return *observer;
}

}  // namespace

void UIViewController::setAppearanceObserver(AppearanceObserver observer) {
  // There is one slot; an empty function turns notification off.
  appearanceObserver() = std::move(observer);
}

void UIViewController::endAppearanceTransition() {
  // An end without a matching begin finds the state Appeared or Disappeared and does nothing. The
  // did-callbacks always receive animated = false.
  if (appearance_ == Appearance::Appearing) {
    appearance_ = Appearance::Appeared;
    viewDidAppear(false);
    // A copy of the observer is called, so an observer that replaces itself inside the callback
    // does not destroy the function that is running.
    if (const auto observer = appearanceObserver()) observer(*this, true);
  } else if (appearance_ == Appearance::Disappearing) {
    appearance_ = Appearance::Disappeared;
    viewDidDisappear(false);
    if (const auto observer = appearanceObserver()) observer(*this, false);
  }
}

void UIViewController::viewWillMoveToWindow(const std::shared_ptr<UIWindow>& oldWindow,
                                            const std::shared_ptr<UIWindow>& newWindow) {
  if (t_manualAppearance > 0 || !shouldAutomaticallyForwardAppearanceMethods()) return;
  // Only entering a window from none, or leaving to none, counts. A move from one window to
  // another starts no transition.
  if (newWindow && !oldWindow) beginAppearanceTransition(true, false);
  else if (!newWindow && oldWindow) beginAppearanceTransition(false, false);
}

void UIViewController::viewDidMoveToWindow(const std::shared_ptr<UIWindow>& oldWindow,
                                           const std::shared_ptr<UIWindow>& newWindow) {
  if (t_manualAppearance > 0 || !shouldAutomaticallyForwardAppearanceMethods()) return;
  if (static_cast<bool>(newWindow) != static_cast<bool>(oldWindow)) endAppearanceTransition();
}

void UIViewController::appearanceTree(bool begin, bool appearing, bool animated) {
  if (begin) beginAppearanceTransition(appearing, animated);
  else endAppearanceTransition();
  // Children are copied because appearance callbacks may add or remove children. Only a loaded
  // child whose view lies inside this view is recursed into.
  std::vector<std::shared_ptr<UIViewController>> kids = children_;
  for (auto& c : kids)
    if (c->isViewLoaded() && view_ && c->view_->isDescendantOfView(view_.get()))
      c->appearanceTree(begin, appearing, animated);
}

// ---------------------------------------------------------------- containment

void UIViewController::addChildViewController(const std::shared_ptr<UIViewController>& child) {
  auto self = std::static_pointer_cast<UIViewController>(shared_from_this());
  // Null or self is ignored, and re-adding to the same parent does nothing. A child of another
  // parent is first removed from it, which calls its didMoveToParentViewController(null).
  if (!child || child == self) return;
  if (auto old = child->parentViewController()) {
    if (old == self) return;
    child->removeFromParentViewController();
  }
  // willMove runs before the child is listed. Calling didMoveToParentViewController(self) is left
  // to the container.
  child->willMoveToParentViewController(self);
  children_.push_back(child);
  child->parent_ = self;
}

void UIViewController::removeFromParentViewController() {
  auto parent = parentViewController();
  if (!parent) return;
  // The strong self keeps this controller alive after erasing it from the parent's list, which may
  // have been its last owner.
  auto self = std::static_pointer_cast<UIViewController>(shared_from_this());
  auto& kids = parent->children_;
  kids.erase(std::remove(kids.begin(), kids.end(), self), kids.end());
  parent_.reset();
  didMoveToParentViewController(nullptr);
}

std::shared_ptr<UINavigationController> UIViewController::navigationController() const {
  // The search starts at the parent, so a navigation controller never finds itself.
  for (auto p = parentViewController(); p; p = p->parentViewController())
    if (auto nav = std::dynamic_pointer_cast<UINavigationController>(p)) return nav;
  return nullptr;
}

std::shared_ptr<UIViewController> UIViewController::rootAncestor() {
  auto c = std::static_pointer_cast<UIViewController>(shared_from_this());
  while (auto p = c->parentViewController()) c = p;
  return c;
}

// ---------------------------------------------------------------- modal presentation

void UIViewController::presentViewController(const std::shared_ptr<UIViewController>& controller, bool animated,
                                             std::function<void()> completion) {
  auto self = std::static_pointer_cast<UIViewController>(shared_from_this());
  if (!controller || controller == self) return;
  // Only one presentation per presenter is allowed; a second one is logged and dropped without
  // calling its completion.
  if (presented_) {
    UIKitLog("[" + className() + "] cannot present " + controller->className() + " while presenting " +
             presented_->className());
    return;
  }
  // The window is the presenter's own if its view is shown there, otherwise the key window. It may
  // be null.
  std::shared_ptr<UIWindow> window = isViewLoaded() ? view_->window() : nullptr;
  if (!window) window = UIApplication::sharedApplication()->keyWindow();
  presented_ = controller;
  controller->presenting_ = self;
  controller->beingPresented_ = true;
  // The presentation covers the presenter's topmost ancestor. It is held weakly, and the window
  // keeps the presenter alive until dismissal.
  auto covered = rootAncestor();
  controller->covered_ = covered;
  controller->keptIn_ = window;
  if (window) window->keepPresenter(self);
  // Loading the view here makes viewDidLoad run before any appearance callback.
  auto v = controller->view();
  CGRect b = window ? window->bounds() : UIScreen::mainScreen().bounds();
  v->setFrame(b);
  v->setAlpha(1);
  v->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  // The covered root only disappears when its view is in the same window.
  bool coveredShown = covered->isViewLoaded() && window && covered->view_->window() == window;
  {
    // The guard stops addSubview's window move from starting the transitions a second time. Order:
    // the covered tree begins disappearing, then the presented tree begins appearing, then the
    // view enters the window.
    ManualAppearance manual;
    if (coveredShown) covered->appearanceTree(true, false, animated);
    controller->appearanceTree(true, true, animated);
    if (window) window->addSubview(v);
  }
  // The presented view's animation holds this block: it holds the controllers weakly, or a
  // presentation that never ends (its window gone first) would keep them, and itself, alive.
  std::weak_ptr<UIViewController> weakController = controller, weakCovered = covered;
  // Ends the presented tree's appearance, takes the covered root out of the window and ends its
  // disappearance. Then it clears beingPresented_ and runs the completion. A queued dismissal runs
  // last; exchange empties it first, so it runs once.
  auto finish = [weakController, weakCovered, coveredShown, completion](bool) {
    auto controller = weakController.lock();
    {
      ManualAppearance manual;
      if (controller) controller->appearanceTree(false, true, false);
      auto covered = weakCovered.lock();
      if (coveredShown && covered) {
        covered->view_->removeFromSuperview();
        covered->appearanceTree(false, false, false);
      }
    }
    if (controller) controller->beingPresented_ = false;
    if (completion) completion();
    if (controller && controller->dismissWhenPresented_) std::exchange(controller->dismissWhenPresented_, nullptr)();
  };
  // With no animation or no window, everything finishes before returning. With no window the view
  // is never added.
  if (!animated || !window) {
    finish(true);
    return;
  }
  auto style = controller->transitionStyle_;
  // Start positions: alpha 0 for a fade, otherwise shifted down one full height. For a 568-point
  // window the center's y goes from 284 to 852 and animates back. FlipHorizontal and PartialCurl
  // take the slide.
  if (style == UIModalTransitionStyle::CrossDissolve) v->setAlpha(0);
  else v->setCenter(CGPointMake(v->center().x, v->center().y + b.size.height));
  CGPoint center = CGPointMake(b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2);
  UIView::animateWithDuration(
      kModalDuration, 0, UIViewAnimationOptionCurveEaseOut,
      [v, style, center] {
        if (style == UIModalTransitionStyle::CrossDissolve) v->setAlpha(1);
        else v->setCenter(center);
      },
      finish);
}

void UIViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
  auto self = std::static_pointer_cast<UIViewController>(shared_from_this());
  // Picks self when self has a presentation, otherwise whoever presented self. A controller that
  // is both presented and presenting dismisses its own presentation.
  std::shared_ptr<UIViewController> presenter = presented_ ? self : presentingViewController();
  if (!presenter || !presenter->presented_) return;
  auto controller = presenter->presented_;
  if (controller->beingDismissed_) return;
  if (controller->beingPresented_) {
    // Dismissed halfway in, the covered screen would stay out of the window: it goes once it is in.
    std::weak_ptr<UIViewController> weak = controller;
    // Queued until the presentation finishes. A later request made meanwhile replaces this one.
    controller->dismissWhenPresented_ = [weak, animated, completion = std::move(completion)] {
      if (auto c = weak.lock()) c->dismissViewControllerAnimated(animated, completion);
    };
    return;
  }
  controller->beingDismissed_ = true;
  auto v = controller->view();
  auto window = v->window();
  // The screen the presentation covered comes back, also when the presenter has left it since.
  auto covered = controller->covered_.lock();
  // If the covered root is gone, the presenter's current root is brought back instead.
  if (!covered) covered = presenter->rootAncestor();
  // The covered screen is restored only when its view is out of every window.
  bool restore = window && covered->isViewLoaded() && !covered->view_->window();
  {
    ManualAppearance manual;
    // Order: the presented tree begins disappearing, the covered tree begins appearing, and its
    // view goes in below the dismissed one, sized to the window.
    controller->appearanceTree(true, false, animated);
    if (restore) {
      covered->appearanceTree(true, true, animated);
      covered->view_->setFrame(window->bounds());
      window->insertSubviewBelow(covered->view_, v);
    }
  }
  // Weakly held, as when presenting: the dismissed view's animation holds this block.
  std::weak_ptr<UIViewController> weakPresenter = presenter, weakController = controller, weakCovered = covered;
  // Every controller may already be gone, so each step checks its lock. presented_ is cleared only
  // if it still points to this controller.
  auto finish = [weakPresenter, weakController, weakCovered, restore, completion](bool) {
    auto presenter = weakPresenter.lock();
    auto controller = weakController.lock();
    auto covered = weakCovered.lock();
    if (controller) {
      ManualAppearance manual;
      controller->view()->removeFromSuperview();
      controller->appearanceTree(false, false, false);
      if (restore && covered) covered->appearanceTree(false, true, false);
    }
    if (presenter && presenter->presented_ == controller) presenter->presented_.reset();
    std::shared_ptr<UIWindow> keeper;
    if (controller) {
      controller->presenting_.reset();
      controller->covered_.reset();
      // exchange empties keptIn_, so the window releases the presenter once.
      keeper = std::exchange(controller->keptIn_, {}).lock();
      controller->beingDismissed_ = false;
    }
    if (completion) completion();
    // Last: the window may hold the presenter (and so the dismissed screen) alone.
    if (keeper && presenter) keeper->releasePresenter(presenter.get());
  };
  if (!animated || !window) {
    finish(true);
    return;
  }
  auto style = controller->transitionStyle_;
  // The dismissed view slides down one window height, or fades out, easing in.
  CGFloat height = window->bounds().size.height;
  UIView::animateWithDuration(
      kModalDuration, 0, UIViewAnimationOptionCurveEaseIn,
      [v, style, height] {
        if (style == UIModalTransitionStyle::CrossDissolve) v->setAlpha(0);
        else v->setCenter(CGPointMake(v->center().x, v->center().y + height));
      },
      finish);
}

}  // namespace platform
