#pragma once

// Redraws an image into a fresh bitmap so that drawing it later needs no decoding work.

#include <memory>

#include "platform/graphics/UIImage.h"

// The image redrawn into a bitmap context of its pixel size, with its scale and orientation.
// Animated images, and images whose context cannot be made, come back unchanged; nullptr stays
// nullptr.
std::shared_ptr<platform::UIImage> decodedImageWithImage(const std::shared_ptr<platform::UIImage>& image);
