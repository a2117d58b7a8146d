/*
 * Implements the base64 routines declared beside it. Buffer encoding hands the work to the
 * platform encoder with a 72-character line length, and only adds the room check and a break after
 * a full last line. The buffer decoder looks each ASCII code up in a precomputed table. The data
 * decoder instead finds each character in the alphabet. Both decoders pack four 6-bit values into
 * three bytes and turn a leftover group of two or three values into one or two bytes.
 */
#include "app/util/Base64Codec.h"

#include <array>
#include <cstring>

#include "platform/foundation/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Output characters per line; base64EncodeBytes reserves two extra characters of room for each
// full line.
constexpr std::size_t kLineLength = 72;

// The negative markers never collide with the alphabet indices 0..63, so the decoder can test v <
// 0 once to skip both kinds of character.
enum : std::int8_t { kIgnored = -1, kWhitespace = -2, kEndMark = -3 };

// Values of the 128 ASCII codes for the buffer decoder.
constexpr std::array<std::int8_t, 128> makeBufferTable() {
  std::array<std::int8_t, 128> t{};
  for (auto& v : t) v = kIgnored;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[static_cast<unsigned char>(c)] = kWhitespace;
  // "=" gets its own marker so the buffer decoder stops there instead of skipping it.
  t['='] = kEndMark;
  return t;
}
constexpr auto kBufferTable = makeBufferTable();

}  // namespace

// Example: 10 characters give (10 + 3) / 4 * 3 = 9 bytes. Every character counts here, whitespace
// included, so this is an upper bound on what decoding writes.
std::size_t base64DecodedSizeEstimate(std::size_t characterCount) { return (characterCount + 3) / 4 * 3; }

bool base64EncodeBytes(const std::uint8_t* source, std::size_t length, char* destination,
                       std::size_t* destinationLength) {
  if (destinationLength == nullptr || (source == nullptr && length > 0)) return false;
  std::size_t characters = (length + 2) / 3 * 4;
  // Example: 54 bytes give 72 characters and 72 + 2 = 74 of room. 55 bytes give 76 characters and
  // 78 of room, for the one break after the first line.
  std::size_t needed = characters + 2 * (characters / kLineLength);
  if (*destinationLength < needed || (destination == nullptr && needed > 0)) return false;
  // The platform encoder breaks between lines; this codec also ends a full last line.
  std::string text = platform::base64Encode(source, length, kLineLength);
  if (characters > 0 && characters % kLineLength == 0) text += "\r\n";
  std::memcpy(destination, text.data(), text.size());
  *destinationLength = text.size();
  return true;
}

bool base64DecodeBytes(const char* source, std::size_t length, std::uint8_t* destination,
                       std::size_t* destinationLength) {
  if (destinationLength == nullptr) return false;
  if (destination != nullptr) std::memset(destination, '.', *destinationLength);
  if (*destinationLength < base64DecodedSizeEstimate(length)) return false;
  if (source == nullptr && length > 0) return false;
  std::size_t written = 0;
  std::uint8_t group[4];
  int count = 0;
  for (std::size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(source[i]);
    // Codes of 128 and above are skipped before the lookup, because the table has only 128
    // entries.
    if (c >= 128) continue;
    std::int8_t v = kBufferTable[c];
    if (v == kEndMark) break;
    if (v < 0) continue;
    group[count++] = static_cast<std::uint8_t>(v);
    if (count == 4) {
      destination[written++] = static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4);
      destination[written++] = static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2);
      destination[written++] = static_cast<std::uint8_t>(group[2] << 6 | group[3]);
      count = 0;
    }
  }
  // Leftover values: two give one byte and three give two. A single leftover value carries too few
  // bits for a byte and is dropped.
  if (count >= 2) destination[written++] = static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4);
  if (count >= 3) destination[written++] = static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2);
  *destinationLength = written;
  return true;
}

std::optional<platform::Data> dataFromBase64String(std::string_view text, platform::Error* error) {
  platform::Data out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint8_t group[4];
  int count = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // Padding ends the data: a group of two characters gives one byte, of three two bytes.
      if (count == 0) return out;
      // A lone character before "=" leaves the loop and reaches the premature-end error below.
      if (count == 1) break;
      out.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
      if (count == 3) out.push_back(static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2));
      return out;
    }
    // The zero check is needed because strchr also finds the alphabet's terminating null, which
    // would yield index 64.
    const char* at = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
    if (at == nullptr) continue;
    group[count++] = static_cast<std::uint8_t>(at - kAlphabet);
    if (count == 4) {
      out.push_back(static_cast<std::uint8_t>(group[0] << 2 | group[1] >> 4));
      out.push_back(static_cast<std::uint8_t>(group[1] << 4 | group[2] >> 2));
      out.push_back(static_cast<std::uint8_t>(group[2] << 6 | group[3]));
      count = 0;
    }
  }
  // Any group left unfinished without "=", even one of two or three characters, is reported as a
  // premature end, unlike in the buffer decoder.
  if (count == 0) return out;
  if (error != nullptr) *error = platform::Error::withDescription(kBase64ErrorDomain, 1, kBase64PrematureEndReason);
  return std::nullopt;
}

std::string base64EncodedString(const platform::Data& data) { return platform::base64Encode(data); }
