/*
 * Checks the digest functions against known answers for MD5, SHA-1, SHA-256 and SHA-512, and
 * checks HMAC over SHA-1 and SHA-256. Each digest case runs through the algorithm-parameterised
 * entry point with both string and byte input. The two results must match each other, have
 * digestLength bytes, and give the expected lower-case hexString. The named wrappers must pick the
 * same algorithms, strings must be digested with their embedded NULs, and HMAC must accept empty
 * keys and messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/Digest.h"
#include "platform/crypto/Hmac.h"

namespace {

using platform::Data;
using platform::DigestAlgorithm;

// Builds a byte buffer from every character of the view, NULs included, so the string and byte
// overloads see identical input.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }
// n copies of one byte, used for the repeated-byte keys and messages of the HMAC cases.
Data repeated(std::uint8_t b, std::size_t n) { return Data(n, b); }

struct DigestCase {
  DigestAlgorithm algorithm;
  std::string input;
  std::string hex;
};

// RFC 1321 appendix A.5 and FIPS 180 examples.
TEST(DigestTest, KnownAnswers) {
  // These 56 characters, plus the padding byte and the 8-byte length, overflow one 64-byte block,
  // so these cases cover a second compression block.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The million-character inputs push many blocks through a single call.
  const std::vector<DigestCase> cases = {
      {DigestAlgorithm::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {DigestAlgorithm::MD5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {DigestAlgorithm::SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::SHA1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {DigestAlgorithm::SHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::SHA256, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {DigestAlgorithm::SHA256, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestAlgorithm::SHA512, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e"},
      {DigestAlgorithm::SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
      {DigestAlgorithm::SHA512,
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
       "c7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& c : cases) {
    // The expected hex is used as the trace, so a failing case names itself.
    SCOPED_TRACE(c.hex);
    Data fromText = platform::digest(c.algorithm, std::string_view(c.input));
    // The output size must agree with digestLength: 16, 20, 32 and 64 bytes for MD5, SHA-1,
    // SHA-256 and SHA-512.
    EXPECT_EQ(fromText.size(), platform::digestLength(c.algorithm));
    EXPECT_EQ(platform::hexString(fromText), c.hex);
    // The byte-buffer overload must give exactly the digest of the string_view overload for the
    // same bytes.
    EXPECT_EQ(platform::digest(c.algorithm, bytes(c.input)), fromText);
  }
}

TEST(DigestTest, NamedFunctionsPickTheirAlgorithm) {
  EXPECT_EQ(platform::hexString(platform::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(platform::hexString(platform::sha1(bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 32 and 64 bytes are the SHA-256 and SHA-512 output lengths; only the sizes are checked here.
  EXPECT_EQ(platform::sha256("abc").size(), 32u);
  EXPECT_EQ(platform::sha512(Data{}).size(), 64u);
  EXPECT_EQ(platform::hexString(platform::md5(Data{})), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(DigestTest, EmbeddedNulBytesAreDigested) {
  // A string is digested as all of its bytes; cutting at the first NUL is the caller's choice.
  std::string withNul("a\0b", 3);
  // If the string were cut at its first NUL it would digest as "a", and the two digests would be
  // equal.
  EXPECT_NE(platform::md5(withNul), platform::md5("a"));
  EXPECT_EQ(platform::md5(withNul), platform::md5(Data{'a', 0, 'b'}));
}

TEST(DigestTest, HexStringCases) {
  Data all = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xff};
  // Each byte gives exactly two digits, keeping the leading zero, in lower case by default.
  EXPECT_EQ(platform::hexString(all), "00010f107f80abff");
  // A true second argument switches the digits a-f to upper case and changes nothing else.
  EXPECT_EQ(platform::hexString(all, true), "00010F107F80ABFF");
  EXPECT_EQ(platform::hexString(Data{}), "");
}

struct HmacCase {
  DigestAlgorithm algorithm;
  Data key;
  Data message;
  std::string hex;
};

// RFC 2202 (HMAC-SHA-1) and RFC 4231 (HMAC-SHA-256) test cases 1, 2, 3 and 6; the last ones
// use keys longer than a block, which must be hashed first.
TEST(HmacTest, KnownAnswers) {
  const Data largeKeyMessage = bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  // The 80-byte and 131-byte keys exceed the 64-byte block of SHA-1 and SHA-256, so hmac must
  // first replace them by their digest. The shorter keys are zero-padded to the block directly.
  const std::vector<HmacCase> cases = {
      {DigestAlgorithm::SHA1, repeated(0x0b, 20), bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {DigestAlgorithm::SHA1, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {DigestAlgorithm::SHA1, repeated(0xaa, 20), repeated(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {DigestAlgorithm::SHA1, repeated(0xaa, 80), largeKeyMessage, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {DigestAlgorithm::SHA256, repeated(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {DigestAlgorithm::SHA256, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {DigestAlgorithm::SHA256, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {DigestAlgorithm::SHA256, repeated(0xaa, 131), largeKeyMessage,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // Only the hex form is compared, so the tag length is covered by the expected string itself.
    EXPECT_EQ(platform::hexString(platform::hmac(c.algorithm, c.key, c.message)), c.hex);
  }
}

TEST(HmacTest, NamedFunctionsAndStringForms) {
  // The string_view form of hmacSha1 must match the byte-based hmac result for the same key and
  // message.
  EXPECT_EQ(platform::hexString(platform::hmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(platform::hexString(platform::hmacSha256(bytes("Jefe"), bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The tag length equals the digest length, 20 bytes for SHA-1 and 32 for SHA-256, whatever the
  // key and message.
  EXPECT_EQ(platform::hmacSha1("k", "m").size(), 20u);
  EXPECT_EQ(platform::hmacSha256("k", "m").size(), 32u);
}

TEST(HmacTest, EmptyKeyAndMessage) {
  // A MAC key that was never set arrives as the empty string; it must still sign.
  EXPECT_EQ(platform::hexString(platform::hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(platform::hexString(platform::hmacSha1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  // An empty key is padded like any other short key, so a single message byte must still change
  // the tag.
  EXPECT_NE(platform::hmacSha256("", "x"), platform::hmacSha256("", ""));
}

}  // namespace
