/*
 * Hashes and checks passwords, makes random tokens and their digests, and computes the HMACs and
 * JWT signatures the service signs with, using OpenSSL's SHA-256 and SHA-1 functions and the
 * platform's base64, digest and random helpers. hashPassword runs pbkdf2 with a fresh salt and
 * writes a four-field '$'-separated text. verifyPassword parses that text back and recomputes the
 * hash with the stored salt and count. pbkdf2 and keyedMac both hash the key into HMAC inner and
 * outer states once and copy those states for each message; keyedMac also keeps them per thread
 * across calls. Local key buffers and hashing states are wiped with OPENSSL_cleanse after use.
 */
#include "service/ServiceCrypto.h"

// The SHA-256 block function itself, for PBKDF2's keyed states (deprecated for applications
// that need no more than EVP's digests; service/CMakeLists.txt lets the library use it).
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/SecureRandom.h"

namespace service {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr int kHashLength = 32;

// PBKDF2-HMAC-SHA-256 of one block (the 32 bytes kept), what PKCS5_PBKDF2_HMAC answers: the
// keyed inner and outer hashing states are made once and copied for each of the iterations,
// two SHA-256 blocks each, where the library's own makes and frees contexts every time (about
// eight times the work, which a login under load waits for).
platform::Data pbkdf2(std::string_view password, const platform::Data& salt, int iterations) {
  static_assert(kHashLength == SHA256_DIGEST_LENGTH);
  // The HMAC key block: a password longer than one 64-byte SHA-256 block is replaced by its
  // digest, and a shorter one is zero-padded, as the HMAC standard requires.
  unsigned char key[SHA256_CBLOCK] = {};
  if (password.size() > SHA256_CBLOCK)
    SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
  else std::memcpy(key, password.data(), password.size());
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer;
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);

  unsigned char u[SHA256_DIGEST_LENGTH];
  // Computes HMAC(first || second) into u. Passing u itself as `first` works because the inner
  // copy consumes u before SHA256_Final overwrites it.
  auto mac = [&](const unsigned char* first, std::size_t firstLength, const unsigned char* second,
                 std::size_t secondLength) {
    SHA256_CTX ctx = inner;
    SHA256_Update(&ctx, first, firstLength);
    if (secondLength) SHA256_Update(&ctx, second, secondLength);
    SHA256_Final(u, &ctx);
    ctx = outer;
    SHA256_Update(&ctx, u, sizeof u);
    SHA256_Final(u, &ctx);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  };
  // Block index 1 as a big-endian 32-bit number, appended to the salt for PBKDF2's first round.
  // Only this one block is derived, so the result is 32 bytes.
  static const unsigned char kFirstBlock[4] = {0, 0, 0, 1};
  mac(salt.data(), salt.size(), kFirstBlock, sizeof kFirstBlock);
  platform::Data out(u, u + sizeof u);
  // U1 is already in out, and each further round MACs the previous U and XORs it in. An iteration
  // count of 1 or less therefore yields U1 alone.
  for (int i = 1; i < iterations; ++i) {
    mac(u, sizeof u, nullptr, 0);
    for (std::size_t b = 0; b < sizeof u; ++b) out[b] ^= u[b];
  }
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  return out;
}

// Throws when the platform source reports failure, so callers never receive a salt or token from a
// failed draw.
platform::Data randomBytes(std::size_t n) {
  platform::Data bytes;
  if (!platform::secureRandomBytes(n, bytes)) throw std::runtime_error("no secure random bytes");
  return bytes;
}

}  // namespace

std::string hashPassword(std::string_view password, int iterations) {
  // A fresh 16-byte salt per hash means equal passwords store different texts. For example, 20000
  // iterations gives "pbkdf2-sha256$20000$" followed by 24 base64 characters of salt, '$', and 44
  // characters of hash.
  platform::Data salt = randomBytes(16);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + platform::base64Encode(salt) + "$" +
         platform::base64Encode(pbkdf2(password, salt, iterations));
}

