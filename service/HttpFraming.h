#pragma once

// How a request is framed: its head checked for framing two readers could take differently, its
// chunked body followed as it arrives.

#include <cstddef>
#include <optional>
#include <string_view>

#include "service/HttpConnection.h"

namespace service {

// How a complete head frames its body.
struct Framing {
  bool valid = false;
  std::optional<std::size_t> contentLength;
  bool chunked = false;
  bool expectContinue = false;  // "Expect: 100-continue", at `expectAt` (`expectSize` bytes with its CRLF)
  std::size_t expectAt = 0, expectSize = 0;
  std::string_view authorization;  // the first Authorization header's value, trimmed
};

// Checks a head (request line and header lines, each ended by CRLF, the blank line excluded)
// for framing two readers could take differently.
Framing checkHead(std::string_view head);

enum class ChunkScan { More, Done, Malformed, TooLarge };

// Follows a chunked body through what has arrived: chunk sizes (hex, extensions allowed) and
// their data, each chunk ended by CRLF, up to the last chunk and the blank line after it. A
// chunk is counted against the body's limit as soon as its size is read. Trailers are refused:
// not every reader takes them the same way.
ChunkScan scanChunks(HttpServer::Connection& c);

}  // namespace service
