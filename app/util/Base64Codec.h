#pragma once

// Base64 over caller-owned buffers, and the data/string codec built on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Bytes that decoding `characterCount` characters may need: ceil(n / 4) * 3.
std::size_t base64DecodedSizeEstimate(std::size_t characterCount);

// Encodes with the standard alphabet, "=" padded, and a carriage return and line feed after
// every full 72 characters of output. `*destinationLength` is the room in `destination` on the
// way in and the characters written on the way out. false (nothing written) when the room is
// too small.
bool base64EncodeBytes(const std::uint8_t* source, std::size_t length, char* destination,
                       std::size_t* destinationLength);

// Decodes, skipping whitespace and characters outside the alphabet and stopping at the first
// "=" or the end; a final group of 2 or 3 characters gives 1 or 2 bytes. The whole given
// destination is first filled with "." (0x2E). false when the room is below
// base64DecodedSizeEstimate(length); otherwise `*destinationLength` becomes the bytes written.
bool base64DecodeBytes(const char* source, std::size_t length, std::uint8_t* destination,
                       std::size_t* destinationLength);

// The error domain of a base64 text that ends inside a group.
inline constexpr char kBase64ErrorDomain[] = "Base64Error";
inline constexpr char kBase64PrematureEndReason[] = "Premature end of Base64 string";

// The data of a base64 text: characters outside the alphabet are skipped, a "=" pads the group
// it stands in and ends the data. A text that ends inside a group (after its first and before
// its fourth character) gives nullopt and, when asked, a "Base64Error" error whose description
// is "Premature end of Base64 string".
std::optional<platform::Data> dataFromBase64String(std::string_view text, platform::Error* error = nullptr);

// Standard base64 of the data, "=" padded, without line breaks; "" for empty data.
std::string base64EncodedString(const platform::Data& data);
