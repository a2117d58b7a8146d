#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

using Json = nlohmann::ordered_json;

// Bounds on a JSON text read by the service. Parsing stops at the first bound passed, so the
// work is linear in the input and never deeper than maxDepth.
struct JsonLimits {
  std::size_t maxDepth = 512;      // nested arrays and objects
  std::size_t maxMembers = 1000;   // members of one object
  std::size_t maxValues = 100000;  // values in the whole text
};

// Parses a complete JSON text in linear time (members keep their order; a repeated member
// name keeps its first place and its last value). nullopt with a reason for malformed text,
// non-finite numbers or a passed bound.
std::optional<Json> parseJson(std::string_view text, const JsonLimits& limits, std::string* error = nullptr);

// Serialises for the wire; text that is not UTF-8 is replaced rather than thrown on.
std::string dumpJson(const Json& value);

// Append to `out` what dumpJson writes for a value, without making the value first: a string,
// a number, or any value.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonNumber(std::string& out, double number);
void appendJsonNumber(std::string& out, std::int64_t number);
void appendJson(std::string& out, const Json& value);

}  // namespace service
