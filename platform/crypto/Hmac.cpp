/*
 * Computes HMAC over MD5, SHA-1, SHA-256 or SHA-512 through OpenSSL's EVP_MAC interface. The HMAC
 * method is fetched once and shared by all calls. Each call creates its own context, names the
 * digest as a parameter, and runs init, update and final in that order. Any failure throws instead
 * of returning a short or empty result.
 */
#include "platform/crypto/Hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>

namespace platform {

namespace {
const char* digestName(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::MD5: return "MD5";
    case DigestAlgorithm::SHA1: return "SHA1";
    case DigestAlgorithm::SHA256: return "SHA256";
    case DigestAlgorithm::SHA512: return "SHA512";
  }
  return "SHA256";
}

// Fetched once; an EVP_MAC may be shared by any number of contexts and threads.
EVP_MAC* hmacMethod() {
  // A function-local static is initialised once, even with several threads. If the fetch fails, it
  // stays null and every call throws at the context check.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
}  // namespace

Data hmac(DigestAlgorithm algorithm, const void* key, std::size_t keyLength, const void* message,
          std::size_t messageLength) {
  // HMAC pads the key with zeros to the block size, so the empty key and a single zero byte are
  // the same key; OpenSSL wants at least one byte.
  static const unsigned char kZero = 0;
  if (keyLength == 0) {
    key = &kZero;
    keyLength = 1;
  }
  EVP_MAC* method = hmacMethod();
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(method ? EVP_MAC_CTX_new(method) : nullptr);
  if (!ctx) throw std::runtime_error("HMAC unavailable");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(algorithm)), 0),
      OSSL_PARAM_construct_end()};
  // Sized for the largest digest, then trimmed to outLength, for example 32 bytes for SHA-256.
  Data out(EVP_MAX_MD_SIZE);
  std::size_t outLength = 0;
  // An empty message skips the update, so init is followed directly by final; the three steps must
  // run in this order on the same context.
  if (EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(key), keyLength, params) != 1 ||
      (messageLength && EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(message), messageLength) != 1) ||
      EVP_MAC_final(ctx.get(), out.data(), &outLength, out.size()) != 1) {
    throw std::runtime_error("HMAC computation failed");
  }
  out.resize(outLength);
  return out;
}

// The Data and string overloads forward pointer and size unchanged, so an empty key from either
// overload still gets the one-zero-byte substitution.
Data hmac(DigestAlgorithm algorithm, const Data& key, const Data& message) {
  return hmac(algorithm, key.data(), key.size(), message.data(), message.size());
}
Data hmac(DigestAlgorithm algorithm, std::string_view key, std::string_view message) {
  return hmac(algorithm, key.data(), key.size(), message.data(), message.size());
}

Data hmacSha1(const Data& key, const Data& message) { return hmac(DigestAlgorithm::SHA1, key, message); }
Data hmacSha1(std::string_view key, std::string_view message) { return hmac(DigestAlgorithm::SHA1, key, message); }
Data hmacSha256(const Data& key, const Data& message) { return hmac(DigestAlgorithm::SHA256, key, message); }
Data hmacSha256(std::string_view key, std::string_view message) { return hmac(DigestAlgorithm::SHA256, key, message); }

}  // namespace platform
