#pragma once

// Presenting, dismissing, pushing and popping controllers with a page turn of
// LFTransition::defaultDuration().

#include <functional>
#include <memory>

#include "ui/flip/LFTransition.h"

namespace platform {
class UIViewController;
class UINavigationController;
}  // namespace platform

void presentViewControllerWithFlipStyle(const std::shared_ptr<platform::UIViewController>& self,
                                        const std::shared_ptr<platform::UIViewController>& controller,
                                        LFFlipStyle style, LFTransition::Completion completion);
void dismissViewControllerWithFlipStyle(const std::shared_ptr<platform::UIViewController>& self, LFFlipStyle style,
                                        LFTransition::Completion completion);
void pushViewControllerWithFlipStyle(const std::shared_ptr<platform::UINavigationController>& self,
                                     const std::shared_ptr<platform::UIViewController>& controller, LFFlipStyle style);
// Needs at least two controllers on the stack (nullptr otherwise); answers the controller that
// becomes visible.
std::shared_ptr<platform::UIViewController> popViewControllerWithFlipStyle(
    const std::shared_ptr<platform::UINavigationController>& self, LFFlipStyle style);
