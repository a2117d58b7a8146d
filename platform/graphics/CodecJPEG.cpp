// JPEG through libjpeg(-turbo). Data that stops early reads as an end-of-image marker: a
// sequential file then shows the rows that arrived, a progressive one every scan so far.
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "platform/graphics/ImageCodecs.h"

namespace platform::codec {

namespace {

std::uint16_t read16(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? std::uint16_t((p[0] << 8) | p[1]) : std::uint16_t((p[1] << 8) | p[0]);
}

std::uint32_t read32(const std::uint8_t* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
                   : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}

// The orientation tag (0x0112) of IFD0 in an APP1 "Exif" payload.
std::optional<int> exifOrientation(const std::uint8_t* p, std::size_t n) {
  if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return std::nullopt;
  const std::uint8_t* tiff = p + 6;
  std::size_t size = n - 6;
  bool big;
  if (std::memcmp(tiff, "MM", 2) == 0) big = true;
  else if (std::memcmp(tiff, "II", 2) == 0) big = false;
  else return std::nullopt;
  if (read16(tiff + 2, big) != 42) return std::nullopt;
  std::uint32_t ifd = read32(tiff + 4, big);
  if (ifd > size || size - ifd < 2) return std::nullopt;
  std::uint16_t count = read16(tiff + ifd, big);
  for (std::uint16_t i = 0; i < count; ++i) {
    std::size_t entry = std::size_t(ifd) + 2 + std::size_t(i) * 12;
    if (entry + 12 > size) break;
    if (read16(tiff + entry, big) != 0x0112) continue;
    std::uint16_t type = read16(tiff + entry + 2, big);
    if (type == 3) return read16(tiff + entry + 8, big);       // SHORT
    if (type == 4) return int(read32(tiff + entry + 8, big));  // LONG, seen in the wild
    return std::nullopt;
  }
  return std::nullopt;
}

struct Source {
  jpeg_source_mgr pub;
  const Bytes* data = nullptr;
  bool eof = false;
  int eofPhase = -1;  // phase in which the data ran out
  JDIMENSION eofRow = 0;
  int* phase = nullptr;
};

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jmp;
};

const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  if (!src->eof) {
    src->eof = true;
    src->eofPhase = *src->phase;
    src->eofRow = cinfo->output_scanline;
  }
  src->pub.next_input_byte = kFakeEOI;
  src->pub.bytes_in_buffer = 2;
  return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<Source*>(cinfo->src);
  if (count <= 0) return;
  if (static_cast<std::size_t>(count) > src->pub.bytes_in_buffer) {
    src->pub.bytes_in_buffer = 0;
    fillInput(cinfo);
    return;
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void errorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jmp, 1); }
void emitMessage(j_common_ptr, int) {}
void outputMessage(j_common_ptr) {}

enum Phase { kHeader = 0, kStart = 1, kOutput = 2, kFinish = 3 };

// Real encoders write at most a few dozen progressive scans; every scan is a pass over the
// whole coefficient buffer, so a file of thousands of tiny scans would cost minutes.
constexpr int kMaxScans = 100;
constexpr long kMaxLibraryMemory = 64L * 1024 * 1024;

void checkScanCount(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxScans) {
    std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jmp, 1);
  }
}

// The start-of-scan markers in the data, counted without decoding: in entropy-coded data a 0xFF
// byte is followed by 0x00 (a stuffed byte), a restart marker or a fill byte, never by 0xDA.
// Stops counting past `limit`.
int scanCount(const Bytes& data, int limit) {
  int scans = 0;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  for (std::size_t i = 2; i + 1 < n && scans <= limit; ++i) {
    if (p[i] != 0xFF) continue;
    const std::uint8_t marker = p[i + 1];
    if (marker == 0xDA) {
      ++scans;
      if (i + 3 >= n) break;
      i += 1 + ((std::size_t(p[i + 2]) << 8) | p[i + 3]);  // past the scan header
    } else if (marker != 0x00 && marker != 0xFF && !(marker >= 0xD0 && marker <= 0xD7) && marker != 0xD8 &&
               marker != 0xD9 && marker != 0x01) {
      if (i + 3 >= n) break;
      i += 1 + ((std::size_t(p[i + 2]) << 8) | p[i + 3]);  // past another segment
    }
  }
  return scans;
}

