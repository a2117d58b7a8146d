#include "platform/uikit/UILog.h"

#include <cstdio>

namespace platform {

void UIKitLog(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace platform
