/*
 * Thin wrappers that pass text to the platform's string, digest and HMAC routines and to the
 * base64 codec.
 */
#include "app/util/NSString+Extension.h"

#include "app/util/Base64Codec.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Hmac.h"
#include "platform/foundation/Strings.h"

std::string urlencodedValue(std::string_view text) { return platform::percentEscape(text, "", ":/?#[]@!$&'()*+,;="); }

std::optional<std::string> urldecodedValue(std::string_view text) { return platform::percentUnescape(text); }

std::string hmacSha1DigestWithKey(std::string_view text, std::string_view key) {
  platform::Data mac = platform::hmacSha1(key, text);
  // A 20-byte SHA-1 MAC encodes to 28 characters, which fits the 32-byte buffer; an encoder
  // failure returns an empty string.
  char out[32];
  std::size_t length = sizeof out;
  if (!base64EncodeBytes(mac.data(), mac.size(), out, &length)) return {};
  return std::string(out, length);
}

std::string md5Digest(std::string_view text) {
  std::size_t nul = text.find('\0');
  // Text after the first NUL is not hashed.
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return platform::hexString(platform::md5(text));
}

std::optional<platform::Data> base64DecodedBytes(std::string_view text) {
  // Sized from the estimate, then shrunk to the length the decoder reports; nullopt when decoding
  // fails.
  platform::Data out(base64DecodedSizeEstimate(text.size()));
  std::size_t length = out.size();
  if (!base64DecodeBytes(text.data(), text.size(), out.data(), &length)) return std::nullopt;
  out.resize(length);
  return out;
}

std::string getOneSpaceString(std::string_view text) { return platform::replaceOccurrences(text, "  ", " "); }

bool containsStringCaseInsensitive(std::string_view text, std::string_view other) {
  return platform::containsString(platform::lowercase(text), platform::lowercase(other));
}

std::string telephoneWithReformat(std::string_view text) { return std::string(text); }
