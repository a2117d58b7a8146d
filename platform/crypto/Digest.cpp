/*
 * Computes MD5, SHA-1, SHA-256 and SHA-512 digests with one EVP_Digest call per input. Overloads
 * take raw bytes, Data or text, and hexString formats a result as hexadecimal text.
 */
#include "platform/crypto/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {

namespace {
const EVP_MD* mdFor(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA256: return EVP_sha256();
    case DigestAlgorithm::SHA512: return EVP_sha512();
  }
  // Reached only for a value outside the four enumerators; such a value is digested as SHA-256.
  return EVP_sha256();
}
}  // namespace

std::size_t digestLength(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return 16;
    case DigestAlgorithm::SHA1: return 20;
    case DigestAlgorithm::SHA256: return 32;
    case DigestAlgorithm::SHA512: return 64;
  }
  // Gives 0 for a value outside the enumerators, unlike mdFor, which falls back to SHA-256.
  return 0;
}

Data digest(DigestAlgorithm algorithm, const void* bytes, std::size_t length) {
  static const unsigned char kEmpty = 0;
  // Sized for the largest digest OpenSSL supports, then trimmed to outLength (for example 20 for
  // SHA-1).
  Data out(EVP_MAX_MD_SIZE);
  unsigned int outLength = 0;
  // An empty input passes the address of a static byte rather than a data pointer that may be
  // null; with length 0 that byte is never read.
  if (EVP_Digest(length ? bytes : &kEmpty, length, out.data(), &outLength, mdFor(algorithm), nullptr) != 1) {
    // Only a broken OpenSSL installation gets here; a wrong digest must never pass silently.
    throw std::runtime_error("digest computation failed");
  }
  out.resize(outLength);
  return out;
}

Data digest(DigestAlgorithm algorithm, const Data& bytes) { return digest(algorithm, bytes.data(), bytes.size()); }
Data digest(DigestAlgorithm algorithm, std::string_view text) { return digest(algorithm, text.data(), text.size()); }

Data md5(const Data& bytes) { return digest(DigestAlgorithm::MD5, bytes); }
Data md5(std::string_view text) { return digest(DigestAlgorithm::MD5, text); }
Data sha1(const Data& bytes) { return digest(DigestAlgorithm::SHA1, bytes); }
Data sha1(std::string_view text) { return digest(DigestAlgorithm::SHA1, text); }
Data sha256(const Data& bytes) { return digest(DigestAlgorithm::SHA256, bytes); }
Data sha256(std::string_view text) { return digest(DigestAlgorithm::SHA256, text); }
Data sha512(const Data& bytes) { return digest(DigestAlgorithm::SHA512, bytes); }
Data sha512(std::string_view text) { return digest(DigestAlgorithm::SHA512, text); }

std::string hexString(const Data& bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so the byte 0xAB becomes "ab", or "AB" when upperCase is set.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace platform
