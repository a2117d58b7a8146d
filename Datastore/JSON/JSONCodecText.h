#pragma once

// The scan both the JSON reader and writer make over string bytes (internal to Datastore).

#include <cstdint>
#include <cstring>

namespace datastore::json_text {

// Does the 8-byte word hold a byte below 0x20, a double quote or a backslash?
inline bool wordHasStop(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  const std::uint64_t q = w ^ (ones * 0x22);
  const std::uint64_t quote = (q - ones) & ~q & highs;
  const std::uint64_t b = w ^ (ones * 0x5C);
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return (control | quote | backslash) != 0;
}

inline bool isStop(unsigned char ch) { return ch < 0x20 || ch == '"' || ch == '\\'; }

// The first byte at or after `p` that is a control byte, a double quote or a backslash
// (`end` when none): eight bytes at a time while it can.
inline const char* skipPlain(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (wordHasStop(w)) break;
    p += 8;
  }
  while (p < end && !isStop(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace datastore::json_text
