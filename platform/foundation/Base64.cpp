/*
 * Encodes bytes as base64 by turning each 3-byte group into four alphabet characters, pads the
 * last group with "=", and can break the output into lines with CRLF. Decoding looks each
 * character up in a 256-entry table built at compile time from the alphabet, in which whitespace
 * and "=" are marked to be skipped and every other byte is marked invalid. Each accepted character
 * adds 6 bits; every full set of four characters gives out three bytes, and the leftover bits of a
 * final short group give one or two more bytes.
 */
#include "platform/foundation/Base64.h"

#include <array>
#include <cstdint>

namespace platform {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are negative, so they can never be confused with alphabet indices 0 to 63.
enum : std::int8_t { kInvalid = -1, kSkip = -2 };

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f', '='}) t[c] = kSkip;
  return t;
}
constexpr std::array<std::int8_t, 256> kTable = makeTable();
}  // namespace

std::string base64Encode(const void* bytes, std::size_t length, std::size_t lineLength) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::size_t encoded = (length + 2) / 3 * 4;
  std::string out;
  // Room is reserved for one CRLF per full line, which may be one more than is needed.
  out.reserve(encoded + (lineLength ? encoded / lineLength * 2 : 0));
  std::size_t column = 0;
  auto put = [&](char c) {
    // The break is put in before a character rather than after one, so output of exactly
    // lineLength characters gets no trailing CRLF.
    if (lineLength && column == lineLength) {
      out += "\r\n";
      column = 0;
    }
    out.push_back(c);
    ++column;
  };
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  // The leftover byte count is 0, 1 or 2: four input bytes leave i at 3 and one byte over, which
  // gives two characters and "==".
  if (length - i == 1) {
    std::uint32_t v = in[i] << 16;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (length - i == 2) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put('=');
  }
  return out;
}

std::string base64Encode(const Data& bytes, std::size_t lineLength) {
  return base64Encode(bytes.data(), bytes.size(), lineLength);
}

std::string base64Encode(std::string_view text, std::size_t lineLength) {
  return base64Encode(text.data(), text.size(), lineLength);
}

std::optional<Data> base64Decode(std::string_view text) {
  Data out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;
  int count = 0;
  for (char ch : text) {
    std::int8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v == kSkip) continue;
    if (v == kInvalid) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(v);
    // Four 6-bit values make 24 bits, which are written out as three bytes, high byte first.
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two leftover characters hold 12 bits, and the top 8 (group >> 4) form one byte; three hold 18
  // bits, and group >> 10 and group >> 2 form two bytes once narrowed to uint8. One character has
  // only 6 bits and cannot make a byte.
  switch (count) {
    case 1: return std::nullopt;
    case 2: out.push_back(static_cast<std::uint8_t>(group >> 4)); break;
    case 3:
      out.push_back(static_cast<std::uint8_t>(group >> 10));
      out.push_back(static_cast<std::uint8_t>(group >> 2));
      break;
    default: break;
  }
  return out;
}

}  // namespace platform
