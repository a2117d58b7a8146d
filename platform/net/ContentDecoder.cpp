/*
 * Undoes HTTP content codings with zlib. ContentDecoder::begin turns the Content-Encoding list
 * into a chain of InflateStage objects, with the last-applied coding first. decode then passes
 * each chunk through that chain: each stage's output feeds the next stage, and the last stage's
 * output goes to the caller. A stage opens its zlib stream on its first nonempty chunk, and once
 * it has failed it rejects every later chunk. failed and truncated ask every stage.
 */
#include "platform/net/ContentDecoder.h"

#include <algorithm>
#include <string_view>

#include "platform/net/HTTPText.h"

namespace platform::net_internal {

InflateStage::~InflateStage() {
  if (open_) inflateEnd(&z_);
}

bool InflateStage::decode(const std::uint8_t* data, std::size_t size, Data& out) {
  if (failed_) return false;
  if (size == 0) return true;
  received_ = true;
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer; MAX_WBITS alone expects the zlib
  // wrapper.
  if (!open_ && !open(gzip_ ? 16 + MAX_WBITS : MAX_WBITS)) return fail();
  std::size_t offset = 0;
  std::uint8_t buffer[16384];
  while (offset < size) {
    if (ended_) {
      // Another gzip member may follow; anything after a deflate stream is ignored.
      if (!gzip_) return true;
      inflateReset(&z_);
      ended_ = false;
    }
    z_.next_in = const_cast<Bytef*>(data + offset);
    // avail_in is a uInt, so at most 1 GiB is offered per round; offset then moves on by what zlib
    // consumed.
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(size - offset, 1u << 30));
    const uInt offered = z_.avail_in;
    int rc;
    do {
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      rc = inflate(&z_, Z_NO_FLUSH);
      // Taken at most once, and only while nothing has been output or consumed, so the whole chunk
      // can be fed again from its start to the raw stream.
      if (rc == Z_DATA_ERROR && !gzip_ && !triedRaw_ && z_.total_out == 0 && consumedBefore_ == 0) {
        // A "deflate" body without the zlib wrapper: read it again as raw deflate.
        triedRaw_ = true;
        inflateEnd(&z_);
        open_ = false;
        if (!open(-MAX_WBITS)) return fail();
        return decode(data, size, out);
      }
      // Z_BUF_ERROR only means no progress was possible this round, not corrupt input.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail();
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z_.avail_out));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
    } while (z_.avail_out == 0 || (z_.avail_in > 0 && rc == Z_OK));
    const std::size_t used = offered - z_.avail_in;
    // A round that consumed nothing and did not end the stream would repeat forever, so it counts
    // as corrupt.
    if (used == 0 && !ended_) return fail();
    offset += used;
    consumedBefore_ += used;
  }
  return true;
}

bool InflateStage::open(int windowBits) {
  z_ = z_stream{};
  open_ = inflateInit2(&z_, windowBits) == Z_OK;
  return open_;
}

bool InflateStage::fail() {
  failed_ = true;
  return false;
}

bool ContentDecoder::begin(const std::string& contentEncoding) {
  reset();
  std::vector<std::unique_ptr<InflateStage>> stages;
  std::size_t start = 0;
  // The <= also reads the item after the last comma. For example, "gzip, deflate" yields a deflate
  // stage followed by a gzip stage.
  while (start <= contentEncoding.size()) {
    std::size_t comma = contentEncoding.find(',', start);
    if (comma == std::string::npos) comma = contentEncoding.size();
    std::string coding = asciiLowercase(trimHTTPSpace(std::string_view(contentEncoding).substr(start, comma - start)));
    start = comma + 1;
    // Empty items and identity are skipped, so a value of only "identity" builds no stage and
    // begin returns false.
    if (coding.empty() || coding == "identity") continue;
    if (coding != "gzip" && coding != "x-gzip" && coding != "deflate") return false;
    // Codings are listed in the order they were applied: undone last to first.
    stages.insert(stages.begin(), std::make_unique<InflateStage>(coding != "deflate"));
  }
  stages_ = std::move(stages);
  return !stages_.empty();
}

bool ContentDecoder::failed() const {
  for (const auto& stage : stages_) {
    if (stage->failed()) return true;
  }
  return false;
}

bool ContentDecoder::truncated() const {
  for (const auto& stage : stages_) {
    if (stage->truncated()) return true;
  }
  return false;
}

bool ContentDecoder::decode(const char* data, std::size_t size, Data& out) {
  Data current(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
  for (auto& stage : stages_) {
    Data next;
    if (!stage->decode(current.data(), current.size(), next)) return false;
    current = std::move(next);
  }
  out = std::move(current);
  return true;
}

}  // namespace platform::net_internal
