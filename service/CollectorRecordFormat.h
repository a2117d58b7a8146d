#pragma once

// The layout of the analytics collector's records on disk, and the byte helpers its store and
// reader share (CollectorStore.h, CollectorRecordReader.h).

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "service/CollectorStore.h"

namespace service::collector_format {

// A record written now: a sync mark (never a length an earlier header could hold, so the two are
// told apart at a glance and a record is found again after damage), payload length, CRC-32 of
// the payload, CRC-32 of those 12 bytes. The payload: serial number (4 bytes), install digest,
// envelope digest, sequence number (8 bytes), the envelope's time and the receive time (8 bytes
// each), entry.
inline constexpr char kSync[4] = {'\xc3', 'T', 'v', '\xe5'};
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kTimeBytes = 8;
inline constexpr std::size_t kPrefixBytes =
    4 + CollectorStore::kInstallBytes + CollectorStore::kEnvelopeBytes + 8 + 2 * kTimeBytes;
// A record written before: payload length, CRC-32 of the payload. The payload: serial number (4
// bytes), key length (1 byte, with flags), key, the times the flags name (8 bytes each), entry.
// With kInstall the key is the install's digest and both times follow; records kept before that
// carry the envelope's own key (never longer than 16 bytes), which is not read, and with kTimed
// its time.
inline constexpr std::size_t kEarlierHeaderBytes = 8;
inline constexpr std::size_t kMaxKeyBytes = 127;
inline constexpr std::size_t kMaxEarlierKeyBytes = 16;
inline constexpr unsigned char kTimed = 0x80;
inline constexpr unsigned char kInstall = 0x40;
inline constexpr std::size_t kMaxEarlierPayload =
    CollectorStore::kMaxRecordEntryBytes + 5 + kMaxKeyBytes + 2 * kTimeBytes;

inline void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::uint32_t getU32(const char* p) {
  // One load: the reading looks at a length at almost every byte of damage.
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v));
  putU32(out, static_cast<std::uint32_t>(v >> 32));
}
inline void setU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void setU64(char* p, std::uint64_t v) {
  setU32(p, static_cast<std::uint32_t>(v));
  setU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint64_t getU64(const char* p) { return getU32(p) | static_cast<std::uint64_t>(getU32(p + 4)) << 32; }
inline std::uint32_t crcOf(const char* bytes, std::size_t length, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), length));
}
inline std::uint32_t crcOf(const std::string& bytes) { return crcOf(bytes.data(), bytes.size()); }

// The CRC-32 of bytes A then B, from those of A and of B and B's length (zlib's crc32_combine),
// as the reader takes a payload's CRC from the running one: from two tables made once, one by the
// low kCombineLowBits bits of the length, one by the rest, for lengths up to kMaxCombinedBytes.
inline constexpr unsigned kCombineLowBits = 12;
inline constexpr std::uint64_t kMaxCombinedBytes =
    std::max<std::uint64_t>(kPrefixBytes + CollectorStore::kMaxRecordEntryBytes, kMaxEarlierPayload);
std::uint32_t crcCombined(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

// Whole reads and writes at an offset, past interruptions; false when the file ends or fails.
bool readAt(int fd, char* out, std::size_t length, std::uint64_t offset);
bool writeAt(int fd, const std::string& bytes, std::uint64_t offset);
std::uint64_t fileSize(int fd);

}  // namespace service::collector_format
