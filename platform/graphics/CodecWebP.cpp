// WebP through libwebp (incremental decoder for stills, the animation decoder for animations).
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "platform/graphics/ImageCodecs.h"

namespace platform::codec {

// Any status other than OK from WebPGetFeatures, or a non-positive side, leaves the header
// unknown, whether the data is too short or bad.
Header webpHeader(const Bytes& data) {
  Header h;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return h;
  if (features.width <= 0 || features.height <= 0) return h;
  h.known = true;
  h.width = static_cast<std::size_t>(features.width);
  h.height = static_cast<std::size_t>(features.height);
  h.hasAlpha = features.has_alpha != 0;
  h.animated = features.has_animation != 0;
  return h;
}

// The whole buffer goes to the incremental decoder in one update: OK means the picture is
// complete, SUSPENDED means it needs more data. Animated files are refused here.
std::shared_ptr<CGImage> decodeWebP(const Bytes& data, bool final) {
  Header h = webpHeader(data);
  if (!h.known || h.animated || !bitmapSizeAcceptable(h.width, h.height)) return nullptr;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return nullptr;
  config.output.colorspace = MODE_RGBA;
  // With no data yet, the decoder only takes its output settings from config. It decodes into
  // config.output, which is released at the end.
  WebPIDecoder* idec = WebPIDecode(nullptr, 0, &config);
  if (idec == nullptr) return nullptr;
  VP8StatusCode status = WebPIUpdate(idec, data.data(), data.size());
  std::shared_ptr<CGImage> image;
  if (status == VP8_STATUS_OK) {
    image = CGImage::createFromRGBA(static_cast<std::size_t>(config.output.width),
                                    static_cast<std::size_t>(config.output.height), h.hasAlpha,
                                    config.output.u.RGBA.rgba, static_cast<std::size_t>(config.output.u.RGBA.stride));
  } else if (status == VP8_STATUS_SUSPENDED && !final) {
    int lastY = 0, w = 0, ht = 0, stride = 0;
    const std::uint8_t* rgba = WebPIDecGetRGB(idec, &lastY, &w, &ht, &stride);
    // lastY counts the rows decoded so far, so a partial picture needs at least one of them.
    if (rgba != nullptr && lastY > 0 && w > 0 && ht > 0) {
      // Rows below the decoded part stay transparent.
      std::vector<std::uint8_t> partial(std::size_t(w) * std::size_t(ht) * 4, 0);
      for (int y = 0; y < lastY && y < ht; ++y)
        std::memcpy(&partial[std::size_t(y) * std::size_t(w) * 4], rgba + std::size_t(y) * std::size_t(stride),
                    std::size_t(w) * 4);
      // Marked as having alpha whatever the header says, since the cleared rows are transparent.
      // The copy packs rows at w * 4 bytes.
      image = CGImage::createFromRGBA(std::size_t(w), std::size_t(ht), true, partial.data(), std::size_t(w) * 4);
    }
  }
  WebPIDelete(idec);
  WebPFreeDecBuffer(&config.output);
  return image;
}

// Without a readable header, data is invalid only once it is final; before that, an empty result
// means waiting for more.
Animation decodeAnimatedWebP(const Bytes& data, bool final) {
  Animation out;
  out.header = webpHeader(data);
  if (!out.header.known) {
    out.invalid = final;
    return out;
  }
  // The animation decoder needs the whole file.
  if (!final) return out;
  if (!bitmapSizeAcceptable(out.header.width, out.header.height)) {
    out.invalid = true;
    return out;
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) {
    out.invalid = true;
    return out;
  }
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData wd{data.data(), data.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &options);
  if (dec == nullptr) {
    out.invalid = true;
    return out;
  }
  WebPAnimInfo info;
  if (WebPAnimDecoderGetInfo(dec, &info) && bitmapSizeAcceptable(info.canvas_width, info.canvas_height)) {
    std::size_t w = info.canvas_width, h = info.canvas_height;
    // The pixel budget covers all frames together, each costing a whole canvas. When the next
    // frame would overrun it, decoding stops with complete false but keeps the frames already
    // made.
    std::size_t budget = kMaxBitmapPixels;
    int previous = 0;
    out.complete = true;
    while (WebPAnimDecoderHasMoreFrames(dec)) {
      std::uint8_t* buf = nullptr;
      int timestamp = 0;
      if (budget < w * h || !WebPAnimDecoderGetNext(dec, &buf, &timestamp)) {
        out.complete = false;
        break;
      }
      budget -= w * h;
      // Timestamps are frame end times in milliseconds, so the difference from the previous one is
      // the duration: 100 then 250 give 0.1 s and 0.15 s.
      out.frames.push_back(
          {CGImage::createFromRGBA(w, h, out.header.hasAlpha, buf, w * 4), (timestamp - previous) / 1000.0});
      previous = timestamp;
    }
  }
  WebPAnimDecoderDelete(dec);
  // An animation that yields no frame at all is invalid even with a good header.
  if (out.frames.empty()) out.invalid = true;
  return out;
}

}  // namespace platform::codec
