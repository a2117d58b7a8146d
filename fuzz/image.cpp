// The image decoders (PNG, JPEG, GIF, WebP, chosen by the data's signature) through the image
// source: every frame, its properties and its duration.
#include <cstdint>

#include "platform/graphics/ImageSource.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = ImageSource::createWithData(Data(data, data + size));
  (void)source->status();
  (void)source->type();
  for (std::size_t i = 0; i < source->count(); ++i) {
    (void)source->propertiesAtIndex(i);
    (void)source->frameDurationAtIndex(i);
    if (auto image = source->createImageAtIndex(i)) (void)image->pixelAt(0, 0);
  }
  return 0;
}
