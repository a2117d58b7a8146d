/*
 * Forwards each UIKit log line unchanged to systemLog.
 */
#include "platform/uikit/UILog.h"
#include "platform/foundation/Log.h"

namespace platform {

void UIKitLog(const std::string& line) { systemLog(line); }

}  // namespace platform