struct DecodeState {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  jpeg_progress_mgr progress{};
  Source src;
  int phase = kHeader;
  PixelBuffer pixels;             // ARGB32 words
  std::vector<std::uint8_t> row;  // CMYK samples before conversion
  std::size_t stride = 0;
  bool multiScan = false;
};

// Host-order ARGB32 in memory, with the alpha byte set to 0xFF by the library (the X forms
// leave that byte undefined).
constexpr J_COLOR_SPACE kNativeColorSpace = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? JCS_EXT_BGRA : JCS_EXT_ARGB;

void cmykRowToARGB(const std::uint8_t* s, std::uint32_t* dst, std::size_t width, bool inverted) {
  for (std::size_t x = 0; x < width; ++x, s += 4) {
    std::uint32_t c = s[0], m = s[1], yy = s[2], k = s[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      yy = 255 - yy;
      k = 255 - k;
    }
    const std::uint32_t r = (c * k + 127) / 255, g = (m * k + 127) / 255, b = (yy * k + 127) / 255;
    dst[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
}

}  // namespace

Header jpegHeader(const Bytes& data) {
  Header h;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return h;
  std::size_t pos = 2;
  while (pos + 4 <= n) {
    if (p[pos] != 0xFF) return h;
    std::uint8_t marker = p[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan: no more header
    std::size_t len = (std::size_t(p[pos + 2]) << 8) | p[pos + 3];
    if (len < 2 || pos + 2 + len > n) break;  // segment not complete yet
    const std::uint8_t* seg = p + pos + 4;
    std::size_t segLen = len - 2;
    if (marker == 0xE1 && !h.orientation) h.orientation = exifOrientation(seg, segLen);
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof && segLen >= 5) {
      h.height = (std::size_t(seg[1]) << 8) | seg[2];
      h.width = (std::size_t(seg[3]) << 8) | seg[4];
      h.known = h.width > 0 && h.height > 0;
    }
    pos += 2 + len;
  }
  return h;
}

std::shared_ptr<CGImage> decodeJPEG(const Bytes& data, bool final) {
  if (data.size() < 3 || data[0] != 0xFF || data[1] != 0xD8) return nullptr;
  auto st = std::make_unique<DecodeState>();
  jpeg_decompress_struct& cinfo = st->cinfo;
  cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = errorExit;
  st->err.pub.emit_message = emitMessage;
  st->err.pub.output_message = outputMessage;
  if (setjmp(st->err.jmp)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  // The library's own memory (a progressive picture's coefficients above all) is bounded: past
  // it the library asks for backing store, which it has none of, and the decoding fails.
  cinfo.mem->max_memory_to_use = kMaxLibraryMemory;
  st->progress.progress_monitor = checkScanCount;
  cinfo.progress = &st->progress;
  st->src.data = &data;
  st->src.phase = &st->phase;
  st->src.pub.init_source = initSource;
  st->src.pub.fill_input_buffer = fillInput;
  st->src.pub.skip_input_data = skipInput;
  st->src.pub.resync_to_restart = jpeg_resync_to_restart;
  st->src.pub.term_source = termSource;
  st->src.pub.next_input_byte = data.data();
  st->src.pub.bytes_in_buffer = data.size();
  cinfo.src = &st->src.pub;

  jpeg_read_header(&cinfo, TRUE);
  // Refused before the coefficient buffer of a large picture is made and filled scan by scan.
  if (!bitmapSizeAcceptable(cinfo.image_width, cinfo.image_height) || scanCount(data, kMaxScans) > kMaxScans) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  // Grey, YCbCr and RGB files come out of the library already in the bitmap's layout.
  cinfo.out_color_space = cmyk ? JCS_CMYK : kNativeColorSpace;
  st->multiScan = jpeg_has_multiple_scans(&cinfo);
  st->phase = kStart;
  jpeg_start_decompress(&cinfo);
  const std::size_t width = cinfo.output_width, height = cinfo.output_height;
  st->stride = static_cast<std::size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, static_cast<int>(width)));
  // Not cleared: every row is written below, or cleared when the data stopped short of it.
  st->pixels.resize(st->stride * height);
  if (cmyk) st->row.resize(width * 4);
  const bool invertedCMYK = cmyk && cinfo.saw_Adobe_marker;
  st->phase = kOutput;
  std::size_t written = 0;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t y = cinfo.output_scanline;
    if (cmyk) {
      JSAMPROW rowPtr = st->row.data();
      if (jpeg_read_scanlines(&cinfo, &rowPtr, 1) != 1) break;
      cmykRowToARGB(st->row.data(), reinterpret_cast<std::uint32_t*>(st->pixels.data() + y * st->stride), width,
                    invertedCMYK);
      written = y + 1;
      continue;
    }
    // As many rows as the library has ready, straight into the bitmap.
    JSAMPROW rows[16];
    const std::size_t want = std::min<std::size_t>(16, height - y);
    for (std::size_t i = 0; i < want; ++i) rows[i] = st->pixels.data() + (y + i) * st->stride;
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(want));
    if (got == 0) break;
    written = y + got;
  }
  st->phase = kFinish;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);

  bool truncated = st->src.eof && st->src.eofPhase <= kOutput;
  if (truncated && final) return nullptr;
  // Every scan so far covers the whole picture of a progressive file.
  if ((!truncated || st->multiScan) && written == height)
    return CGImage::create(width, height, false, std::move(st->pixels), st->stride);
  std::size_t rows = st->src.eofPhase == kOutput ? std::min<std::size_t>(st->src.eofRow, height) : 0;
  rows = std::min(rows, written);
  if (rows == 0) return nullptr;
  // Rows past the data are cleared (transparent).
  std::fill(st->pixels.begin() + static_cast<std::ptrdiff_t>(rows * st->stride), st->pixels.end(), 0);
  return CGImage::create(width, height, true, std::move(st->pixels), st->stride);
}

