/*
 * Tests the gzip helpers. gunzip returns the inflated bytes or fills an error in
 * kGunzipErrorDomain carrying a zlib code. gunzippedData also accepts zlib streams. The
 * compressors are compared byte for byte with zlib's own deflate. gunzipFile streams a file to a
 * destination under a size limit. Malformed inputs are built from one valid stream by cutting it,
 * rewriting its four-byte size trailer, or appending a second member, and each case checks which
 * zlib code comes back.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "app/util/NSData+GZIP.h"
#include "app/util/NSData+WBKGunzip.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/AllocationMeter.h"

namespace {

using platform::Data;
using platform::Error;

// zlib's own deflate, the reference our compressor is compared with.
Data rawDeflate(const Data& in, int level, int windowBits) {
  z_stream z{};
  // windowBits 15 writes a zlib wrapper and 31 (15 + 16) writes a gzip wrapper; memory level 8 is
  // zlib's default.
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst case for this input, and 64 bytes of margin are added, so a
  // single Z_FINISH call fits the whole stream.
  Data out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out shrinks the buffer to the bytes actually written.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text-like data that compresses but is not trivial.
Data sampleData(std::size_t size, unsigned seed = 7) {
  // The fixed seed makes every call with the same size and seed give the same bytes.
  std::mt19937 rng(seed);
  static const char* words[] = {"channel ", "article ", "工资 ", "likes ", "2014-03-04 ", "Vantor ", "\n"};
  Data out;
  out.reserve(size + 32);
  while (out.size() < size) {
    const char* w = words[rng() % 7];
    out.insert(out.end(), w, w + std::strlen(w));
    // About one word in five is followed by a random byte, so the text is not purely repetitive.
    if (rng() % 5 == 0) out.push_back(static_cast<std::uint8_t>(rng()));
  }
  // The last word may overshoot, so the result is cut to exactly size bytes.
  out.resize(size);
  return out;
}

void setTrailerSize(Data& gz, std::uint32_t size) {
  // The last four bytes are the gzip ISIZE field, written little-endian: 0x01020304 is stored as
  // 04 03 02 01.
  for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

TEST(Gunzip, AnswersTheInflatedBytesOrZlibsCode) {
  const Data plain = sampleData(50000);
  const Data gz = *gzippedData(plain);
  // Cutting at half leaves the deflate stream unfinished.
  Data truncated(gz.begin(), gz.begin() + gz.size() / 2);
  Data smallerTrailer = gz;
  // A trailer one short and one long are expected to fail differently: smaller gives Z_BUF_ERROR,
  // larger gives Z_DATA_ERROR.
  setTrailerSize(smallerTrailer, static_cast<std::uint32_t>(plain.size() - 1));
  Data largerTrailer = gz;
  setTrailerSize(largerTrailer, static_cast<std::uint32_t>(plain.size() + 1));
  Data twoMembers = gz;
  const Data second = *gzippedData(Data{'a', 'b'});
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  // Two members of one size: the trailer matches the first member exactly.
  Data twoEqualMembers = gz;
  twoEqualMembers.insert(twoEqualMembers.end(), gz.begin(), gz.end());
  const std::string text(100, 'x');

  struct Case {
    const char* name;
    Data input;
    int code;  // 0: success
  };
  // 17 bytes is one less than a 10-byte gzip header plus an 8-byte trailer. gunzip rejects a
  // zlib-wrapped stream here, although gunzippedData accepts one.
  const Case cases[] = {
      {"empty", {}, Z_DATA_ERROR},
      {"17 bytes", Data(gz.begin(), gz.begin() + 17), Z_DATA_ERROR},
      {"not gzip", Data(text.begin(), text.end()), Z_DATA_ERROR},
      {"zlib stream, not gzip", rawDeflate(plain, 6, 15), Z_DATA_ERROR},
      {"truncated", truncated, Z_BUF_ERROR},
      {"trailer smaller", smallerTrailer, Z_BUF_ERROR},
      {"trailer larger", largerTrailer, Z_DATA_ERROR},
      {"two members", twoMembers, Z_BUF_ERROR},
      {"two members of equal size", twoEqualMembers, Z_BUF_ERROR},
      {"valid", gz, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    auto out = gunzip(c.input, &error);
    if (c.code == 0) {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, plain);
    } else {
      EXPECT_FALSE(out);
      EXPECT_EQ(error.domain, kGunzipErrorDomain);
      EXPECT_EQ(error.code, c.code);
      // Passing no error pointer is allowed and must still give no data.
      EXPECT_FALSE(gunzip(c.input));  // no error slot: still no data
    }
  }
}

TEST(Gunzip, EmptyMemberInflatesToEmptyData) {
  // Deflating zero bytes with windowBits 31 gives a complete gzip member whose trailer size is 0.
  // gunzip must answer empty data, not failure.
  const Data gz = rawDeflate({}, 6, 31);
  auto out = gunzip(gz);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST(Gunzip, ATrailerClaimingGigabytesDoesNotAllocateThem) {
  Data gz = *gzippedData(sampleData(4000));
  // The trailer claims 4 GiB minus one byte. Peak allocation must stay below 16 MiB, so the
  // claimed size cannot be used as-is to reserve the output buffer, and the mismatch is reported
  // as Z_DATA_ERROR.
  setTrailerSize(gz, 0xFFFFFFFFu);
  tollivance_test::AllocationMeter meter;
  Error error;
  EXPECT_FALSE(gunzip(gz, &error));
  EXPECT_EQ(error.code, Z_DATA_ERROR);
  EXPECT_LT(meter.peakBytes(), 16 * 1024 * 1024);
}

TEST(Gunzip, RoundTripsTenMegabytes) {
  const Data plain = sampleData(10 * 1024 * 1024, 11);
  auto gz = gzippedData(plain);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), plain.size());
  auto out = gunzip(*gz);
  ASSERT_TRUE(out);
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing ten megabytes when the check
  // fails.
  EXPECT_TRUE(*out == plain);
  auto again = gunzippedData(*gz);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == plain);
}

TEST(GzipCompression, LevelsMapOntoZlibs) {
  const Data plain = sampleData(40000);
  // The level is a fraction times nine: 1.0 gives 9, and 0.0 gives 0, which stores the data
  // without compressing it.
  EXPECT_EQ(*gzippedDataWithCompressionLevel(plain, 0.5f), rawDeflate(plain, 5, 31));  // 4.5 rounds up
  EXPECT_EQ(*gzippedDataWithCompressionLevel(plain, 1.0f), rawDeflate(plain, 9, 31));
  EXPECT_EQ(*gzippedDataWithCompressionLevel(plain, 0.0f), rawDeflate(plain, 0, 31));
  // gzippedData uses Z_DEFAULT_COMPRESSION. Empty input gives no data rather than an empty member.
  EXPECT_EQ(*gzippedData(plain), rawDeflate(plain, Z_DEFAULT_COMPRESSION, 31));
  EXPECT_FALSE(gzippedDataWithCompressionLevel(plain, 1.2f));  // level 11
  EXPECT_FALSE(gzippedData({}));
  // Incompressible data larger than one output chunk still ends the stream.
  Data noise(100000);
  std::mt19937 rng(3);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // Level 0 makes the output larger than the 100000 random bytes, and the round trip must still
  // restore them exactly.
  EXPECT_EQ(*gunzip(*gzippedDataWithCompressionLevel(noise, 0.0f)), noise);
}

TEST(GzipInflater, ReadsZlibAndGzipStreams) {
  const Data plain = sampleData(30000);
  // gunzippedData detects either wrapper, so zlib (15) and gzip (31) streams both inflate.
  EXPECT_EQ(gunzippedData(rawDeflate(plain, 6, 15)), plain);
  EXPECT_EQ(gunzippedData(rawDeflate(plain, 6, 31)), plain);
  Data gz = rawDeflate(plain, 6, 31);
  // Dropping the last 20 bytes removes the trailer and part of the deflate data.
  EXPECT_FALSE(gunzippedData(Data(gz.begin(), gz.end() - 20)));  // does not end the stream
  EXPECT_FALSE(gunzippedData({}));
  // A single byte is too short for either header.
  EXPECT_FALSE(gunzippedData(Data{0x42}));
  const std::string text = "plain text, no header";
  EXPECT_FALSE(gunzippedData(Data(text.begin(), text.end())));
}

class GunzipFile : public ::testing::Test {
 protected:
  // Every test in this fixture uses the same documents folder and the same source and destination
  // names.
  std::string dir = platform::Sandbox::documents();
  std::string src = dir + "/content.db.gz";
  std::string dst = dir + "/content.db";
  void write(const std::string& path, const Data& d) {
    ASSERT_TRUE(platform::FileManager::defaultManager().writeDataToFile(d, path, false));
  }
  Data read(const std::string& path) { return *platform::FileManager::defaultManager().contentsAtPath(path); }
  // No temporary file is left in the folder.
  std::vector<std::string> entries() { return *platform::FileManager::defaultManager().contentsOfDirectoryAtPath(dir); }
};

TEST_F(GunzipFile, StreamsOneMemberIntoTheDestination) {
  const Data plain = sampleData(3 * 1024 * 1024);
  write(src, *gzippedData(plain));
  // The destination holds "old" beforehand, so a pass proves the file was replaced.
  write(dst, Data{'o', 'l', 'd'});
  Error error;
  // The 64 MiB limit (64 << 20) is well above the 3 MiB of output.
  ASSERT_TRUE(gunzipFile(src, dst, 64ull << 20, &error)) << error.description();
  EXPECT_TRUE(read(dst) == plain);
  EXPECT_EQ(entries(), (std::vector<std::string>{"content.db", "content.db.gz"}));
}

TEST_F(GunzipFile, FailuresLeaveTheDestinationAlone) {
  const Data plain = sampleData(400000);
  const Data gz = *gzippedData(plain);
  Data claims4GiB = gz;
  setTrailerSize(claims4GiB, 0xFFFFFFFFu);
  Data trailing = gz;
  trailing.push_back(0);
  Data twoMembers = gz;
  const Data second = *gzippedData(Data{'a'});
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  Data corrupt = gz;
  // Flipping every bit of the middle byte corrupts the deflate data.
  corrupt[gz.size() / 2] ^= 0xFF;
  Data lyingTrailer = gz;  // claims little, inflates to more than the limit
  // The data inflates to 400000 bytes against a limit of 100000, so the limit, not the trailer,
  // stops the run with Z_BUF_ERROR.
  setTrailerSize(lyingTrailer, 10);

  struct Case {
    const char* name;
    Data input;
    std::uint64_t limit;
    int code;
  };
  // Unlike gunzip, gunzipFile rejects trailing bytes and a second member with Z_DATA_ERROR. A
  // claimed size above the limit of 1 << 20 (1 MiB) gives Z_BUF_ERROR.
  const Case cases[] = {
      {"claims 4 GiB", claims4GiB, 1 << 20, Z_BUF_ERROR},
      {"inflates past the limit", lyingTrailer, 100000, Z_BUF_ERROR},
      {"truncated", Data(gz.begin(), gz.begin() + gz.size() / 3), 1 << 20, Z_BUF_ERROR},
      {"bytes after the member", trailing, 1 << 20, Z_DATA_ERROR},
      {"two members", twoMembers, 1 << 20, Z_DATA_ERROR},
      {"corrupt", corrupt, 1 << 20, Z_DATA_ERROR},
      {"not gzip", Data(5000, 'x'), 1 << 20, Z_DATA_ERROR},
      {"too short", Data(gz.begin(), gz.begin() + 10), 1 << 20, Z_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites both files, so no case sees what the one before it left.
    write(src, c.input);
    write(dst, Data{'o', 'l', 'd'});
    Error error;
    EXPECT_FALSE(gunzipFile(src, dst, c.limit, &error));
    EXPECT_EQ(error.domain, kGunzipErrorDomain);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(read(dst), (Data{'o', 'l', 'd'}));
    EXPECT_EQ(entries(), (std::vector<std::string>{"content.db", "content.db.gz"}));
  }
  Error error;
  // A missing source and a destination in a folder that does not exist both report Z_ERRNO, zlib's
  // code for a file-system error.
  EXPECT_FALSE(gunzipFile(dir + "/missing.gz", dst, 1 << 20, &error));
  EXPECT_EQ(error.code, Z_ERRNO);
  write(src, gz);
  EXPECT_FALSE(gunzipFile(src, dir + "/no/such/folder/x.db", 1 << 20, &error));
  EXPECT_EQ(error.code, Z_ERRNO);
}

}  // namespace
