/*
 * Runs present, dismiss, push and pop as flip transitions. Present and dismiss hand everything to
 * LFFlipTransition with the default 0.3-second duration. Push and pop flip from the navigation
 * controller's visible controller to the target, and only change the stack, without animation, in
 * the completion.
 */
#include "ui/flip/UIViewController+LFFlipTransition.h"

#include "platform/uikit/UINavigationController.h"
#include "platform/uikit/UIViewController.h"
#include "ui/flip/LFFlipTransition.h"

using namespace platform;

void presentViewControllerWithFlipStyle(const std::shared_ptr<UIViewController>& self,
                                        const std::shared_ptr<UIViewController>& controller, LFFlipStyle style,
                                        LFTransition::Completion completion) {
  LFFlipTransition::presentViewController(controller, self, LFTransition::defaultDuration(), style,
                                          std::move(completion));
}

void dismissViewControllerWithFlipStyle(const std::shared_ptr<UIViewController>& self, LFFlipStyle style,
                                        LFTransition::Completion completion) {
  LFFlipTransition::dismissViewControllerFromPresentingController(self, LFTransition::defaultDuration(), style,
                                                                  std::move(completion));
}

void pushViewControllerWithFlipStyle(const std::shared_ptr<UINavigationController>& self,
                                     const std::shared_ptr<UIViewController>& controller, LFFlipStyle style) {
  // With a null navigation controller or target nothing happens and no transition starts.
  if (!self || !controller) return;
  // Held weakly so a pending flip does not keep the navigation controller alive; if it is gone
  // when the flip ends, the push is skipped.
  std::weak_ptr<UINavigationController> nav = self;
  LFFlipTransition::transitionFromViewController(self->visibleViewController(), controller,
                                                 LFTransition::defaultDuration(), style, [nav, controller](bool) {
                                                   // Not animated, since the flip has already shown the
                                                   // new controller.
                                                   if (auto n = nav.lock()) n->pushViewController(controller, false);
                                                 });
}

std::shared_ptr<UIViewController> popViewControllerWithFlipStyle(const std::shared_ptr<UINavigationController>& self,
                                                                 LFFlipStyle style) {
  // A pop needs a controller below the top one; with fewer than two, null is returned.
  if (!self || self->viewControllers().size() < 2) return nullptr;
  // The second-to-last controller is the one that will show: for [A, B, C] it is B, and C is
  // popped.
  auto to = self->viewControllers()[self->viewControllers().size() - 2];
  std::weak_ptr<UINavigationController> nav = self;
  LFFlipTransition::transitionFromViewController(self->visibleViewController(), to, LFTransition::defaultDuration(),
                                                 style, [nav](bool) {
                                                   if (auto n = nav.lock()) n->popViewControllerAnimated(false);
                                                 });
  // Returned at once, before the pop, which happens only when the flip completes.
  return to;
}
