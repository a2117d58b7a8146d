/*
 * Hands out one process-wide RandomSource, either the one set with setRandomSource or a shared
 * secure default, and builds 32-bit draws, bias-free bounded draws and version 4 UUIDs on it. The
 * first call to either accessor registers a process reset that clears the replacement, so each
 * test starts from the secure default.
 */
#include "platform/crypto/Random.h"

#include <openssl/rand.h>

#include <mutex>
#include <random>

#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<RandomSource> g_source;

void registerResetOnce() {
  static std::once_flag once;
  std::call_once(once, [] { registerProcessReset([] { setRandomSource(nullptr); }); });
}

std::shared_ptr<RandomSource> defaultSource() {
  // Built once and handed out as a shared_ptr copy, so it stays valid for every holder.
  static const std::shared_ptr<RandomSource> source = std::make_shared<SecureRandomSource>();
  return source;
}
}  // namespace

std::uint32_t SecureRandomSource::next32() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The OpenSSL generator only fails when it cannot seed; the kernel's is the fallback.
    static std::random_device device;
    static std::mutex deviceMutex;
    std::lock_guard<std::mutex> lock(deviceMutex);
    return static_cast<std::uint32_t>(device());
  }
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::uint32_t SeededRandomSource::next32() {
  // SplitMix64; the atomic step keeps concurrent callers from sharing a value.
  std::uint64_t z = state_.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z >> 32);
}

std::shared_ptr<RandomSource> randomSource() {
  registerResetOnce();
  std::lock_guard<std::mutex> lock(g_mutex);
  // A copy of the pointer is returned, so a source replaced concurrently stays alive for callers
  // still drawing from it.
  return g_source ? g_source : defaultSource();
}

void setRandomSource(std::shared_ptr<RandomSource> source) {
  registerResetOnce();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_source = std::move(source);
}

std::uint32_t random32() { return randomSource()->next32(); }

std::uint32_t randomUniform(std::uint32_t upperBound) {
  if (upperBound < 2) return 0;
  // Values below 2^32 mod upperBound would make the low results more likely; draw again.
  std::uint32_t minimum = static_cast<std::uint32_t>(-upperBound) % upperBound;
  auto source = randomSource();
  for (;;) {
    std::uint32_t r = source->next32();
    if (r >= minimum) return r % upperBound;
  }
}

std::string makeUUIDString() {
  auto source = randomSource();
  std::uint8_t bytes[16];
  // Four draws fill the 16 bytes, each spread big-endian.
  for (int i = 0; i < 16; i += 4) {
    std::uint32_t v = source->next32();
    bytes[i] = static_cast<std::uint8_t>(v >> 24);
    bytes[i + 1] = static_cast<std::uint8_t>(v >> 16);
    bytes[i + 2] = static_cast<std::uint8_t>(v >> 8);
    bytes[i + 3] = static_cast<std::uint8_t>(v);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 produce the 8-4-4-4-12 hex groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace platform
