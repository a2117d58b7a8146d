#pragma once

// One-call set-up of an image button.

#include <string>

#include "platform/uikit/UIButton.h"

// Sets the frame, the bundle images of the two names as the background of the normal and the
// highlighted state (a name without an image leaves that state without one), and the action
// for touch-up-inside under the target.
void setButtonWithFrame(platform::UIButton& button, const platform::CGRect& frame, const std::string& normalImageName,
                        const std::string& highlightImageName, const void* target, platform::UIControl::Action action);
