#pragma once

#include <string>
#include <string_view>

namespace datastore {

// Without leading and trailing spaces and tabs (line breaks are kept).
std::string trim(std::string_view text);

}  // namespace datastore
