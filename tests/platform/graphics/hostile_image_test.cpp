// Image files built to blow up memory or time: tiny GIFs that declare huge canvases or frames,
// a JPEG with hundreds of progressive scans, a PNG header that arrives without rows. Memory is
// asserted through the peak of what the decoders hold (AllocationMeter).

#include <gtest/gtest.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/graphics/ImageSource.h"
#include "platform/graphics/UIImage.h"
#include "tests/platform/graphics/Fixtures.h"
#include "tests/support/AllocationMeter.h"

using namespace platform;
using tollivance_test::AllocationMeter;

namespace {

constexpr long long kMiB = 1024 * 1024;

// A GIF with a two-colour global palette and one frame of 1 x 1 pixel data (white), the frame
// and screen sizes and the frame's position as given.
Data gif(unsigned screenW, unsigned screenH, unsigned left, unsigned top, unsigned frameW, unsigned frameH) {
  auto le = [](unsigned v) { return std::vector<std::uint8_t>{std::uint8_t(v & 0xFF), std::uint8_t(v >> 8)}; };
  Data d{'G', 'I', 'F', '8', '9', 'a'};
  for (unsigned v : {screenW, screenH}) {
    auto b = le(v);
    d.insert(d.end(), b.begin(), b.end());
  }
  d.insert(d.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255, ','});
  for (unsigned v : {left, top, frameW, frameH}) {
    auto b = le(v);
    d.insert(d.end(), b.begin(), b.end());
  }
  d.insert(d.end(), {0, 2, 2, 0x4C, 0x01, 0, ';'});
  return d;
}

TEST(HostileGIF, HugeScreenAroundATinyFrameMakesATinyCanvas) {
  for (unsigned side : {0x2000u, 0xFFFFu}) {
    Data d = gif(side, side, 0, 0, 1, 1);
    ASSERT_EQ(d.size(), 35u);
    AllocationMeter meter;
    auto source = ImageSource::createWithData(d);
    ASSERT_EQ(source->count(), 1u) << side;
    auto image = source->createImageAtIndex(0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 1u);
    EXPECT_EQ(image->height(), 1u);
    EXPECT_EQ(image->pixelAt(0, 0), (PixelRGBA{255, 255, 255, 255}));
    EXPECT_EQ(source->propertiesAtIndex(0)->pixelWidth, 1u);
    EXPECT_LT(meter.peakBytes(), 1 * kMiB) << side;
  }
}

TEST(HostileGIF, CanvasLargerThanItsDataCouldFillIsRefused) {
  const struct {
    const char* name;
    Data file;
  } cases[] = {
      {"frame declared 8192 x 8192", gif(0x2000, 0x2000, 0, 0, 0x2000, 0x2000)},
      {"tiny frame far from the origin", gif(0x2000, 0x2000, 8000, 8000, 1, 1)},
      {"no screen, huge frame", gif(0, 0, 0, 0, 0x2000, 0x2000)},
  };
  for (const auto& c : cases) {
    AllocationMeter meter;
    auto source = ImageSource::createWithData(c.file);
    for (std::size_t i = 0; i < source->count(); ++i) EXPECT_EQ(source->createImageAtIndex(i), nullptr) << c.name;
    EXPECT_EQ(UIImage::imageWithData(c.file), nullptr) << c.name;
    EXPECT_NE(source->status(), CGImageSourceStatus::Complete) << c.name;
    EXPECT_LT(meter.peakBytes(), 16 * kMiB) << c.name;
  }
}

// A JPEG (mid grey, 16 x 16 unless given) written with the given progressive scan script.
Data progressiveJPEG(const std::vector<jpeg_scan_info>& script, unsigned width = 16, unsigned height = 16) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(std::size_t(width) * 3, 128);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Data out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The DC scan, then every AC coefficient of every component in a scan of its own.
std::vector<jpeg_scan_info> scanPerCoefficient(int lastCoefficient) {
  std::vector<jpeg_scan_info> script;
  script.push_back(jpeg_scan_info{3, {0, 1, 2, 0}, 0, 0, 0, 0});
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k <= 63; ++k) {
      const int end = k < lastCoefficient ? k : 63;
      script.push_back(jpeg_scan_info{1, {c, 0, 0, 0}, k, end, 0, 0});
      if (end == 63) break;
    }
  }
  return script;
}

