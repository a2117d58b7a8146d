// GIF through giflib: every frame composited onto the logical screen, with its delay.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "platform/graphics/ImageCodecs.h"

namespace platform::codec {

namespace {

struct Reader {
  const Bytes* data;
  std::size_t pos = 0;
};

int readBytes(GifFileType* gif, GifByteType* out, int count) {
  auto* r = static_cast<Reader*>(gif->UserData);
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), r->data->size() - r->pos);
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

std::shared_ptr<CGImage> snapshot(const std::vector<std::uint8_t>& canvas, std::size_t w, std::size_t h) {
  bool alpha = false;
  for (std::size_t i = 3; i < canvas.size(); i += 4) {
    if (canvas[i] != 255) {
      alpha = true;
      break;
    }
  }
  return CGImage::createFromRGBA(w, h, alpha, canvas.data(), w * 4);
}

}  // namespace

Animation decodeGIF(const Bytes& data, bool final) {
  Animation out;
  if (data.size() < 6 || (std::memcmp(data.data(), "GIF87a", 6) != 0 && std::memcmp(data.data(), "GIF89a", 6) != 0)) {
    out.invalid = data.size() >= 6 || final;
    return out;
  }
  Reader reader{&data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readBytes, &err));
  if (!gif) {
    out.invalid = final;
    return out;
  }
  std::size_t width = static_cast<std::size_t>(std::max(0, gif->SWidth));
  std::size_t height = static_cast<std::size_t>(std::max(0, gif->SHeight));
  if (width > 0 && height > 0) {
    if (!bitmapSizeAcceptable(width, height)) {
      out.invalid = true;
      return out;
    }
    out.header.known = true;
    out.header.width = width;
    out.header.height = height;
  }

  std::vector<std::uint8_t> canvas;
  std::vector<std::uint8_t> previous;
  std::vector<GifPixelType> line;
  GraphicsControlBlock gcb{};
  bool haveGCB = false;
  std::size_t pixelBudget = kMaxBitmapPixels;

  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) break;
    if (type == TERMINATE_RECORD_TYPE) {
      out.complete = true;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) break;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        haveGCB = DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK;
      }
      bool failed = false;
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;

    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) break;
    auto fw = static_cast<std::size_t>(desc.Width), fh = static_cast<std::size_t>(desc.Height);
    if (!out.header.known) {
      // A zero logical screen: the first frame decides the canvas.
      width = static_cast<std::size_t>(std::max(0, desc.Left)) + fw;
      height = static_cast<std::size_t>(std::max(0, desc.Top)) + fh;
      if (!bitmapSizeAcceptable(width, height)) {
        out.invalid = true;
        break;
      }
      out.header.known = true;
      out.header.width = width;
      out.header.height = height;
    }
    if (!bitmapSizeAcceptable(fw, fh) || pixelBudget < width * height) break;
    pixelBudget -= width * height;
    if (canvas.empty()) canvas.assign(width * height * 4, 0);

    int disposal = haveGCB ? gcb.DisposalMode : DISPOSAL_UNSPECIFIED;
    int transparent = haveGCB ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    std::optional<double> delay;
    if (haveGCB) delay = gcb.DelayTime / 100.0;
    haveGCB = false;
    if (disposal == DISPOSE_PREVIOUS) previous = canvas;

    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    line.resize(fw);
    std::size_t rowsRead = 0;
    bool frameFailed = false;
    // Interlaced frames arrive in four passes.
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes && !frameFailed; ++pass) {
      std::size_t start = desc.Interlace ? std::size_t(kStart[pass]) : 0;
      std::size_t step = desc.Interlace ? std::size_t(kStep[pass]) : 1;
      for (std::size_t row = start; row < fh; row += step) {
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR) {
          frameFailed = true;
          break;
        }
        ++rowsRead;
        long cy = long(desc.Top) + long(row);
        if (map == nullptr || cy < 0 || std::size_t(cy) >= height) continue;
        for (std::size_t x = 0; x < fw; ++x) {
          int idx = line[x];
          long cx = long(desc.Left) + long(x);
          if (idx == transparent || idx >= map->ColorCount || cx < 0 || std::size_t(cx) >= width) continue;
          const GifColorType& c = map->Colors[idx];
          std::uint8_t* px = &canvas[(std::size_t(cy) * width + std::size_t(cx)) * 4];
          px[0] = c.Red;
          px[1] = c.Green;
          px[2] = c.Blue;
          px[3] = 255;
        }
      }
    }
    if (frameFailed) {
      // A frame still arriving shows the rows it has; a file that ended inside one drops it.
      if (!final && rowsRead > 0) out.frames.push_back({snapshot(canvas, width, height), delay});
      break;
    }
    out.frames.push_back({snapshot(canvas, width, height), delay});

    if (disposal == DISPOSE_BACKGROUND) {
      for (std::size_t y = 0; y < fh; ++y) {
        long cy = long(desc.Top) + long(y);
        if (cy < 0 || std::size_t(cy) >= height) continue;
        long x0 = std::max(0L, long(desc.Left));
        long x1 = std::min(long(width), long(desc.Left) + long(fw));
        if (x1 > x0)
          std::fill(canvas.begin() + static_cast<std::ptrdiff_t>((std::size_t(cy) * width + std::size_t(x0)) * 4),
                    canvas.begin() + static_cast<std::ptrdiff_t>((std::size_t(cy) * width + std::size_t(x1)) * 4), 0);
      }
    } else if (disposal == DISPOSE_PREVIOUS && !previous.empty()) {
      canvas = previous;
    }
  }
  if (!out.frames.empty()) out.header.hasAlpha = out.frames.front().image && out.frames.front().image->hasAlpha();
  if (final && out.frames.empty()) out.invalid = true;
  return out;
}

}  // namespace platform::codec
