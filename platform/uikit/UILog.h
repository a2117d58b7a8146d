#pragma once

#include <string>

namespace platform {

// A line to the system log (standard error), like the platform's NSLog.
void UIKitLog(const std::string& line);

}  // namespace platform