TEST(HostileJPEG, HundredsOfProgressiveScansAreRefused) {
  const Data many = progressiveJPEG(scanPerCoefficient(64));  // 190 scans
  auto source = ImageSource::createWithData(many);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);
  EXPECT_EQ(source->status(), CGImageSourceStatus::InvalidData);
  EXPECT_EQ(UIImage::imageWithData(many), nullptr);

  // A large picture with as many scans is refused before its coefficients are held (the
  // library allocates them with malloc, out of the meter's sight: the limit shows in a picture
  // of few scans whose coefficients alone need 72 MiB, which is refused too).
  EXPECT_EQ(ImageSource::createWithData(progressiveJPEG(scanPerCoefficient(64), 4096, 3072))->createImageAtIndex(0),
            nullptr);
  EXPECT_EQ(ImageSource::createWithData(progressiveJPEG(scanPerCoefficient(2), 6144, 4096))->createImageAtIndex(0),
            nullptr);
  EXPECT_TRUE(ImageSource::createWithData(progressiveJPEG(scanPerCoefficient(2), 1024, 768))->createImageAtIndex(0));

  // A dozen scans per component is what real encoders write.
  const Data usual = progressiveJPEG(scanPerCoefficient(12));  // 37 scans
  auto image = ImageSource::createWithData(usual)->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 16u);
  const PixelRGBA p = image->pixelAt(8, 8);
  EXPECT_NEAR(p.r, 128, 3);
  EXPECT_NEAR(p.g, 128, 3);
  EXPECT_NEAR(p.b, 128, 3);
}

std::uint32_t crc32Of(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

TEST(HostilePNG, HeaderWithoutRowsCommitsNoBitmap) {
  // Signature and the header of a 16384 x 4096 RGBA image (256 MiB as a bitmap), nothing more yet.
  Data d{0x89, 'P', 'N', 'G',  '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
         'R',  0,   0,   0x40, 0,    0,    0,    0x10, 0, 8, 6, 0,  0,   0};
  const std::uint32_t crc = crc32Of(d.data() + 12, 17);
  for (int k = 3; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  // The first bytes of the image data chunk, so that the decoder reads past the header.
  d.insert(d.end(), {0, 0, 0x40, 0, 'I', 'D', 'A', 'T', 0x78, 0x9C});

  AllocationMeter meter;
  auto source = ImageSource::createIncremental();
  source->updateData(d, false);
  EXPECT_EQ(source->count(), 1u);
  EXPECT_EQ(source->propertiesAtIndex(0)->pixelWidth, 16384u);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);
  EXPECT_EQ(source->status(), CGImageSourceStatus::Incomplete);
  EXPECT_LT(meter.peakBytes(), 1 * kMiB);
}

TEST(HostilePNG, AFewRowsOfAHugePictureCommitOnlyThoseRows) {
  // The header of a 16384 x 4096 RGBA image (256 MiB as a bitmap), then image data that
  // inflates to its first four rows (flushed, not finished), nothing more yet.
  Data d{0x89, 'P', 'N', 'G',  '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D',
         'R',  0,   0,   0x40, 0,    0,    0,    0x10, 0, 8, 6, 0,  0,   0};
  std::uint32_t crc = crc32Of(d.data() + 12, 17);
  for (int k = 3; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  std::vector<std::uint8_t> rows(4 * (1 + 16384 * 4), 0);
  std::vector<std::uint8_t> packed(compressBound(static_cast<uLong>(rows.size())) + 64);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  z.next_in = rows.data();
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = packed.data();
  z.avail_out = static_cast<uInt>(packed.size());
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  packed.erase(packed.begin() + static_cast<std::ptrdiff_t>(z.total_out), packed.end());
  deflateEnd(&z);
  const std::uint32_t length = static_cast<std::uint32_t>(packed.size());
  for (int k = 3; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(length >> (8 * k)));
  const std::size_t chunk = d.size();
  d.insert(d.end(), {'I', 'D', 'A', 'T'});
  d.insert(d.end(), packed.begin(), packed.end());
  crc = crc32Of(d.data() + chunk, d.size() - chunk);
  for (int k = 3; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(crc >> (8 * k)));
  ASSERT_LT(d.size(), 1024u);

  AllocationMeter meter;
  auto source = ImageSource::createIncremental();
  source->updateData(d, false);
  EXPECT_EQ(source->propertiesAtIndex(0)->pixelWidth, 16384u);
  EXPECT_EQ(source->createImageAtIndex(0), nullptr);  // far too little data for a partial picture
  EXPECT_EQ(source->status(), CGImageSourceStatus::Incomplete);
  EXPECT_LT(meter.peakBytes(), 4 * kMiB);
}

}  // namespace
