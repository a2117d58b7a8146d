/*
 * Serves the app's remote configuration document. A path matches only when it has exactly these
 * five parts. The document is read from the fixture file, parsed without exceptions, and every
 * "{origin}" in its string values is replaced throughout. It is then written back out with
 * two-space indentation.
 */
#include "service/ServiceConfig.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace service {

namespace {

// Recurses through objects and arrays and rewrites only string values, leaving keys alone. The
// search resumes after the inserted origin, so an origin that contains the marker is not expanded
// again.
void putOrigin(nlohmann::json& value, const std::string& origin) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const std::string marker = "{origin}";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + origin.size()))
      text.replace(at, marker.size(), origin);
    value = text;
  } else if (value.is_object() || value.is_array()) {
    for (auto& member : value) putOrigin(member, origin);
  }
}

}  // namespace

bool isConfigurationPath(const std::vector<std::string>& parts) {
  static const std::vector<std::string> expected = {"config", "vantor", "tollivance", "1", "config.json"};
  return parts == expected;
}

std::optional<std::string> configurationDocument(const std::string& fixturePath, const std::string& origin) {
  std::ifstream in(fixturePath, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed text yields a discarded value, which becomes nullopt here.
  auto document = nlohmann::json::parse(text.str(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  putOrigin(document, origin);
  return document.dump(2);
}

}  // namespace service
