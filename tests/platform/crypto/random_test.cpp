/*
 * Tests the process-wide random source: a swappable RandomSource used by random32, randomUniform
 * and makeUUIDString. SeededRandomSource repeats its sequence for a given seed, and
 * resetProcessState or a null setRandomSource reinstalls a SecureRandomSource. secureRandomBytes
 * does not draw from the installed source at all. A scripted source counts draws to show exactly
 * when randomUniform rejects a value and how UUID text gets its version and variant bits.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/Random.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/foundation/Sandbox.h"

namespace {

using platform::Data;

// Hands out a fixed script of values, to see exactly which draws a function consumes.
class ScriptedSource : public platform::RandomSource {
 public:
  // The values are handed out from the front, in the order given.
  explicit ScriptedSource(std::vector<std::uint32_t> values) : values_(values.begin(), values.end()) {}
  std::uint32_t next32() override {
    // Throwing when the script runs out makes a function that draws more values than expected fail
    // loudly.
    if (values_.empty()) throw std::runtime_error("script exhausted");
    std::uint32_t v = values_.front();
    values_.pop_front();
    ++draws;
    return v;
  }
  // How many values have been handed out so far.
  int draws = 0;

 private:
  std::deque<std::uint32_t> values_;
};

// 8-4-4-4-12 upper-case hexadecimal, version 4, RFC 4122 variant.
bool isVersion4UuidText(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes at offsets 8, 13, 18 and 23 split 32 hex digits into groups of 8-4-4-4-12.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    // Only upper-case hex digits pass, so a lower-case "a" is rejected.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Offset 14 holds the version digit, 4. Offset 19 starts with the variant bits 10, which allows
  // only 8, 9, A or B.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'A' || s[19] == 'B');
}

// Draws n values from whatever source is installed at the time.
std::vector<std::uint32_t> drawMany(int n) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(platform::random32());
  return out;
}

TEST(RandomTest, SeededSourceRepeatsItsSequence) {
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(42));
  auto first = drawMany(8);
  std::string uuid = platform::makeUUIDString();
  // Installing the same seed again restarts the sequence, including the draws the UUID consumed
  // after the first eight.
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(42));
  EXPECT_EQ(drawMany(8), first);
  EXPECT_EQ(platform::makeUUIDString(), uuid);

  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(43));
  EXPECT_NE(drawMany(8), first);
  // Eight distinct values show the seeded sequence does not repeat a fixed value.
  EXPECT_EQ(std::set<std::uint32_t>(first.begin(), first.end()).size(), first.size());
}

TEST(RandomTest, ResetRestoresTheSecureSource) {
  auto seeded = std::make_shared<platform::SeededRandomSource>(1);
  platform::setRandomSource(seeded);
  EXPECT_EQ(platform::randomSource(), seeded);
  platform::resetProcessState();
  EXPECT_NE(platform::randomSource(), seeded);
  EXPECT_NE(std::dynamic_pointer_cast<platform::SecureRandomSource>(platform::randomSource()), nullptr);

  platform::setRandomSource(seeded);
  // Passing null reinstalls the secure source rather than leaving no source.
  platform::setRandomSource(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<platform::SecureRandomSource>(platform::randomSource()), nullptr);
}

TEST(RandomTest, UniformRejectsTheBiasedLowRange) {
  // 2^32 mod 3 == 1: a draw of 0 would favour result 0, so it is drawn again.
  auto script = std::make_shared<ScriptedSource>(std::vector<std::uint32_t>{0, 5});
  platform::setRandomSource(script);
  // 2^32 mod 3 = 1, so only a draw of 0 is rejected. The draw 5 is accepted and 5 % 3 = 2.
  EXPECT_EQ(platform::randomUniform(3), 2u);
  EXPECT_EQ(script->draws, 2);

  // For 2^31 + 1 every draw below 2^31 - 1 is rejected.
  script = std::make_shared<ScriptedSource>(std::vector<std::uint32_t>{0x7ffffffe, 0x7fffffff});
  platform::setRandomSource(script);
  // 2^32 mod (2^31 + 1) = 2^31 - 1, so 0x7ffffffe is rejected. 0x7fffffff is accepted and, being
  // below the bound, is returned unchanged.
  EXPECT_EQ(platform::randomUniform(0x80000001u), 0x7fffffffu);
  EXPECT_EQ(script->draws, 2);

  // Bounds below 2 answer 0 without drawing; a power of two never rejects.
  script = std::make_shared<ScriptedSource>(std::vector<std::uint32_t>{0xffffffff});
  platform::setRandomSource(script);
  EXPECT_EQ(platform::randomUniform(0), 0u);
  EXPECT_EQ(platform::randomUniform(1), 0u);
  EXPECT_EQ(script->draws, 0);
  // 2^32 mod 500 = 296, so the draw 4294967295 is accepted, and 4294967295 % 500 = 295.
  EXPECT_EQ(platform::randomUniform(500), 0xffffffffu % 500);
}

TEST(RandomTest, UniformStaysInRangeAndCoversIt) {
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(7));
  std::vector<int> seen(6, 0);
  // With seed 7 the outcome is fixed. Each of the six values must appear in 600 draws, and every
  // draw must be in range.
  for (int i = 0; i < 600; ++i) {
    std::uint32_t r = platform::randomUniform(6);
    ASSERT_LT(r, 6u);
    ++seen[r];
  }
  for (int count : seen) EXPECT_GT(count, 0);
}

TEST(RandomTest, UuidFormat) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string uuid = platform::makeUUIDString();
    EXPECT_TRUE(isVersion4UuidText(uuid)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 50u);

  // All-ones draws still carry the version and variant bits.
  platform::setRandomSource(std::make_shared<ScriptedSource>(std::vector<std::uint32_t>(4, 0xffffffff)));
  // With all bits set, the version digit is forced to 4 and the variant bits to 10, which gives B.
  EXPECT_EQ(platform::makeUUIDString(), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  platform::setRandomSource(std::make_shared<ScriptedSource>(std::vector<std::uint32_t>(4, 0)));
  // With all bits clear, the version and variant bits still appear as 4 and 8, so they are set,
  // not only masked.
  EXPECT_EQ(platform::makeUUIDString(), "00000000-0000-4000-8000-000000000000");
  EXPECT_FALSE(isVersion4UuidText("00000000-0000-4000-8000-00000000000a"));
}

TEST(SecureRandomTest, FillsTheRequestedLength) {
  Data a;
  Data b;
  ASSERT_TRUE(platform::secureRandomBytes(32, a));
  ASSERT_TRUE(platform::secureRandomBytes(32, b));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A zero length succeeds and leaves the buffer empty.
  ASSERT_TRUE(platform::secureRandomBytes(0, a));
  EXPECT_TRUE(a.empty());

  // Not affected by the injectable source.
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(1));
  ASSERT_TRUE(platform::secureRandomBytes(16, a));
  platform::setRandomSource(std::make_shared<platform::SeededRandomSource>(1));
  ASSERT_TRUE(platform::secureRandomBytes(16, b));
  // Both calls follow the same seed, yet their bytes differ, so secureRandomBytes does not use the
  // installed source.
  EXPECT_NE(a, b);
}

}  // namespace