bool verifyPassword(std::string_view password, std::string_view stored) {
  // scheme $ iterations $ salt $ hash
  std::string_view parts[4];
  std::size_t start = 0;
  // Splits at the first three '$'; the fourth field is the rest of the text. A missing separator
  // returns false before anything is decoded.
  for (int i = 0; i < 4; ++i) {
    std::size_t end = i < 3 ? stored.find('$', start) : stored.size();
    if (end == std::string_view::npos) return false;
    parts[i] = stored.substr(start, end - start);
    start = end + 1;
  }
  if (parts[0] != kScheme) return false;
  int iterations = 0;
  auto [ptr, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The count must be all digits, with no sign, space or trailing text, and at most ten million.
  // That bounds the work one stored form can demand of a verification.
  if (ec != std::errc() || ptr != parts[1].data() + parts[1].size() || iterations < 1 || iterations > 10000000)
    return false;
  auto salt = platform::base64Decode(parts[2]);
  auto expected = platform::base64Decode(parts[3]);
  if (!salt || !expected || expected->size() != kHashLength) return false;
  platform::Data actual = pbkdf2(password, *salt, iterations);
  return CRYPTO_memcmp(actual.data(), expected->data(), kHashLength) == 0;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still spend the time of a comparison so the length difference alone shows little.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64UrlEncode(const platform::Data& bytes) {
  std::string text = platform::base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::string base64UrlEncode(std::string_view text) { return base64UrlEncode(platform::Data(text.begin(), text.end())); }

std::string randomToken(std::size_t bytes) { return base64UrlEncode(randomBytes(bytes)); }

std::string tokenDigest(std::string_view token) { return platform::hexString(platform::sha256(token)); }

namespace {

// The inner and outer hashing states of one key, made once: a signature then costs the hashing
// of its message and of one digest.
template <typename Ctx>
struct KeyedState {
  Ctx inner, outer;
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Ctx, std::size_t Block, std::size_t Length>
std::size_t keyedMac(std::string_view key, std::string_view message, unsigned char* out, int (*init)(Ctx*),
                     int (*update)(Ctx*, const void*, std::size_t), int (*final)(unsigned char*, Ctx*),
                     unsigned char* (*digest)(const unsigned char*, std::size_t, unsigned char*)) {
  constexpr std::size_t kKeys = 32;
  // A per-thread cache of prepared states, keyed by key text. The transparent hash and
  // std::equal_to<> let find() take the string_view without building a string. Once 32 keys are
  // held, adding another wipes and drops all of them rather than evicting one.
  thread_local std::unordered_map<std::string, KeyedState<Ctx>, TransparentHash, std::equal_to<>> keyed;
  auto it = keyed.find(key);
  if (it == keyed.end()) {
    unsigned char block[Block] = {};
    if (key.size() > Block) digest(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    else if (!key.empty()) std::memcpy(block, key.data(), key.size());
    unsigned char pad[Block];
    KeyedState<Ctx> state;
    for (std::size_t i = 0; i < Block; ++i) pad[i] = block[i] ^ 0x36;
    init(&state.inner);
    update(&state.inner, pad, Block);
    for (std::size_t i = 0; i < Block; ++i) pad[i] = block[i] ^ 0x5c;
    init(&state.outer);
    update(&state.outer, pad, Block);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    if (keyed.size() >= kKeys) {
      for (auto& [name, kept] : keyed) OPENSSL_cleanse(&kept, sizeof kept);
      keyed.clear();
    }
    it = keyed.emplace(std::string(key), state).first;
    OPENSSL_cleanse(&state, sizeof state);
  }
  // The inner digest goes into out and is then hashed by the outer state back into out. out must
  // therefore hold Length bytes: 32 for SHA-256, 20 for SHA-1.
  Ctx ctx = it->second.inner;
  if (!message.empty()) update(&ctx, message.data(), message.size());
  final(out, &ctx);
  ctx = it->second.outer;
  update(&ctx, out, Length);
  final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return Length;
}

}  // namespace

std::size_t requestMac(bool sha256, std::string_view key, std::string_view message, unsigned char* out) {
  if (sha256)
    return keyedMac<SHA256_CTX, SHA256_CBLOCK, SHA256_DIGEST_LENGTH>(key, message, out, SHA256_Init, SHA256_Update,
                                                                     SHA256_Final, SHA256);
  return keyedMac<SHA_CTX, SHA_CBLOCK, SHA_DIGEST_LENGTH>(key, message, out, SHA1_Init, SHA1_Update, SHA1_Final, SHA1);
}

platform::Data requestMac(bool sha256, std::string_view key, std::string_view message) {
  unsigned char out[kMaxRequestMacLength];
  return platform::Data(out, out + requestMac(sha256, key, message, out));
}

std::string makeJwtHS256(std::string_view payloadJson, std::string_view secret) {
  std::string input =
      base64UrlEncode(std::string_view(R"({"alg":"HS256","typ":"JWT"})")) + "." + base64UrlEncode(payloadJson);
  // The signature is HMAC-SHA-256 over the encoded header and payload joined by '.', appended as
  // the third URL-safe part.
  return input + "." + base64UrlEncode(platform::hmacSha256(secret, input));
}

}  // namespace service