std::optional<Bytes> encodeJPEG(const CGImage& image, double quality, int exifOrientation) {
  struct Encode {
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> row;
  };
  auto st = std::make_unique<Encode>();
  jpeg_compress_struct& cinfo = st->cinfo;
  cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = errorExit;
  st->err.pub.emit_message = emitMessage;
  st->err.pub.output_message = outputMessage;
  if (setjmp(st->err.jmp)) {
    jpeg_destroy_compress(&cinfo);
    std::free(st->buffer);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &st->buffer, &st->size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width());
  cinfo.image_height = static_cast<JDIMENSION>(image.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  double q = std::isnan(quality) ? 0 : std::clamp(quality, 0.0, 1.0);
  jpeg_set_quality(&cinfo, std::max(1, static_cast<int>(std::lround(q * 100))), TRUE);
  bool writeOrientation = exifOrientation >= 2 && exifOrientation <= 8;
  if (writeOrientation) cinfo.write_JFIF_header = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  if (writeOrientation) {
    // "Exif\0\0", big-endian TIFF header, IFD0 with the one orientation entry.
    const std::uint8_t exif[] = {
        'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
        8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, static_cast<std::uint8_t>(exifOrientation),
        0,   0,   0,   0,    0,    0};
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, sizeof exif);
  }
  st->row.resize(image.width() * 3);
  const std::uint8_t* pixels = image.bytes();
  while (cinfo.next_scanline < cinfo.image_height) {
    // Premultiplied colour: what has alpha lands on black, as the format cannot keep it.
    const auto* src =
        reinterpret_cast<const std::uint32_t*>(pixels + std::size_t(cinfo.next_scanline) * image.bytesPerRow());
    for (std::size_t x = 0; x < image.width(); ++x) {
      st->row[x * 3] = static_cast<std::uint8_t>(src[x] >> 16);
      st->row[x * 3 + 1] = static_cast<std::uint8_t>(src[x] >> 8);
      st->row[x * 3 + 2] = static_cast<std::uint8_t>(src[x]);
    }
    JSAMPROW rowPtr = st->row.data();
    jpeg_write_scanlines(&cinfo, &rowPtr, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(st->buffer, st->buffer + st->size);
  std::free(st->buffer);
  return out;
}

}  // namespace platform::codec
