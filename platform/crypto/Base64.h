#pragma once

// Base64 lives with the foundation helpers (property lists use it too); this header keeps the
// crypto include path working.

#include "platform/foundation/Base64.h"
