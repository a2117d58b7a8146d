/*
 * Tests two Base64 codecs, the string digests and the string helpers. The buffer codec writes into
 * memory the caller provides, ends every full 72-character line with "\r\n" and decodes leniently.
 * The data codec produces unbroken text and rejects incomplete groups with a Base64Error. Both are
 * checked against platform::base64Encode and against each other over many lengths. The digest
 * tests compare md5Digest and hmacSha1DigestWithKey with fixed known answers. The last test covers
 * URL escaping, space folding and case-insensitive search.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/util/Base64Codec.h"
#include "app/util/NSString+Extension.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Strings.h"

namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is ignored, and a non-hex pair
// makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The buffer holds twice the input plus 16, enough for the 4/3 growth and the breaks: 109 bytes
// get 234 slots for 152 written. length goes in as the capacity and comes back as the count
// written.
std::string encodeWithBufferCodec(const std::string& bytes) {
  std::vector<char> out(bytes.size() * 2 + 16);
  std::size_t length = out.size();
  EXPECT_TRUE(
      base64EncodeBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data(), &length));
  return std::string(out.data(), length);
}

TEST(Base64BufferCodec, BreaksAfterEveryFull72CharactersOfOutput) {
  struct Case {
    std::size_t bytes;
    std::size_t written;
    std::size_t lineBreaks;
  };
  // 53 bytes encode to 72 characters, and a full line still ends with a break, so 74 are written.
  // 55 bytes make 76 characters with one break after the first 72, so 78. 108 bytes make 144
  // characters and two breaks, so 148.
  const Case cases[] = {{0, 0, 0}, {1, 4, 0}, {53, 74, 1}, {54, 74, 1}, {55, 78, 1}, {108, 148, 2}, {109, 152, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string input(c.bytes, '\0');
    for (std::size_t i = 0; i < c.bytes; ++i) input[i] = static_cast<char>(i * 7 + 3);
    std::string text = encodeWithBufferCodec(input);
    EXPECT_EQ(text.size(), c.written);
    std::size_t breaks = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
      ++breaks;
      // Each line is 72 characters plus the two-byte break, so every break ends at a multiple of
      // 74.
      EXPECT_EQ((at + 2) % 74, 0u) << "a line break only after 72 characters";
    }
    EXPECT_EQ(breaks, c.lineBreaks);
    // Without the breaks it is the standard encoding.
    EXPECT_EQ(platform::replaceOccurrences(text, "\r\n", ""), platform::base64Encode(input));
  }
  // Short inputs keep standard "=" padding and get no break.
  EXPECT_EQ(encodeWithBufferCodec("A"), "QQ==");
  EXPECT_EQ(encodeWithBufferCodec("AB"), "QUI=");
}

// A 3-byte source needs 4 characters but length offers only 3, so the call fails and leaves both
// the buffer and the length as they were.
TEST(Base64BufferCodec, RefusesTooSmallDestinationsWithoutWriting) {
  const std::uint8_t source[3] = {1, 2, 3};
  char out[8] = "xxxxxxx";
  std::size_t length = 3;
  EXPECT_FALSE(base64EncodeBytes(source, 3, out, &length));
  EXPECT_EQ(std::string(out), "xxxxxxx");
  EXPECT_EQ(length, 3u);

  std::uint8_t decoded[6] = {0, 0, 0, 0, 0, 0};
  std::size_t room = 2;  // "QUJD" may need 3
  EXPECT_FALSE(base64DecodeBytes("QUJD", 4, decoded, &room));
  EXPECT_EQ(decoded[0], '.');
  EXPECT_EQ(decoded[1], '.');
  EXPECT_EQ(decoded[2], 0) << "only the given room is filled";
}

// Characters outside the alphabet are skipped, and "=" ends the data wherever it stands. A short
// last group decodes what it holds: "QUI" carries 18 bits, which is two whole bytes.
TEST(Base64BufferCodec, DecodesSkippingWhitespaceAndStopsAtTheEndMark) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"Q U\r\nJ\tD", "ABC"},  // whitespace anywhere
      {"QU*JD", "ABC"},        // foreign characters skipped
      {"QUJDRA==", "ABCD"},
      {"QQ=QUJD", "A"},  // a "=" in the middle ends the data
      {"QUI", "AB"},     // a short last group
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto data = base64DecodedBytes(c.text);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), c.bytes);
  }
  EXPECT_EQ(base64DecodedSizeEstimate(0), 0u);
  // Five characters are given room for six bytes, two groups of three.
  EXPECT_EQ(base64DecodedSizeEstimate(5), 6u);
}

TEST(Base64DataCodec, PaddingTruncationAndRoundTrips) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  // Unlike the buffer codec, this one needs whole four-character groups. "QUJ" and "QUJDQ" stop
  // mid-group and fail, where the buffer codec read "QUI" as two bytes. "Q===" fails because one
  // character cannot make a byte.
  const std::vector<Case> cases =
      {
          {"QUJD", true, "ABC"},   {"QQ==", true, "A"},  {"QUI=", true, "AB"},
          {"QQ==QUJD", true, "A"},  // after padding the rest is skipped
          {"QU\nJD", true, "ABC"}, {"", true, ""},       {"QUJ", false, ""},
          {"Q", false, ""},        {"QUJDQ", false, ""}, {"Q===", false, ""},
      };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Error error;
    auto data = dataFromBase64String(c.text, &error);
    ASSERT_EQ(data.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(data->begin(), data->end()), c.bytes);
    } else {
      // Every failing case reports the same domain and the premature-end message.
      EXPECT_EQ(error.domain, "Base64Error");
      EXPECT_EQ(error.localizedDescription(), "Premature end of Base64 string");
    }
  }
  // Both codecs agree on every length of a byte run.
  for (std::size_t n = 0; n < 200; n += 7) {
    // Stepping n by 7 reaches every remainder modulo 3 and so every padding form. The longer runs
    // pass 72 characters, so the wrapped text has breaks that the decoders must skip.
    platform::Data bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 5);
    std::string plain = base64EncodedString(bytes);
    std::string wrapped = encodeWithBufferCodec(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(dataFromBase64String(plain), bytes);
    EXPECT_EQ(dataFromBase64String(wrapped), bytes);
    EXPECT_EQ(base64DecodedBytes(plain), bytes);
    EXPECT_EQ(base64DecodedBytes(wrapped), bytes);
  }
  // Empty data encodes to an empty string.
  EXPECT_EQ(base64EncodedString({}), "");
}

TEST(StringDigests, MD5MatchesRFC1321) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("abc\0def", 7), "900150983cd24fb0d6963f7d28e17f72"},  // up to the first NUL
  };
  // The string with an embedded NUL must hash like "abc", so md5Digest reads only up to the first
  // NUL.
  for (const auto& [text, digest] : cases) EXPECT_EQ(md5Digest(text), digest) << text;
}

TEST(StringDigests, HmacSha1MatchesRFC2202) {
  struct Case {
    std::string key;
    std::string data;
    std::string digestHex;
  };
  // This key is the bytes 1 through 25.
  std::string key4;
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digestHex);
    std::string signature = hmacSha1DigestWithKey(c.data, c.key);
    // The 20-byte SHA-1 result is 28 Base64 characters: six full groups of three bytes make 24,
    // and the last two bytes make one padded group of four.
    EXPECT_EQ(signature.size(), 28u);
    // The signature is compared as Base64 of the raw digest bytes, not as hex.
    EXPECT_EQ(signature, platform::base64Encode(fromHex(c.digestHex)));
  }
}

TEST(StringAdditions, EscapingFoldingAndCaseInsensitiveContains) {
  // The space becomes %20, every reserved character is escaped, é becomes its two UTF-8 bytes, and
  // '~' is left as is.
  EXPECT_EQ(urlencodedValue("a b:/?#[]@!$&'()*+,;=é~"),
            "a%20b%3A%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D%C3%A9~");
  EXPECT_EQ(urldecodedValue(urlencodedValue("员工 a/b?c=d")), "员工 a/b?c=d");
  // A "%" without two hex digits after it makes the decode fail with nullopt.
  EXPECT_EQ(urldecodedValue("100%"), std::nullopt);

  const std::pair<std::string, std::string> spaces[] = {
      {"a  b", "a b"}, {"a   b", "a  b"}, {"a    b", "a  b"}, {"a b", "a b"}, {"", ""}};
  // Each pair of spaces becomes one in a single pass, so three spaces become two and four also
  // become two.
  for (const auto& [in, out] : spaces) EXPECT_EQ(getOneSpaceString(in), out) << in;

  EXPECT_TRUE(containsStringCaseInsensitive("HELLO WORLD", "world"));
  EXPECT_TRUE(containsStringCaseInsensitive("员工 Portal", "portal"));
  EXPECT_FALSE(containsStringCaseInsensitive("HELLO", "worlds"));
  EXPECT_FALSE(platform::containsString("HELLO WORLD", "world")) << "the platform's own test stays case-sensitive";
  // This number comes back unchanged.
  EXPECT_EQ(telephoneWithReformat("(021) 555-0100"), "(021) 555-0100");
}

}  // namespace
