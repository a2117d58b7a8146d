#pragma once

// Transparent content decoding of "gzip" and "deflate" response bodies (stacked codings too) with
// zlib, for the URL connection. Not part of the library's interface. Not thread-safe: one decoder
// belongs to one transfer.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform::net_internal {

// One inflating stage of a content decoding: "gzip" or "deflate" (zlib wrapper, or raw deflate
// when the wrapper is missing).
class InflateStage {
 public:
  explicit InflateStage(bool gzip) : gzip_(gzip) {}
  InflateStage(const InflateStage&) = delete;
  InflateStage& operator=(const InflateStage&) = delete;
  ~InflateStage();
  bool failed() const { return failed_; }
  bool truncated() const { return !failed_ && received_ && !ended_; }
  // Inflates a chunk into `out` (appended); false on corrupt data.
  bool decode(const std::uint8_t* data, std::size_t size, Data& out);

 private:
  bool open(int windowBits);
  bool fail();
  z_stream z_{};
  bool gzip_;
  bool open_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool received_ = false;
  bool triedRaw_ = false;
  std::size_t consumedBefore_ = 0;
};

// Decoding here rather than inside libcurl lets a stream that stops before its end be told from
// a complete one.
class ContentDecoder {
 public:
  // Starts decoding for a "Content-Encoding" value; false (the body passes as it is) for
  // identity or when any coding is one this layer does not undo.
  bool begin(const std::string& contentEncoding);
  bool active() const { return !stages_.empty(); }
  bool failed() const;
  // Whether input arrived and a stream did not reach its end.
  bool truncated() const;
  // Decodes a chunk; false on corrupt data.
  bool decode(const char* data, std::size_t size, Data& out);
  void reset() { stages_.clear(); }

 private:
  std::vector<std::unique_ptr<InflateStage>> stages_;
};

}  // namespace platform::net_internal
