// The incremental image source: the data arrives in a few pieces, with the image read after
// each, and then as final.
#include <cstdint>

#include "platform/graphics/ImageSource.h"

using namespace platform;

namespace {

void readAll(const ImageSource& source) {
  (void)source.status();
  for (std::size_t i = 0; i < source.count(); ++i) {
    (void)source.propertiesAtIndex(i);
    if (auto image = source.createImageAtIndex(i)) (void)image->pixelAt(0, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = ImageSource::createIncremental();
  for (std::size_t cut : {size / 4, size / 2, size - size / 8}) {
    source->updateData(Data(data, data + cut), false);
    readAll(*source);
  }
  source->updateData(Data(data, data + size), true);
  readAll(*source);
  return 0;
}
