// Image cache against the raw codec libraries, in one run: a disk-cache hit (file read, decode,
// scale by key and forced decode through ImgCache) beside a plain libpng / libjpeg decode of the
// same file into a 32-bit buffer, and the memory-cache hit. The ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "network/images/ImgCache.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"

using namespace platform;

namespace {

// Side of the square test picture in pixels; the disk-hit benchmark checks the decoded width
// against it.
constexpr int kSide = 512;

// The keys name the two cache entries; the paths are the files the cache wrote for them, which the
// raw decoders read, so both sides decode the same bytes.
struct Fixture {
  std::shared_ptr<ImgCache> cache;
  std::string pngKey = "http://images.example/photo.png";
  std::string jpegKey = "http://images.example/photo.jpg";
  std::string pngPath;
  std::string jpegPath;
};

// A photo-like picture: smooth gradients with some grain, so that neither codec has it easy.
std::shared_ptr<UIImage> makePicture() {
  // RGBA, four bytes per pixel: 512 * 512 * 4 = 1,048,576 bytes.
  std::vector<std::uint8_t> rgba(std::size_t(kSide) * kSide * 4);
  unsigned seed = 12345;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      // Linear congruential step from a fixed seed, so the picture and both encoded files are the
      // same on every run.
      seed = seed * 1103515245u + 12345u;
      // (seed >> 16) % 24 is 0..23, so the grain is -12..11.
      const int grain = static_cast<int>((seed >> 16) % 24) - 12;
      auto clamp = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      std::uint8_t* p = &rgba[(std::size_t(y) * kSide + x) * 4];
      // The sine term alone spans 28..228; clamp keeps the sum with the grain within 0..255.
      p[0] = clamp(static_cast<int>(128 + 100 * std::sin(x / 40.0)) + grain);
      p[1] = clamp(static_cast<int>(128 + 100 * std::cos(y / 55.0)) + grain);
      // (x + y) / 4 runs from 0 to (511 + 511) / 4 = 255 before the grain.
      p[2] = clamp((x + y) / 4 + grain);
      p[3] = 255;
    }
  return UIImage::imageWithCGImage(CGImage::createFromRGBA(kSide, kSide, false, rgba.data(), kSide * 4));
}

Fixture& fixture() {
  // Built once, on the first call, and never deleted; mkdtemp replaces the XXXXXX with a fresh
  // unique folder name, and failure throws.
  static Fixture* f = [] {
    auto* made = new Fixture;
    std::string root = (std::filesystem::temp_directory_path() / "tollivance-image-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) throw std::runtime_error("no temporary folder");
    // The sandbox root is set before the shared cache is fetched; main removes this folder after
    // the run.
    Sandbox::setRoot(root);
    made->cache = ImgCache::sharedImageCache();
    auto picture = makePicture();
    made->cache->storeImage(picture, false, UIImagePNGRepresentation(*picture), made->pngKey, true);
    made->cache->storeImage(picture, false, UIImageJPEGRepresentation(*picture, 0.9), made->jpegKey, true);
    made->cache->getDiskCount();  // waits for both writes
    // Paths are taken after the writes have finished, so they name existing files.
    made->pngPath = made->cache->defaultCachePathForKey(made->pngKey);
    made->jpegPath = made->cache->defaultCachePathForKey(made->jpegKey);
    return made;
  }();
  return *f;
}

// Returns an empty vector if the file cannot be opened; the final resize trims the vector to the
// bytes actually read.
std::vector<std::uint8_t> readFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
  }
  return bytes;
}

// ---------------------------------------------------------------------------------------------

void BM_DiskCacheHit(benchmark::State& state, bool png) {
  Fixture& f = fixture();
  const std::string& key = png ? f.pngKey : f.jpegKey;
  for (auto _ : state) {
    // Dropping the memory entry on every pass makes each iteration take the disk path (read,
    // decode) instead of a memory hit.
    f.cache->memCache().removeObjectForKey(key);
    auto image = f.cache->imageFromDiskCacheForKey(key);
    // SkipWithError does not leave the loop; the iteration still finishes.
    if (!image || image->CGImage()->width() != kSide) state.SkipWithError("no image");
    benchmark::DoNotOptimize(image);
  }
}

void BM_RawLibpng(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<std::uint8_t> file = readFile(f.pngPath);
    // libpng's simplified API needs a zeroed struct with the version set before the header read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) state.SkipWithError("png header");
    // BGRA output, four bytes per pixel, so PNG_IMAGE_SIZE gives 512 * 512 * 4 bytes, the same
    // buffer size the cache side produces.
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 lets libpng use the packed width * 4 stride; there is no background colour
    // and no colour map.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) state.SkipWithError("png decode");
    benchmark::DoNotOptimize(pixels.data());
  }
}

void BM_RawLibjpeg(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::vector<std::uint8_t> file = readFile(f.jpegPath);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    // JCS_EXT_BGRA is the libjpeg-turbo extension that writes four bytes per pixel, which matches
    // the stride computed below.
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = std::size_t(cinfo.output_width) * 4;
    std::vector<std::uint8_t> pixels(stride * cinfo.output_height);
    // One scanline per call, written at its own row offset in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = pixels.data() + stride * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    benchmark::DoNotOptimize(pixels.data());
  }
}

void BM_MemoryCacheHit(benchmark::State& state) {
  Fixture& f = fixture();
  // One disk read before the loop, outside the timing; the loop asks only the memory cache.
  f.cache->imageFromDiskCacheForKey(f.pngKey);
  for (auto _ : state) benchmark::DoNotOptimize(f.cache->imageFromMemoryCacheForKey(f.pngKey));
}

// Each cache benchmark is registered just before its raw counterpart, so the two run side by side.
BENCHMARK_CAPTURE(BM_DiskCacheHit, png, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLibpng)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DiskCacheHit, jpeg, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLibjpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryCacheHit)->Unit(benchmark::kNanosecond);

// Keeps the time per iteration of every run (the median when repetitions are asked for) to
// print the comparisons. CPU time is compared too: on a busy machine it is the steadier figure.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Keeps a plain run when no repetitions were asked for, or else only the median aggregate;
      // mean and deviation rows are ignored.
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (single || median) times_[run.run_name.str()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* ours, const char* raw) {
      // Silently prints nothing when either side is missing, for example when a filter left it
      // out.
      if (!times_.count(ours) || !times_.count(raw)) return;
      // For example, a disk hit taking 1100 us against a raw decode of 1000 us prints 1.10x.
      std::printf("%-22s / %-14s = %.2fx real, %.2fx CPU (target at most 1.20x)\n", ours, raw,
                  times_[ours].first / times_[raw].first, times_[ours].second / times_[raw].second);
    };
    ratio("BM_DiskCacheHit/png", "BM_RawLibpng");
    ratio("BM_DiskCacheHit/jpeg", "BM_RawLibjpeg");
    if (times_.count("BM_MemoryCacheHit"))
      std::printf("memory-cache hit: %.0f ns real, %.0f ns CPU\n", times_["BM_MemoryCacheHit"].first,
                  times_["BM_MemoryCacheHit"].second);
  }

 private:
  // Keyed by run name such as "BM_DiskCacheHit/png"; each value holds the real time first and the
  // CPU time second.
  std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  ComparingReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  std::error_code ec;
  // The error_code overload keeps a failed removal of the temporary folder from throwing.
  if (!Sandbox::root().empty()) std::filesystem::remove_all(Sandbox::root(), ec);
  return 0;
}
