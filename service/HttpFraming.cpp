/*
 * Checks a request head before the library parses it and follows a chunked body as its bytes
 * arrive. checkHead walks the head line by line and returns at the first line it rejects, so
 * `valid` is set only after a full pass. scanChunks resumes from the state saved in the connection
 * (`chunk`, `chunkScan`, counts) and returns More until the last chunk's blank line, when it sets
 * `wanted` and `framed`. The caller sets `chunk` to Size and `chunkScan` to the head's end before
 * the first scan.
 */
#include "service/HttpFraming.h"

#include <array>
#include <cctype>
#include <string>

namespace service {

namespace {

// Letters, digits and the symbols a token may hold, by byte: a look-up instead of a call to the
// C library per byte of every header name.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

std::string_view trimmed(std::string_view text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

// Whether `text` equals `lower` (lowercase) ignoring ASCII case.
bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
  return true;
}

}  // namespace

Framing checkHead(std::string_view head) {
  Framing framing;
  int lengths = 0;
  int encodings = 0;
  int expectations = 0;
  int authorizations = 0;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < head.size()) {
    std::size_t end = head.find("\r\n", lineStart);
    // A line without CRLF leaves the framing invalid: the head passed must end with one.
    if (end == std::string_view::npos) return framing;
    std::string_view line = head.substr(lineStart, end - lineStart);
    const std::size_t lineAt = lineStart;
    lineStart = end + 2;
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) return framing;  // bare CR or LF, NUL, controls
    }
    if (first) {
      // method SP target SP HTTP/1.x
      first = false;
      std::size_t a = line.find(' ');
      std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      // Exactly two single spaces, none leading and no empty target: in "GET /a HTTP/1.1", a is 3
      // and b is 6.
      if (a == 0 || b == std::string_view::npos || b == a + 1 || line.find(' ', b + 1) != std::string_view::npos)
        return framing;
      for (std::size_t i = 0; i < a; ++i)
        if (!isTokenChar(static_cast<unsigned char>(line[i]))) return framing;
      std::string_view version = line.substr(b + 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return framing;
      continue;
    }
    if (line.empty() || line[0] == ' ' || line[0] == '\t') return framing;  // obsolete line folding
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return framing;
    for (std::size_t i = 0; i < colon; ++i)
      if (!isTokenChar(static_cast<unsigned char>(line[i]))) return framing;  // spaces in names among them
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsFolded(name, "content-length")) {
      // A second Content-Length is refused even when equal; at most 15 digits keeps the value
      // below 10^15, so the sum below cannot overflow.
      if (++lengths > 1 || value.empty() || value.size() > 15 ||
          value.find_first_not_of("0123456789") != std::string_view::npos)
        return framing;
      std::size_t length = 0;
      for (char digit : value) length = length * 10 + static_cast<std::size_t>(digit - '0');
      framing.contentLength = length;
    } else if (equalsFolded(name, "transfer-encoding")) {
      // Only the single coding "chunked" is taken; "gzip, chunked" is refused.
      if (++encodings > 1 || !equalsFolded(value, "chunked")) return framing;
      framing.chunked = true;
    } else if (equalsFolded(name, "authorization")) {
      // Later Authorization headers are ignored, not refused.
      if (!authorizations++) framing.authorization = value;
    } else if (equalsFolded(name, "expect")) {
      if (++expectations > 1) return framing;
      // Other Expect values have no effect; the position and size let the caller cut this line,
      // CRLF included, out of the buffer.
      if (equalsFolded(value, "100-continue")) {
        framing.expectContinue = true;
        framing.expectAt = lineAt;
        framing.expectSize = line.size() + 2;
      }
    }
  }
  // No request line, or both Content-Length and Transfer-Encoding, leaves it invalid.
  if (first || (lengths && encodings)) return framing;
  framing.valid = true;
  return framing;
}

ChunkScan scanChunks(HttpServer::Connection& c) {
  using Chunk = HttpServer::Connection::Chunk;
  constexpr std::size_t kMaxSizeLine = 1024;
  std::size_t p = c.chunkScan;
  for (;;) {
    // Saved on each pass, so a return with More resumes here when more bytes have come.
    c.chunkScan = p;
    switch (c.chunk) {
      case Chunk::Size:
      case Chunk::Last: {
        std::size_t eol = c.in.find("\r\n", p);
        // A size line still without CRLF after 1024 bytes is refused rather than buffered further.
        if (eol == std::string::npos) return c.in.size() - p > kMaxSizeLine ? ChunkScan::Malformed : ChunkScan::More;
        std::string_view line = std::string_view(c.in).substr(p, eol - p);
        p = eol + 2;
        if (c.chunk == Chunk::Last) {
          if (!line.empty()) return ChunkScan::Malformed;  // a trailer
          c.chunkScan = p;
          // `wanted` ends right after the blank line, so a pipelined request behind it stays in
          // `in`.
          c.wanted = p;
          c.framed = true;
          return ChunkScan::Done;
        }
        if (line.size() > kMaxSizeLine) return ChunkScan::Malformed;
        std::size_t digits = 0;
        std::size_t size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
          // At most 15 hex digits keeps the size below 16^15, so it cannot overflow.
          if (digits == 15) return ChunkScan::Malformed;
          char d = line[digits];
          // Setting bit 0x20 lowercases a letter: 'B' and 'b' both give 11.
          size = size * 16 + static_cast<std::size_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
        }
        if (digits == 0) return ChunkScan::Malformed;
        std::string_view rest = line.substr(digits);
        for (char ch : rest) {
          auto u = static_cast<unsigned char>(ch);
          if ((u < 0x20 && u != '\t') || u == 0x7f) return ChunkScan::Malformed;
        }
        // After the digits only blanks and a ';' extension may follow: "1a ;x" passes, "1a x" is
        // refused.
        if (!rest.empty() && trimmed(rest).substr(0, 1) != ";") return ChunkScan::Malformed;
        if (size == 0) {
          c.chunk = Chunk::Last;
          continue;
        }
        // Written as a subtraction so the sum cannot overflow: with bodyLimit 100, bodySize 80 and
        // size 30, 80 > 70 gives TooLarge before the data is read.
        if (size > c.bodyLimit || c.bodySize > c.bodyLimit - size) return ChunkScan::TooLarge;
        c.bodySize += size;
        c.chunkLeft = size;
        c.chunk = Chunk::Data;
        continue;
      }
      case Chunk::Data: {
        // Takes what has arrived; a chunk split across reads leaves chunkLeft for the next call.
        std::size_t take = std::min(c.chunkLeft, c.in.size() - p);
        p += take;
        c.chunkLeft -= take;
        c.chunkScan = p;
        if (c.chunkLeft) return ChunkScan::More;
        c.chunk = Chunk::DataEnd;
        continue;
      }
      case Chunk::DataEnd:
        if (c.in.size() - p < 2) return ChunkScan::More;
        // Each chunk's data must be followed directly by CRLF.
        if (c.in.compare(p, 2, "\r\n") != 0) return ChunkScan::Malformed;
        p += 2;
        c.chunk = Chunk::Size;
        continue;
      case Chunk::None: return ChunkScan::Done;
    }
  }
}

}  // namespace service
