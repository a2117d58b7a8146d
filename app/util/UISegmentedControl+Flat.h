#pragma once

// The flat look of a segmented control: a thin accent border, flat white segments and an
// accent-filled selected segment.

#include <memory>

#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UISegmentedControl.h"

// A (2r + 1)-point square filled with the colour as a rounded rectangle of radius r, resizable
// with caps of r on every side; device scale.
std::shared_ptr<platform::UIImage> imageWithColor(const std::shared_ptr<platform::UIColor>& color, double cornerRadius);
// The same picture, for button backgrounds.
std::shared_ptr<platform::UIImage> buttonImageWithColor(const std::shared_ptr<platform::UIColor>& color,
                                                        double cornerRadius);
// Accent RGB (166, 39, 64), system font of 17.
void setupFlat(platform::UISegmentedControl& control);
