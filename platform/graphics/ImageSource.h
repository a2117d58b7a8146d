#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/CGImage.h"

namespace platform {

// Type identifiers an image source reports.
inline constexpr char kUTTypePNG[] = "public.png";
inline constexpr char kUTTypeJPEG[] = "public.jpeg";
inline constexpr char kUTTypeGIF[] = "com.compuserve.gif";
inline constexpr char kUTTypeWebP[] = "org.webmproject.webp";

enum class CGImageSourceStatus {
  Complete = 0,
  Incomplete = -1,
  ReadingHeader = -2,
  UnknownType = -3,
  InvalidData = -4,
  UnexpectedEOF = -5,
};

// Delays of one frame of an animated file, in seconds. `unclampedDelayTime` is what the file
// states; `delayTime` is the same except that delays below 0.011 s read as 0.1 s.
struct ImageFrameDelay {
  std::optional<double> delayTime;
  std::optional<double> unclampedDelayTime;
};

// Properties of one image of a source.
struct ImageProperties {
  std::size_t pixelWidth = 0;
  std::size_t pixelHeight = 0;
  bool hasAlpha = false;
  // The file's orientation value (1 = up ... 8), present only when the file stores one.
  std::optional<int> orientation;
  // Present for every frame of a GIF; its delays only when the frame has a control block.
  std::optional<ImageFrameDelay> gif;
  // Present for the frames of an animated WebP.
  std::optional<ImageFrameDelay> webp;
};

// Reads images out of encoded data: PNG, JPEG, GIF (every frame) and WebP (every frame of an
// animation). An incremental source is given the data as it arrives; until it is final,
// images come out decoded as far as the data goes (rows not yet arrived are transparent; a
// progressive JPEG shows every scan so far), and become the complete image once the data is.
// Thread-safe.
class ImageSource {
 public:
  // Never nullptr; data that is no image gives a source with no images.
  static std::shared_ptr<ImageSource> createWithData(Data data);
  static std::shared_ptr<ImageSource> createIncremental();

  // The whole data received so far (not just the new part); `final` when no more will come.
  void updateData(Data data, bool final);

  CGImageSourceStatus status() const;
  // One of the kUTType identifiers, or empty while the format is unknown.
  std::string type() const;
  // Number of images (frames); 0 while the header has not arrived or the data is no image.
  std::size_t count() const;
  std::optional<ImageProperties> propertiesAtIndex(std::size_t index) const;
  // The image at index (a full-canvas frame for animations), or nullptr.
  std::shared_ptr<CGImage> createImageAtIndex(std::size_t index) const;

  // How long a frame shows, in seconds: the unclamped delay when present, else the delay,
  // else 0.1; any delay below 0.011 s counts as 0.1 s (browsers do the same). Stills and
  // indexes out of range give 0.1.
  double frameDurationAtIndex(std::size_t index) const;

  explicit ImageSource(Data data, bool final);

 private:
  struct Analysis;
  Analysis& analysisLocked() const;
  std::shared_ptr<CGImage> stillLocked(Analysis& a) const;

  mutable std::mutex mutex_;
  Data data_;
  bool final_;
  mutable std::shared_ptr<Analysis> analysis_;
};

}  // namespace platform
