/*
 * Builds animated images from GIF data. Each frame is decoded from one image source and wrapped at
 * the main screen's scale, and the frame delays are summed into the animation's duration. Loading
 * by name prefers the @2x file on high-scale screens. Scaling an animated image redraws every
 * frame into one shared context.
 */
#include "network/images/UIImage+GIF.h"

#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIGraphics.h"

using namespace platform;

std::shared_ptr<UIImage> img_animatedGIFWithData(const Data& data) {
  if (data.empty()) return nullptr;
  auto source = ImageSource::createWithData(data);
  // Zero frames means the source found no image in the data.
  const std::size_t count = source->count();
  if (count == 0) return nullptr;
  // A single frame is a still: the frame already decoded, not a second decode of the data.
  if (count == 1) return UIImage::imageWithCGImage(source->createImageAtIndex(0), 1.0, UIImageOrientation::Up);

  std::vector<std::shared_ptr<UIImage>> frames;
  frames.reserve(count);
  double duration = 0;
  const CGFloat scale = UIScreen::mainScreen().scale();
  for (std::size_t i = 0; i < count; ++i) {
    auto bitmap = source->createImageAtIndex(i);
    // Delays come from the source's per-frame properties, not from the decoded bitmap.
    duration += img_frameDurationAtIndex(i, *source);
    if (!bitmap) continue;
    frames.push_back(UIImage::imageWithCGImage(std::move(bitmap), scale, UIImageOrientation::Up));
  }
  return UIImage::animatedImageWithImages(std::move(frames), duration);
}

float img_frameDurationAtIndex(std::size_t index, const ImageSource& source) {
  // Default used when the frame has no GIF properties or carries neither delay.
  float duration = 0.1f;
  auto properties = source.propertiesAtIndex(index);
  if (properties && properties->gif) {
    // The unclamped delay is preferred when both exist. Example: a stored 0.01 ends up as 0.1
    // through the floor below, while 0.02 is kept.
    if (properties->gif->unclampedDelayTime) duration = static_cast<float>(*properties->gif->unclampedDelayTime);
    else if (properties->gif->delayTime) duration = static_cast<float>(*properties->gif->delayTime);
  }
  // Files made for browsers often say 0 or 0.01 and mean "as fast as sensible".
  if (duration < 0.011f) duration = 0.1f;
  return duration;
}

std::shared_ptr<UIImage> img_animatedGIFNamed(const std::string& name) {
  if (UIScreen::mainScreen().scale() > 1.0) {
    // The @2x file is tried only on screens of scale above 1; when it is missing or unreadable,
    // the plain name is tried next.
    if (auto path = Bundle::mainBundle().pathForResource(name + "@2x", "gif")) {
      if (auto data = FileManager::defaultManager().contentsAtPath(*path)) return img_animatedGIFWithData(*data);
    }
  }
  if (auto path = Bundle::mainBundle().pathForResource(name, "gif")) {
    if (auto data = FileManager::defaultManager().contentsAtPath(*path)) return img_animatedGIFWithData(*data);
  }
  // When neither GIF file could be read, the platform's named-image lookup is used, and its result
  // need not be animated.
  return UIImage::imageNamed(name);
}

std::shared_ptr<UIImage> img_animatedImageByScalingAndCroppingToSize(const std::shared_ptr<UIImage>& image,
                                                                     CGSize size) {
  if (!image) return nullptr;
  const CGSize imageSize = image->size();
  if (CGSizeEqualToSize(imageSize, size) || CGSizeEqualToSize(size, CGSizeZero)) return image;

  // Cover scaling takes the larger factor. Example: a 100x50 image fitted to 60x60 gives factors
  // 0.6 and 1.2, so scale 1.2 and a 120x60 drawing; the height factor is larger, so origin.x = (60
  // - 120) * 0.5 = -30, cropping 30 from each side.
  const CGFloat widthFactor = size.width / imageSize.width;
  const CGFloat heightFactor = size.height / imageSize.height;
  const CGFloat scale = widthFactor > heightFactor ? widthFactor : heightFactor;
  const CGSize scaled = CGSizeMake(imageSize.width * scale, imageSize.height * scale);
  CGPoint origin = CGPointZero;
  if (widthFactor > heightFactor) origin.y = (size.height - scaled.height) * 0.5;
  else if (heightFactor > widthFactor) origin.x = (size.width - scaled.width) * 0.5;

  std::vector<std::shared_ptr<UIImage>> snapshots;
  // One context serves all frames, and each snapshot is taken right after its frame is drawn, so
  // every entry has the target size.
  UIGraphicsBeginImageContextWithOptions(size, false, 0.0);
  for (const auto& frame : image->images()) {
    frame->drawInRect(CGRect{origin, scaled});
    snapshots.push_back(UIGraphicsGetImageFromCurrentImageContext());
  }
  UIGraphicsEndImageContext();
  // Keeps the source's total duration, so the playback length is unchanged.
  return UIImage::animatedImageWithImages(std::move(snapshots), image->duration());
}
