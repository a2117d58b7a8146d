/*
 * Decodes image data. Content sniffing sends GIF data to the animated decoder; everything else
 * goes through a single platform image source, which yields both the first bitmap and the
 * orientation stored with it.
 */
#include "network/images/UIImage+MultiFormat.h"

#include "network/images/NSData+ImageContentType.h"
#include "network/images/UIImage+GIF.h"
#include "platform/graphics/ImageSource.h"

using namespace platform;

namespace {

// Reads only the first image's properties; a missing orientation counts as up.
UIImageOrientation orientationOfSource(const ImageSource& source) {
  auto properties = source.propertiesAtIndex(0);
  if (!properties || !properties->orientation) return UIImageOrientation::Up;
  return img_exifOrientationToiOSOrientation(static_cast<std::int32_t>(*properties->orientation));
}

}  // namespace

// Copies the bytes and forwards them to the moving overload, so both overloads share one path.
std::shared_ptr<UIImage> img_imageWithData(const Data& data) { return img_imageWithData(Data(data)); }

std::shared_ptr<UIImage> img_imageWithData(Data&& data) {
  if (data.empty()) return nullptr;
  // The GIF test looks at the content itself; the data is still intact here because it is moved
  // only after this branch.
  if (img_contentTypeForImageData(data) == std::optional<std::string>("image/gif"))
    return img_animatedGIFWithData(data);

  // One source serves both the bitmap and the stored orientation.
  auto source = ImageSource::createWithData(std::move(data));
  if (source->count() == 0) return nullptr;
  auto bitmap = source->createImageAtIndex(0);
  if (!bitmap) return nullptr;
  // Scale 1.0, with the orientation taken from the file.
  return UIImage::imageWithCGImage(std::move(bitmap), 1.0, orientationOfSource(*source));
}

UIImageOrientation img_imageOrientationFromImageData(const Data& data) {
  if (data.empty()) return UIImageOrientation::Up;
  // A separate source is built just to read the properties; no image is created from it.
  return orientationOfSource(*ImageSource::createWithData(data));
}

UIImageOrientation img_exifOrientationToiOSOrientation(std::int32_t exifOrientation) {
  switch (exifOrientation) {
    case 1: return UIImageOrientation::Up;
    case 2: return UIImageOrientation::UpMirrored;
    case 3: return UIImageOrientation::Down;
    case 4: return UIImageOrientation::DownMirrored;
    case 5: return UIImageOrientation::LeftMirrored;
    case 6: return UIImageOrientation::Right;
    case 7: return UIImageOrientation::RightMirrored;
    case 8: return UIImageOrientation::Left;
    default: return UIImageOrientation::Up;
  }
}
