#pragma once

#include <optional>
#include <string>
#include <vector>

namespace service {

// The pictures the content database and the fixtures point at, drawn on request:
//   GET /images/articles/<n>.png, /images/articles/<n>-<k>.png,
//       /images/channels/<n>.png, /images/samples/<n>.png
// Each is a 320x200 PNG whose colours follow from the path, so a picture is the same on every
// request. nullopt for any other path (decoded path steps, without the leading "images").
std::optional<std::string> imageForPath(const std::vector<std::string>& steps);

// A PNG of the given size (8-bit RGB) whose colours follow from the seed.
std::string drawPicture(unsigned width, unsigned height, unsigned seed);

}  // namespace service
