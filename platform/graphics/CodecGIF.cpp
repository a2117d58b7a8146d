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

// One GIF code is at most 12 bits and stands for at most 4096 pixels, so a frame cannot
// produce more pixels than this per byte of its compressed data.
constexpr std::size_t kMaxPixelsPerCodeByte = 4096 * 8 / 12 + 1;
// A canvas this small is always allowed, whatever its frames look like.
constexpr std::size_t kCanvasFloorPixels = std::size_t(1) << 20;
// All frames together (each is a full-canvas bitmap) get this many pixels per byte of file.
constexpr std::size_t kFramePixelsPerFileByte = 4096;

struct FrameExtent {
  std::size_t right = 0;   // Left + Width
  std::size_t bottom = 0;  // Top + Height
  std::size_t plausiblePixels = 0;
  bool any = false;
};

// Reads the frame descriptors and skips their compressed data (no decoding) to learn how large
// a canvas the frames present need, and how many pixels their data could at most fill.
FrameExtent scanFrames(const Bytes& data) {
  FrameExtent e;
  Reader reader{&data};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readBytes, &err));
  if (!gif) return e;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR || type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return e;
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return e;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) break;
    const GifImageDesc& desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0) break;
    const auto fw = static_cast<std::size_t>(desc.Width), fh = static_cast<std::size_t>(desc.Height);
    e.right = std::max(e.right, static_cast<std::size_t>(std::max(0, desc.Left)) + fw);
    e.bottom = std::max(e.bottom, static_cast<std::size_t>(std::max(0, desc.Top)) + fh);
    e.any = true;
    std::size_t codeBytes = 0;
    int codeSize = 0;
    GifByteType* block = nullptr;
    bool failed = DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR;
    while (!failed && block != nullptr) {
      codeBytes += block[0];
      failed = DGifGetCodeNext(gif.get(), &block) == GIF_ERROR;
    }
    e.plausiblePixels += std::min(fw * fh, kMaxPixelsPerCodeByte * (codeBytes + 1));
    if (failed) break;
  }
  return e;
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
  // The canvas covers the frames that are present, within the logical screen when the file
  // declares one: a declared screen alone never makes a large bitmap.
  const FrameExtent extent = scanFrames(data);
  if (!extent.any) {
    out.invalid = final;
    return out;
  }
  std::size_t width = extent.right, height = extent.bottom;
  if (gif->SWidth > 0 && gif->SHeight > 0) {
    width = std::min(width, static_cast<std::size_t>(gif->SWidth));
    height = std::min(height, static_cast<std::size_t>(gif->SHeight));
  }
  if (width == 0 || height == 0 || !bitmapSizeAcceptable(width, height) ||
      width * height > std::max(kCanvasFloorPixels, extent.plausiblePixels)) {
    // More canvas than the frames' data could ever fill: refused, or, while data is still
    // arriving, not shown yet.
    out.invalid = final;
    return out;
  }
  out.header.known = true;
  out.header.width = width;
  out.header.height = height;

  std::vector<std::uint8_t> canvas(width * height * 4, 0);
  std::vector<std::uint8_t> previous;  // the frame's rectangle, for "restore to previous"
  std::vector<GifPixelType> line;
  GraphicsControlBlock gcb{};
  bool haveGCB = false;
  std::size_t pixelBudget =
      std::min(kMaxBitmapPixels, std::max(4 * kCanvasFloorPixels, kFramePixelsPerFileByte * data.size()));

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
    if (pixelBudget < width * height) break;
    pixelBudget -= width * height;

    int disposal = haveGCB ? gcb.DisposalMode : DISPOSAL_UNSPECIFIED;
    int transparent = haveGCB ? gcb.TransparentColor : NO_TRANSPARENT_COLOR;
    std::optional<double> delay;
    if (haveGCB) delay = gcb.DelayTime / 100.0;
    haveGCB = false;

    // The frame's rectangle clipped to the canvas.
    const long x0 = std::clamp(long(desc.Left), 0L, long(width));
    const long x1 = std::clamp(long(desc.Left) + long(fw), 0L, long(width));
    const long y0 = std::clamp(long(desc.Top), 0L, long(height));
    const long y1 = std::clamp(long(desc.Top) + long(fh), 0L, long(height));
    const std::size_t rectRow = std::size_t(x1 - x0) * 4;
    auto rowAt = [&](long y) {
      return canvas.begin() + static_cast<std::ptrdiff_t>((std::size_t(y) * width + std::size_t(x0)) * 4);
    };
    if (disposal == DISPOSE_PREVIOUS) {
      previous.resize(rectRow * std::size_t(y1 - y0));
      for (long y = y0; y < y1; ++y)
        std::copy_n(rowAt(y), rectRow, previous.begin() + static_cast<std::ptrdiff_t>(std::size_t(y - y0) * rectRow));
    }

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
      for (long y = y0; y < y1; ++y) std::fill_n(rowAt(y), rectRow, 0);
    } else if (disposal == DISPOSE_PREVIOUS) {
      for (long y = y0; y < y1; ++y)
        std::copy_n(previous.begin() + static_cast<std::ptrdiff_t>(std::size_t(y - y0) * rectRow), rectRow, rowAt(y));
    }
  }
  if (!out.frames.empty()) out.header.hasAlpha = out.frames.front().image && out.frames.front().image->hasAlpha();
  if (final && out.frames.empty()) out.invalid = true;
  return out;
}

}  // namespace platform::codec
