/*
 * Builds table-driven encoders that turn bytes into text in a power-of-two base and back.
 * stringEncodingWithString derives everything from the alphabet. The forward table is the alphabet
 * itself. The reverse table maps each ASCII code to a digit value or to a marker for invalid,
 * padding or ignored characters. The named factories add padding, or lower-case and look-alike
 * synonyms, on top. encode and decode both run a bit buffer that moves shift_ bits per character
 * and eight bits per byte.
 */
#include "analytics/TAStringEncoding.h"

#include <numeric>

std::shared_ptr<TAStringEncoding> TAStringEncoding::stringEncodingWithString(const std::string& alphabet) {
  const std::size_t n = alphabet.size();
  // Lengths 0 and 1 fail the first test, and n & (n - 1) is zero only for powers of two, so 32
  // passes and 36 does not.
  if (n < 2 || n > 128 || (n & (n - 1)) != 0) return nullptr;
  std::shared_ptr<TAStringEncoding> e(new TAStringEncoding);
  e->reverseCharMap_.fill(kInvalid);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    // A repeated character would give one character two values, so the whole alphabet is refused.
    if (c >= 128 || e->reverseCharMap_[c] != kInvalid) return nullptr;
    e->reverseCharMap_[c] = static_cast<std::int32_t>(i);
  }
  e->charMap_ = alphabet;
  while ((1u << e->shift_) < n) ++e->shift_;
  e->mask_ = (1u << e->shift_) - 1;
  // padLen_ is the number of characters in the smallest block that ends on a byte boundary: base64
  // lcm(8, 6) / 6 = 4, base32 40 / 5 = 8, hex 8 / 4 = 2.
  e->padLen_ = std::lcm(8, e->shift_) / e->shift_;
  return e;
}

namespace {
std::shared_ptr<TAStringEncoding> padded(std::shared_ptr<TAStringEncoding> e) {
  e->setPaddingChar('=');
  e->setDoPad(true);
  return e;
}
}  // namespace

std::shared_ptr<TAStringEncoding> TAStringEncoding::binaryStringEncoding() { return stringEncodingWithString("01"); }
std::shared_ptr<TAStringEncoding> TAStringEncoding::hexStringEncoding() {
  auto e = stringEncodingWithString("0123456789ABCDEF");
  e->addDecodeSynonyms("AaBbCcDdEeFf");
  return e;
}
std::shared_ptr<TAStringEncoding> TAStringEncoding::rfc4648Base32StringEncoding() {
  return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
}
std::shared_ptr<TAStringEncoding> TAStringEncoding::rfc4648Base32HexStringEncoding() {
  return padded(stringEncodingWithString("0123456789ABCDEFGHIJKLMNOPQRSTUV"));
}
std::shared_ptr<TAStringEncoding> TAStringEncoding::crockfordBase32StringEncoding() {
  auto e = stringEncodingWithString("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  e->addDecodeSynonyms("0oO1iIlLAaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtVvWwXxYyZz");
  return e;
}
std::shared_ptr<TAStringEncoding> TAStringEncoding::rfc4648Base64StringEncoding() {
  return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"));
}
std::shared_ptr<TAStringEncoding> TAStringEncoding::rfc4648Base64WebsafeStringEncoding() {
  return padded(stringEncodingWithString("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
}

// Remembers the last character that already has a value, and gives that value to each following
// character that has none. So "AaBb" makes 'a' decode as 'A'. Characters before the first valued
// one are skipped.
void TAStringEncoding::addDecodeSynonyms(const std::string& synonyms) {
  std::int32_t head = kInvalid;
  for (const char ch : synonyms) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128) continue;
    if (reverseCharMap_[c] >= 0) {
      head = reverseCharMap_[c];
    } else if (head >= 0) {
      reverseCharMap_[c] = head;
    }
  }
}

void TAStringEncoding::ignoreCharacters(const std::string& characters) {
  for (const char ch : characters) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 128) reverseCharMap_[c] = kIgnored;
  }
}

void TAStringEncoding::setPaddingChar(char c) {
  paddingChar_ = c;
  if (static_cast<unsigned char>(c) < 128) reverseCharMap_[static_cast<unsigned char>(c)] = kPadding;
}

std::string TAStringEncoding::encode(const platform::Data& data) const {
  if (data.empty()) return "";
  // The bit count is rounded up to whole characters, then to whole pad blocks: one byte in base64
  // needs ceil(8 / 6) = 2 characters, padded to 4.
  std::size_t length = (8 * data.size() + shift_ - 1) / shift_;
  if (doPad_) length = (length + padLen_ - 1) / padLen_ * padLen_;
  std::string out;
  out.reserve(length);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : data) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= shift_) {
      bits -= shift_;
      out += charMap_[(buffer >> bits) & mask_];
    }
    // Keeps only the bits not yet emitted, so the 32-bit buffer never holds more than shift_ + 7
    // bits.
    buffer &= (1u << bits) - 1;
  }
  // The last partial group is left-aligned and zero-filled: the byte 0x41 in base64 gives 16 then
  // 16, "QQ", and the loop below adds "==".
  if (bits > 0) out += charMap_[(buffer << (shift_ - bits)) & mask_];
  while (out.size() < length) out += paddingChar_;
  return out;
}

std::string TAStringEncoding::encodeString(const std::string& text) const {
  return encode(platform::Data(text.begin(), text.end()));
}

std::optional<platform::Data> TAStringEncoding::decode(const std::string& text) const {
  platform::Data out;
  out.reserve(shift_ * text.size() / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  bool sawPadding = false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 128) return std::nullopt;
    const std::int32_t v = reverseCharMap_[c];
    if (v == kIgnored) continue;
    if (v == kInvalid) return std::nullopt;
    if (v == kPadding) {
      sawPadding = true;
      continue;
    }
    // Padding may be followed only by more padding or by ignored characters, and it is not
    // counted.
    if (sawPadding) return std::nullopt;
    buffer = (buffer << shift_) | static_cast<std::uint32_t>(v);
    bits += shift_;
    // With shift_ at most 7, one character completes at most one byte.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be the zero fill that encode adds: "QR==" leaves 0001 after decoding 'A'
  // and is refused.
  if (bits > 0 && buffer != 0) return std::nullopt;
  return out;
}

std::optional<std::string> TAStringEncoding::stringByDecoding(const std::string& text) const {
  auto data = decode(text);
  if (!data) return std::nullopt;
  return std::string(data->begin(), data->end());
}

std::string TAStringEncoding::description() const {
  return "<Base" + std::to_string(1 << shift_) + " StringEncoder: " + charMap_ + ">";
}
