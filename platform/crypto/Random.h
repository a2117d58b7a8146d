#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Where random numbers and UUIDs come from. One source serves the whole process; tests swap
// in a SeededRandomSource to make identifiers and random choices repeatable. Secrets (keys,
// salts, nonces) do not come from here but from secureRandomBytes (SecureRandom.h).
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly distributed 32-bit value. Must be safe to call from any thread.
  virtual std::uint32_t next32() = 0;
};

// The default: the operating system's secure generator.
class SecureRandomSource : public RandomSource {
 public:
  std::uint32_t next32() override;
};

// Deterministic (SplitMix64): the same seed always gives the same sequence.
class SeededRandomSource : public RandomSource {
 public:
  explicit SeededRandomSource(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next32() override;

 private:
  std::atomic<std::uint64_t> state_;
};

// The current source. setRandomSource(nullptr) restores the default secure source; a process
// reset does the same.
std::shared_ptr<RandomSource> randomSource();
void setRandomSource(std::shared_ptr<RandomSource> source);

// A uniformly distributed 32-bit value (arc4random).
std::uint32_t random32();

// A uniformly distributed value in [0, upperBound) without modulo bias; 0 when upperBound < 2
// (arc4random_uniform).
std::uint32_t randomUniform(std::uint32_t upperBound);

// A new random (version 4, RFC 4122 variant) UUID in the platform's text form: 36 characters,
// upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by "-".
std::string makeUUIDString();

}  // namespace platform
