/*
 * Checks the base64 codec against fixed vectors, the standard alphabet, optional CRLF wrapping at
 * a given width, and a lenient decoder. The decoder skips whitespace and "=" anywhere in the text,
 * but returns nullopt for characters outside the alphabet or for a dangling character that cannot
 * form a byte. The byte-buffer encoder and the string_view encoder must give the same text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/Base64.h"

namespace {

using platform::Data;

// Copies every character of the view as a byte, embedded NULs included, so strings and byte
// buffers can be compared.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// RFC 4648 section 10.
TEST(Base64Test, EncodesTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(platform::base64Encode(bytes(plain)), encoded) << plain;
    EXPECT_EQ(platform::base64Encode(std::string_view(plain)), encoded) << plain;
    EXPECT_EQ(platform::base64Decode(encoded), bytes(plain)) << encoded;
  }
}

TEST(Base64Test, UsesTheStandardAlphabetAndRoundTripsEveryByte) {
  // The bytes 0xfb 0xff 0xbf split into the six-bit values 62, 63, 62 and 63. Those are the two
  // characters where the standard and URL-safe alphabets differ.
  EXPECT_EQ(platform::base64Encode(Data{0xfb, 0xff, 0xbf}), "+/+/");
  Data all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string text = platform::base64Encode(all);
  // 256 bytes make 86 groups of three, the last one short, and each group gives four characters:
  // 86 * 4 = 344. Nothing is wrapped when no width is given.
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text.find_first_of("\r\n-_"), std::string::npos);
  EXPECT_EQ(platform::base64Decode(text), all);
}

TEST(Base64Test, LineBreaks) {
  // 48 bytes are exactly one 64-character line: no break at the end.
  EXPECT_EQ(platform::base64Encode(Data(48, 0), 64), std::string(64, 'A'));
  std::string two = platform::base64Encode(Data(49, 0), 64);
  EXPECT_EQ(two, std::string(64, 'A') + "\r\n" + "AA==");
  std::string wide = platform::base64Encode(Data(120, 0xff), 76);
  EXPECT_EQ(wide.substr(76, 2), "\r\n");
  // 120 bytes encode to 160 characters. At width 76 that is 76 + 76 + 8, so the two CRLFs sit at
  // offsets 76 and 76 + 2 + 76 = 154.
  EXPECT_EQ(wide.size(), 160u + 2 * 2u);  // lines of 76, 76 and 8
  EXPECT_EQ(wide.substr(154, 2), "\r\n");
  EXPECT_EQ(platform::base64Decode(two), Data(49, 0));
}

TEST(Base64Test, DecodingTable) {
  struct Case {
    std::string text;
    std::optional<Data> expected;
  };
  // With "=" dropped, "Zg==Zm9v" leaves six characters, or 36 bits: four whole bytes, and the last
  // four bits are discarded. "Zm9vY" leaves one character past a full group, which is only six
  // bits and so fails.
  const std::vector<Case> cases = {
      {"", Data{}},
      {" \r\n\t", Data{}},
      {"====", Data{}},
      {"Zm9v\r\nYmFy", bytes("foobar")},
      {" Z m 9 v\tYg = =\n", bytes("foob")},
      {"Zm9vYg", bytes("foob")},  // padding is optional
      {"Zm9vYmE", bytes("fooba")},
      {"Zg==Zm9v", Data{0x66, 0x06, 0x66, 0xf6}},  // "=" is skipped wherever it stands...
      {"Z", std::nullopt},                         // ...but a lone final character is not a byte
      {"Zm9vY", std::nullopt},
      {"Zm9*", std::nullopt},          // characters outside the alphabet
      {"Zm9v-_", std::nullopt},        // the URL-safe alphabet is not this one
      {"Zm9v\xc3\xa9", std::nullopt},  // non-ASCII
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::base64Decode(c.text), c.expected);
  }
}

}  // namespace
