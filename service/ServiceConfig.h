#pragma once

// The app's remote configuration document, served from a fixture file at
// "config/vantor/tollivance/1/config.json". Every "{origin}" in the file's strings becomes the
// service's own address, so the endpoints it names point back at this service.

#include <optional>
#include <string>
#include <vector>

namespace service {

// Whether the decoded path parts name the configuration document.
bool isConfigurationPath(const std::vector<std::string>& parts);

// The fixture's JSON text with the origin put in; nullopt when the file cannot be read or is
// not JSON.
std::optional<std::string> configurationDocument(const std::string& fixturePath, const std::string& origin);

}  // namespace service
