#pragma once

#include <memory>

#include "platform/graphics/CGContext.h"
#include "platform/graphics/Geometry.h"

namespace platform {

class UIImage;

// The current-context stack of the calling thread. Image contexts draw in points with the
// origin at the top-left (y down), like every view drawing.

// Opens a bitmap context of size (points) x scale pixels and makes it current. scale 0 means
// the main screen's scale. An opaque context starts black; otherwise transparent. A size
// that gives no pixels opens no bitmap (the current context is then null until the matching
// end).
void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale);
// Not opaque, scale 1.
void UIGraphicsBeginImageContext(CGSize size);
// A snapshot of the current image context as an image of its scale; nullptr when the current
// context is no image context.
std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext();
// Closes the current image context (pops it); ignored when the top is no image context.
void UIGraphicsEndImageContext();

// The context on top of the calling thread's stack, or nullptr.
std::shared_ptr<CGContext> UIGraphicsGetCurrentContext();
void UIGraphicsPushContext(std::shared_ptr<CGContext> context);
// Pops a context pushed with UIGraphicsPushContext.
void UIGraphicsPopContext();

}  // namespace platform
