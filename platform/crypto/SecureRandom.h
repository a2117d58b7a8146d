#pragma once

#include <cstddef>

#include "platform/foundation/Value.h"

namespace platform {

// n bytes from the operating system's cryptographically secure generator (salts, keys,
// nonces). Never replaced in tests: see Random.h for the injectable source.
// false (and out emptied) when the generator fails.
bool secureRandomBytes(std::size_t n, Data& out);

}  // namespace platform
