#pragma once

// The one decoder of the image loader: GIF data goes to the animated-GIF decoder, every other
// format to the platform decoder with the orientation the file stores.

#include <cstdint>
#include <memory>

#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"

// nullptr for empty data and data no decoder accepts.
std::shared_ptr<platform::UIImage> img_imageWithData(const platform::Data& data);
// The same, taking the bytes over instead of copying them.
std::shared_ptr<platform::UIImage> img_imageWithData(platform::Data&& data);

// Orientation stored with the first image of the data; up when there is none.
platform::UIImageOrientation img_imageOrientationFromImageData(const platform::Data& data);

// Image-file orientation value (1...8) to the platform's orientation; up for any other value.
platform::UIImageOrientation img_exifOrientationToiOSOrientation(std::int32_t exifOrientation);
