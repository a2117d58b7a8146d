/*
 * Tests the AES-256-CBC encrypt and decrypt helpers. It checks a published known-answer vector,
 * that string keys are zero-padded or cut to 32 bytes with an all-zero IV by default, that output
 * lengths follow PKCS#7, and that malformed ciphertext or IVs give nullopt. Most tests also
 * decrypt what they encrypted and expect the original bytes back. The helpers fromHex and bytes
 * turn test literals into Data.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Aes.h"
#include "platform/crypto/Digest.h"

namespace {

using platform::Data;

// Reads two hex digits per byte. The loop needs i + 1 inside the string, so a trailing odd digit
// is dropped.
Data fromHex(std::string_view hex) {
  Data out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Copies the characters as raw bytes, with no terminating zero.
Data bytes(std::string_view s) { return Data(s.begin(), s.end()); }

// NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt): four full blocks, then the padding block that
// PKCS#7 adds to input that is already block-aligned.
TEST(AesTest, NistCbcVectorWithPadding) {
  const Data key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Data iv = fromHex("000102030405060708090a0b0c0d0e0f");
  const Data plain = fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string expected =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
      "3f461796d6b0d6b2e0c2a72b4d80e644";

  // The 64 plaintext bytes are exactly four blocks, so the expected 80 bytes end with a fifth
  // block made only of padding.
  auto cipher = platform::aes256CbcEncrypt(plain, key, &iv);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(platform::hexString(*cipher), expected);
  auto back = platform::aes256CbcDecrypt(*cipher, key, &iv);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
}

// The application's callers pass a key string and no IV: the key is zero-padded to 32 bytes
// and the IV is all zeros.
TEST(AesTest, StringKeyIsZeroPaddedAndIvDefaultsToZero) {
  const Data plain = bytes("Tollivance payslip");
  auto cipher = platform::aes256CbcEncrypt(plain, "secret");
  ASSERT_TRUE(cipher);
  EXPECT_EQ(platform::hexString(*cipher), "73638d52ee31d491e5c2e504118b3a2c3c3ab33f5a9555e4b80ec5c44a226c52");

  Data paddedKey = bytes("secret");
  // Builds by hand what the string-key overload builds, so the two calls must give the same
  // ciphertext.
  paddedKey.resize(32, 0);
  const Data zeroIv(16, 0);
  EXPECT_EQ(platform::aes256CbcEncrypt(plain, paddedKey, &zeroIv), cipher);
  EXPECT_EQ(platform::aes256CbcDecrypt(*cipher, "secret"), plain);
}

TEST(AesTest, LongKeysAreCutAfter32Bytes) {
  const std::string key32(32, 'k');
  const Data plain = bytes("payload");
  auto a = platform::aes256CbcEncrypt(plain, key32);
  auto b = platform::aes256CbcEncrypt(plain, key32 + "ignored tail");
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  // A 31-byte key is padded with one zero byte where key32 has a 32nd 'k', so the ciphertext must
  // differ.
  EXPECT_NE(platform::aes256CbcEncrypt(plain, std::string(31, 'k')), a);
}

TEST(AesTest, OutputLengthFollowsPkcs7) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u}) {
    SCOPED_TRACE(n);
    Data plain(n, 0x5a);
    auto cipher = platform::aes256CbcEncrypt(plain, "k");
    ASSERT_TRUE(cipher);
    // PKCS#7 always adds 1 to 16 bytes. For example, n = 15 gives 16, n = 16 gives 32, and n = 0
    // gives a single block of padding.
    EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(platform::aes256CbcDecrypt(*cipher, "k"), plain);
  }
}

TEST(AesTest, DecryptionFailuresGiveNullopt) {
  const Data key(32, 7);
  auto cipher = platform::aes256CbcEncrypt(Data(16, 0), key);
  ASSERT_TRUE(cipher);
  // Sixteen zero bytes plus a full padding block.
  ASSERT_EQ(cipher->size(), 32u);

  // The first block alone decrypts (zero IV) to sixteen zero bytes: padding byte 0 is invalid.
  Data firstBlock(cipher->begin(), cipher->begin() + 16);
  EXPECT_FALSE(platform::aes256CbcDecrypt(firstBlock, key));

  // A length that is not a multiple of 16, or an empty input, cannot be CBC ciphertext.
  Data ragged = *cipher;
  ragged.pop_back();
  EXPECT_FALSE(platform::aes256CbcDecrypt(ragged, key));
  EXPECT_FALSE(platform::aes256CbcDecrypt(Data{}, key));

  // An IV must be 16 bytes, and an 8-byte one makes both directions fail rather than being padded.
  const Data shortIv(8, 0);
  EXPECT_FALSE(platform::aes256CbcEncrypt(Data(16, 0), key, &shortIv));
  EXPECT_FALSE(platform::aes256CbcDecrypt(*cipher, key, &shortIv));
}

TEST(AesTest, IvChangesTheCiphertext) {
  const Data plain = bytes("same text");
  const Data iv(16, 1);
  auto withIv = platform::aes256CbcEncrypt(plain, "k", &iv);
  ASSERT_TRUE(withIv);
  // An IV of ones gives different output from the default zero IV, and decryption needs that same
  // IV back.
  EXPECT_NE(withIv, platform::aes256CbcEncrypt(plain, "k"));
  EXPECT_EQ(platform::aes256CbcDecrypt(*withIv, "k", &iv), plain);
}

}  // namespace
