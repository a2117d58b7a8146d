#pragma once

// Animated images from GIF data, GIFs from the bundle by name, and scaling an animated image.

#include <cstddef>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/ImageSource.h"
#include "platform/graphics/UIImage.h"

// Several frames: an animated image of every frame (each at the main screen's scale) whose
// duration is the sum of the frame delays. One frame (or none): the platform's still image.
// nullptr for empty data.
std::shared_ptr<platform::UIImage> img_animatedGIFWithData(const platform::Data& data);

// Delay of one frame in seconds: the unclamped delay, else the delay, else 0.1; anything below
// 0.011 counts as 0.1.
float img_frameDurationAtIndex(std::size_t index, const platform::ImageSource& source);

// "<name>@2x.gif" on a screen of scale above 1, then "<name>.gif", from the main bundle; falls
// back to the platform's named image.
std::shared_ptr<platform::UIImage> img_animatedGIFNamed(const std::string& name);

// The animated image scaled to cover `size` and centred, the overflow cropped; each frame is
// drawn over what the earlier frames left. The image itself when it already has that size or
// the size is zero.
std::shared_ptr<platform::UIImage> img_animatedImageByScalingAndCroppingToSize(
    const std::shared_ptr<platform::UIImage>& image, platform::CGSize size);
