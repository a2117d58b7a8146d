#pragma once

// Bytes to text and back in any power-of-two base from 2 to 128, given the alphabet.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class TAStringEncoding {
 public:
  static std::shared_ptr<TAStringEncoding> binaryStringEncoding();
  static std::shared_ptr<TAStringEncoding> hexStringEncoding();
  static std::shared_ptr<TAStringEncoding> rfc4648Base32StringEncoding();
  static std::shared_ptr<TAStringEncoding> rfc4648Base32HexStringEncoding();
  static std::shared_ptr<TAStringEncoding> crockfordBase32StringEncoding();
  static std::shared_ptr<TAStringEncoding> rfc4648Base64StringEncoding();
  static std::shared_ptr<TAStringEncoding> rfc4648Base64WebsafeStringEncoding();

  // Null unless the alphabet is ASCII, of a power-of-two length from 2 to 128, without repeats.
  static std::shared_ptr<TAStringEncoding> stringEncodingWithString(const std::string& alphabet);

  // Groups: a valid character followed by characters that are not yet valid, which decode
  // like it ("AaBb").
  void addDecodeSynonyms(const std::string& synonyms);
  void ignoreCharacters(const std::string& characters);
  bool doPad() const { return doPad_; }
  void setDoPad(bool pad) { doPad_ = pad; }
  void setPaddingChar(char c);

  std::string encode(const platform::Data& data) const;
  std::string encodeString(const std::string& text) const;
  // Nullopt for a character outside the alphabet, data after padding, or leftover bits.
  std::optional<platform::Data> decode(const std::string& text) const;
  std::optional<std::string> stringByDecoding(const std::string& text) const;
  std::string description() const;

 private:
  TAStringEncoding() = default;
  static constexpr int kInvalid = -1, kPadding = -2, kIgnored = -3;
  std::string charMap_;
  std::array<std::int32_t, 128> reverseCharMap_{};
  int shift_ = 0;
  unsigned mask_ = 0;
  bool doPad_ = false;
  char paddingChar_ = '=';
  int padLen_ = 0;
};
