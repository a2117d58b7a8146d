// The half-dark cover the login screen and the settings panel put over their content while they wait
// for the service: faded in and out with the same spring.
#pragma once

#include <memory>

#include "platform/uikit/UIView.h"

// Springs the cover's alpha from 0 to 0.5 (animation key "fadeIn").
void fadeInLoadingCover(const std::shared_ptr<platform::UIView>& cover);
// Springs it from 0.5 back to 0 (key "fadeOut"), first stopping a fade-in that still runs: it would keep
// writing its own values over the fade-out and leave the cover half dark.
void fadeOutLoadingCover(const std::shared_ptr<platform::UIView>& cover);
