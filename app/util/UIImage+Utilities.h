#pragma once

// Stateless image operations: scaling, cutting, turning, rounding, greying and stretchable
// images, and PNG files in the temporary folder. Each returns a new image and leaves its input
// unchanged. Drawing happens on the caller's thread.
//
// Two kinds of result: "drawn" operations draw into an image context (at the device's scale or
// at scale 1, as noted); "cut" operations take whole pixels out of the bitmap and give an image
// of scale 1.

#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIColor.h"

// --- UIImage(Utilities)

// Drawn into (0, 0, size) at the device's scale.
std::shared_ptr<platform::UIImage> scaleToSize(const platform::UIImage& image, platform::CGSize size);
// The pixels of `rect` (in the bitmap's pixels); nullptr for a null image or a rectangle
// outside the bitmap.
std::shared_ptr<platform::UIImage> cropImageWithRect(const std::shared_ptr<platform::UIImage>& image,
                                                     platform::CGRect rect);
// Scaled (device scale) so that it fills `size`, then the centred `size` cut out of it;
// nullptr for a null image.
std::shared_ptr<platform::UIImage> cropImageWithSize(const std::shared_ptr<platform::UIImage>& image,
                                                     platform::CGSize size);
// scaleToSize with both sides times the ratio; nullptr for a null image.
std::shared_ptr<platform::UIImage> resizedImage(const std::shared_ptr<platform::UIImage>& image, double ratio);
// Writes the image as PNG into the temporary folder (or its subfolder `folder`, made when
// missing) under the last path component of `file`, replacing a file of that name. Names that
// would leave the folder ("..", empty) are refused. False (logged) when nothing was written.
bool saveFile(const std::string& file, const std::optional<std::string>& folder, const platform::UIImage& image);
// The image stored by saveFile under `name`, or nullptr.
std::shared_ptr<platform::UIImage> checkImageDownloadedWithImageName(const std::optional<std::string>& name,
                                                                     const std::optional<std::string>& folder);

// --- UIImage(UIImageExtension)

// The pixels of `rect` (cut).
std::shared_ptr<platform::UIImage> imageAtRect(const platform::UIImage& image, platform::CGRect rect);
// Fill: scaled by the larger factor, centred, the overflow cut away; scale 1.
std::shared_ptr<platform::UIImage> imageByScalingProportionallyToMinimumSize(const platform::UIImage& image,
                                                                             platform::CGSize size);
// Fit: scaled by the smaller factor, centred, the margins transparent; scale 1.
std::shared_ptr<platform::UIImage> imageByScalingProportionallyToSize(const platform::UIImage& image,
                                                                      platform::CGSize size);
// The same as imageByScalingProportionallyToMinimumSize.
std::shared_ptr<platform::UIImage> imageByScalingAndCroppingForSize(const platform::UIImage& image,
                                                                    platform::CGSize size);
// Drawn into (0, 0, size) at scale 1, aspect not kept.
std::shared_ptr<platform::UIImage> imageByScalingToSize(const platform::UIImage& image, platform::CGSize size);
// Drawn into (0, 0, size) at the device's scale.
std::shared_ptr<platform::UIImage> scaledToSize(const platform::UIImage& image, platform::CGSize size);
std::shared_ptr<platform::UIImage> imageRotatedByRadians(const platform::UIImage& image, double radians);
// Turned by the angle (positive: clockwise on screen) on a canvas that holds it whole; scale 1.
std::shared_ptr<platform::UIImage> imageRotatedByDegrees(const platform::UIImage& image, double degrees);
// The largest centred square (cut).
std::shared_ptr<platform::UIImage> squareImage(const platform::UIImage& image);
// Rounded corners of the radius and a border of the colour and width; scale 1.
std::shared_ptr<platform::UIImage> round(const std::shared_ptr<platform::UIImage>& image, float radius,
                                         const std::shared_ptr<platform::UIColor>& borderColor, double borderWidth);
// Drawn into (0, 0, size) at scale 1.
std::shared_ptr<platform::UIImage> imageWithImage(const platform::UIImage& image, platform::CGSize size);
// A grey copy (luminance in every channel, no alpha) of the image's size in whole points,
// scale 1; nullptr when the size gives no pixels.
std::shared_ptr<platform::UIImage> convertImageToGrayScale(const platform::UIImage& image);
// Stretchable about its centre: caps of (h - 1) / 2 and (w - 1) / 2.
std::shared_ptr<platform::UIImage> resizableImage(const platform::UIImage& image);

// --- UIImage(TKUtilities)

// Fill to the size (points) times the screen's scale in pixels, centred; scale 1.
std::shared_ptr<platform::UIImage> thumbnailImage(const platform::UIImage& image, platform::CGSize size);

// Where a proportional scaling draws an image of `source` size on a canvas of `target` size
// (fill: the larger factor, else the smaller).
platform::CGRect proportionalDrawRect(platform::CGSize source, platform::CGSize target, bool fill);
