#pragma once

#include <memory>
#include <string>

#include "platform/foundation/Clock.h"

namespace tollivance_test {

// The manual clock installed for the running test.
extern std::shared_ptr<platform::ManualClock> g_clock;
inline platform::ManualClock& clock() { return *g_clock; }

// The source tree (fixtures under tests/, resources/).
std::string sourceDir();

}  // namespace tollivance_test
