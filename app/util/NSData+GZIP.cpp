/*
 * Compresses bytes into a gzip member and inflates zlib or gzip streams through zlib, growing the
 * output buffer until the stream ends.
 */
#include "app/util/NSData+GZIP.h"

#include <zlib.h>

#include <cmath>

using platform::Data;

namespace {
constexpr std::size_t kDeflateChunk = 16384;
}

std::optional<Data> gzippedDataWithCompressionLevel(const Data& data, float level) {
  if (data.empty()) return std::nullopt;
  z_stream z{};
  // Example: a level of 0.5 gives lround(4.5) = 5, while a level above 1.0 gives more than 9,
  // which deflateInit2 rejects.
  int zlevel = level < 0 ? Z_DEFAULT_COMPRESSION : static_cast<int>(std::lround(level * 9.0));
  // windowBits 31 is 15 plus 16, which asks for a gzip header and trailer.
  if (deflateInit2(&z, zlevel, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  Data out(kDeflateChunk);
  std::size_t produced = 0;
  int rc = Z_OK;
  // When the last pass filled the buffer, another 16384 bytes are added; Z_FINISH keeps returning
  // Z_OK until all the output fits.
  do {
    if (produced >= out.size()) out.resize(out.size() + kDeflateChunk);
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    rc = deflate(&z, Z_FINISH);
    produced = z.total_out;
  } while (z.avail_out == 0 && rc != Z_STREAM_ERROR);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::optional<Data> gzippedData(const Data& data) { return gzippedDataWithCompressionLevel(data, -1.0f); }

std::optional<Data> gunzippedData(const Data& data) {
  if (data.empty()) return std::nullopt;
  std::size_t half = data.size() / 2;
  Data out(static_cast<std::size_t>(static_cast<double>(data.size()) * 1.5));
  z_stream z{};
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  // 47 is 15 plus 32, so zlib detects a zlib or gzip header by itself.
  if (inflateInit2(&z, 47) != Z_OK) return std::nullopt;
  int rc = Z_OK;
  std::uint8_t spare = 0;
  while (rc == Z_OK) {
    // Output starts at 1.5 times the input size and grows by half the input size whenever it is
    // full.
    if (z.total_out >= out.size()) out.resize(out.size() + half);
    std::size_t produced = z.total_out;
    z.next_out = produced < out.size() ? out.data() + produced : &spare;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    // The loop stops at the end of the stream or at any error, including Z_BUF_ERROR when the
    // input runs out before the end.
    rc = inflate(&z, Z_SYNC_FLUSH);
  }
  bool ended = inflateEnd(&z) == Z_OK;
  if (!ended || rc != Z_STREAM_END) return std::nullopt;
  out.resize(z.total_out);
  return out;
}
