#pragma once

// The system log: one line at a time to standard error, or to the sink a test installs. Every
// library writes its diagnostics through here.

#include <functional>
#include <string>

namespace platform {

// Writes one line (a newline is added).
void systemLog(const std::string& line);
// Routes every line elsewhere (tests); an empty sink restores standard error.
void setSystemLogSink(std::function<void(const std::string&)> sink);

}  // namespace platform
