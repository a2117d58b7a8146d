#pragma once

// Colours from the hexadecimal texts the screens use ("999999").

#include <memory>
#include <string_view>

#include "platform/uikit/UIColor.h"

// Characters 0-1, 2-3 and 4-5 are red, green and blue (0-255, divided by 255 in single
// precision), with the given alpha. A pair that is missing or not two hexadecimal digits
// counts 0 for its channel.
std::shared_ptr<platform::UIColor> colorWithHex(std::string_view hex, double alpha);
