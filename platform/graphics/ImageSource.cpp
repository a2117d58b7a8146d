/*
 * Sniffs encoded bytes, parses headers and decodes images for ImageSource, caching one analysis
 * per version of the data. Each public query takes the mutex and goes through analysisLocked,
 * which builds an Analysis on the first query after construction or updateData. Animated formats
 * are decoded in full at that point. A still is decoded lazily by stillLocked the first time
 * status or createImageAtIndex needs it. updateData discards the analysis, so the next query
 * starts over from the new bytes.
 */
#include "platform/graphics/ImageSource.h"

#include <cstring>

#include "platform/graphics/ImageCodecs.h"

namespace platform {

namespace codec {

Format sniff(const Bytes& d) {
  static const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Each check needs only the leading bytes, so a partial download can be sniffed as soon as those
  // bytes arrive.
  if (d.size() >= 8 && std::memcmp(d.data(), png, 8) == 0) return Format::PNG;
  if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::JPEG;
  if (d.size() >= 6 && (std::memcmp(d.data(), "GIF87a", 6) == 0 || std::memcmp(d.data(), "GIF89a", 6) == 0))
    return Format::GIF;
  // WebP needs twelve bytes: the RIFF tag, a four-byte field, then the WEBP tag. This is why
  // status treats fewer than 12 bytes as still reading the header.
  if (d.size() >= 12 && std::memcmp(d.data(), "RIFF", 4) == 0 && std::memcmp(d.data() + 8, "WEBP", 4) == 0)
    return Format::WebP;
  return Format::Unknown;
}

}  // namespace codec

namespace {

constexpr double kShortDelay = 0.011;
constexpr double kDefaultDelay = 0.1;

ImageFrameDelay frameDelay(const std::optional<double>& stated) {
  ImageFrameDelay d;
  if (stated) {
    d.unclampedDelayTime = *stated;
    // A stated 0.01 s becomes 0.1 s, while 0.02 s stays 0.02 s. When the file states no delay,
    // both fields stay empty.
    d.delayTime = *stated < kShortDelay ? kDefaultDelay : *stated;
  }
  return d;
}

}  // namespace

// Holds the cached results for one version of data_. analysisLocked and stillLocked fill its
// fields in place while the lock is held.
struct ImageSource::Analysis {
  codec::Format format = codec::Format::Unknown;
  codec::Header header;
  bool animated = false;  // GIF, or WebP with the animation flag
  codec::Animation animation;
  // Separates "not yet decoded" from a decode that returned nullptr, so a failed decode is not
  // retried until new data arrives.
  bool stillDecoded = false;
  std::shared_ptr<CGImage> still;
};

ImageSource::ImageSource(Data data, bool final) : data_(std::move(data)), final_(final) {}

std::shared_ptr<ImageSource> ImageSource::createWithData(Data data) {
  // A source made from complete data is final from the start, so a still either decodes fully or
  // fails.
  return std::make_shared<ImageSource>(std::move(data), true);
}

std::shared_ptr<ImageSource> ImageSource::createIncremental() { return std::make_shared<ImageSource>(Data{}, false); }

void ImageSource::updateData(Data data, bool final) {
  std::lock_guard lock(mutex_);
  data_ = std::move(data);
  final_ = final;
  // Dropping the analysis makes the next query sniff and decode again from scratch; nothing from
  // the previous data is reused.
  analysis_.reset();
}

// Must be called with mutex_ held. It is const but fills the mutable cache.
ImageSource::Analysis& ImageSource::analysisLocked() const {
  if (analysis_) return *analysis_;
  auto a = std::make_shared<Analysis>();
  a->format = codec::sniff(data_);
  switch (a->format) {
    case codec::Format::PNG: a->header = codec::pngHeader(data_); break;
    case codec::Format::JPEG: a->header = codec::jpegHeader(data_); break;
    case codec::Format::GIF:
      a->animated = true;
      // GIF takes its header from the animation decode, so all frames are decoded before even the
      // dimensions are known.
      a->animation = codec::decodeGIF(data_, final_);
      a->header = a->animation.header;
      break;
    case codec::Format::WebP:
      // The WebP header decides whether the file is animated. A still WebP leaves the animation
      // empty and is decoded later by stillLocked.
      a->header = codec::webpHeader(data_);
      if (a->header.animated) {
        a->animated = true;
        a->animation = codec::decodeAnimatedWebP(data_, final_);
      }
      break;
    case codec::Format::Unknown: break;
  }
  analysis_ = a;
  return *analysis_;
}

CGImageSourceStatus ImageSource::status() const {
  std::lock_guard lock(mutex_);
  Analysis& a = analysisLocked();
  if (a.format == codec::Format::Unknown)
    return (!final_ && data_.size() < 12) ? CGImageSourceStatus::ReadingHeader : CGImageSourceStatus::UnknownType;
  if (a.animated) {
    // For animations, invalid data takes precedence over every other state, even on a non-final
    // source.
    if (a.animation.invalid) return CGImageSourceStatus::InvalidData;
    if (!a.header.known) return final_ ? CGImageSourceStatus::UnexpectedEOF : CGImageSourceStatus::ReadingHeader;
    if (!final_) return CGImageSourceStatus::Incomplete;
    // A final animation is complete only if the decoder read the whole file.
    return a.animation.complete ? CGImageSourceStatus::Complete : CGImageSourceStatus::UnexpectedEOF;
  }
  if (!a.header.known) return final_ ? CGImageSourceStatus::UnexpectedEOF : CGImageSourceStatus::ReadingHeader;
  if (!final_) return CGImageSourceStatus::Incomplete;
  // For a final still, completeness means a successful decode, so this call may trigger the first
  // decode.
  return stillLocked(a) ? CGImageSourceStatus::Complete : CGImageSourceStatus::InvalidData;
}

std::string ImageSource::type() const {
  std::lock_guard lock(mutex_);
  switch (analysisLocked().format) {
    case codec::Format::PNG: return kUTTypePNG;
    case codec::Format::JPEG: return kUTTypeJPEG;
    case codec::Format::GIF: return kUTTypeGIF;
    case codec::Format::WebP: return kUTTypeWebP;
    case codec::Format::Unknown: break;
  }
  return {};
}

std::size_t ImageSource::count() const {
  std::lock_guard lock(mutex_);
  Analysis& a = analysisLocked();
  // For animations the count is the number of frames decoded so far, which can grow as data
  // arrives.
  if (a.animated) return a.animation.frames.size();
  return a.header.known ? 1 : 0;
}

std::optional<ImageProperties> ImageSource::propertiesAtIndex(std::size_t index) const {
  std::lock_guard lock(mutex_);
  Analysis& a = analysisLocked();
  ImageProperties p;
  p.pixelWidth = a.header.width;
  p.pixelHeight = a.header.height;
  p.hasAlpha = a.header.hasAlpha;
  if (a.animated) {
    if (index >= a.animation.frames.size()) return std::nullopt;
    const codec::Frame& f = a.animation.frames[index];
    // A frame's alpha comes from its decoded image, not from the header. A frame with no image
    // reports false.
    p.hasAlpha = f.image && f.image->hasAlpha();
    if (a.format == codec::Format::GIF) p.gif = frameDelay(f.delay);
    else p.webp = frameDelay(f.delay);
    return p;
  }
  // A still has one image, at index 0, and only once its header is known. Orientation is reported
  // only for stills.
  if (index != 0 || !a.header.known) return std::nullopt;
  p.orientation = a.header.orientation;
  return p;
}

std::shared_ptr<CGImage> ImageSource::createImageAtIndex(std::size_t index) const {
  std::lock_guard lock(mutex_);
  Analysis& a = analysisLocked();
  if (a.animated) return index < a.animation.frames.size() ? a.animation.frames[index].image : nullptr;
  if (index != 0 || !a.header.known) return nullptr;
  // Repeated calls return the same cached image until updateData is called.
  return stillLocked(a);
}

std::shared_ptr<CGImage> ImageSource::stillLocked(Analysis& a) const {
  if (!a.stillDecoded) {
    switch (a.format) {
      case codec::Format::PNG: a.still = codec::decodePNG(data_, final_); break;
      case codec::Format::JPEG: a.still = codec::decodeJPEG(data_, final_); break;
      case codec::Format::WebP: a.still = codec::decodeWebP(data_, final_); break;
      default: break;
    }
    a.stillDecoded = true;
  }
  return a.still;
}

double ImageSource::frameDurationAtIndex(std::size_t index) const {
  std::optional<ImageProperties> p = propertiesAtIndex(index);
  if (!p) return kDefaultDelay;
  // propertiesAtIndex sets at most one of gif and webp, so this picks whichever is present.
  const std::optional<ImageFrameDelay>& d = p->gif ? p->gif : p->webp;
  double delay = kDefaultDelay;
  if (d && d->unclampedDelayTime) delay = *d->unclampedDelayTime;
  else if (d && d->delayTime) delay = *d->delayTime;
  // The clamp is applied again, so an unclamped 0.005 s also becomes 0.1 s here. A still has no
  // delay entry and falls through to 0.1.
  return delay < kShortDelay ? kDefaultDelay : delay;
}

}  // namespace platform
