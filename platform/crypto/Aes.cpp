/*
 * Runs AES-256-CBC with PKCS#7 padding through OpenSSL's EVP interface. All four public functions
 * hand off to run, and they differ only in how the key arrives. run checks the sizes, builds the
 * padded key, and encrypts or decrypts in one update-and-final pass. The key copy is wiped when it
 * leaves scope, and the output buffer is wiped before any failure returns.
 */
#include "platform/crypto/Aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace platform {

namespace {
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Zero-filled 32 bytes with the caller's key bytes copied in (cut after 32).
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key(const void* key, std::size_t length) { std::memcpy(bytes.data(), key, std::min(length, kKeySize)); }
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<Data> run(bool encrypt, const Data& input, const void* keyBytes, std::size_t keyLength, const Data* iv) {
  if (iv && iv->size() != kBlockSize) return std::nullopt;
  // Keeps input.size() + kBlockSize within int, because EVP_CipherUpdate takes an int length and
  // the output buffer adds one block.
  if (input.size() > static_cast<std::size_t>(INT_MAX) - kBlockSize) return std::nullopt;
  // Padding always adds at least one block, so valid ciphertext is one or more whole 16-byte
  // blocks.
  if (!encrypt && (input.empty() || input.size() % kBlockSize != 0)) return std::nullopt;

  Key key(keyBytes, keyLength);
  std::array<unsigned char, kBlockSize> zeroIv{};
  const unsigned char* ivBytes = iv ? iv->data() : zeroIv.data();

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes.data(), ivBytes, encrypt ? 1 : 0) != 1) {
    return std::nullopt;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 1);

  // Padding grows the input by at most one block. For example, a 32-byte plaintext becomes 48
  // bytes, and a 20-byte one becomes 32.
  Data out(input.size() + kBlockSize);
  int written = 0;
  int finalWritten = 0;
  // An empty plaintext skips the update; the final call alone then emits one full 16-byte padding
  // block.
  if (!input.empty() &&
      EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // On decryption, a wrong key or damaged data usually fails here, when the padding is checked.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &finalWritten) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // Trims the buffer to the bytes actually produced, which on decryption drops the removed
  // padding.
  out.resize(static_cast<std::size_t>(written + finalWritten));
  return out;
}
}  // namespace

std::optional<Data> aes256CbcEncrypt(const Data& plain, const Data& key, const Data* iv) {
  return run(true, plain, key.data(), key.size(), iv);
}
std::optional<Data> aes256CbcEncrypt(const Data& plain, std::string_view key, const Data* iv) {
  return run(true, plain, key.data(), key.size(), iv);
}
std::optional<Data> aes256CbcDecrypt(const Data& cipher, const Data& key, const Data* iv) {
  return run(false, cipher, key.data(), key.size(), iv);
}
std::optional<Data> aes256CbcDecrypt(const Data& cipher, std::string_view key, const Data* iv) {
  return run(false, cipher, key.data(), key.size(), iv);
}

}  // namespace platform
