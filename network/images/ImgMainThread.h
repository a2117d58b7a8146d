#pragma once

// How the loading categories reach the main thread.

#include "network/images/ImgConstants.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"

// "ImgErrorDomain" -1 for a load without URL.
inline platform::Error imgNilURLError() {
  platform::Error error(ImgErrorDomain, -1);
  error.userInfo.set(platform::kLocalizedDescriptionKey, "Trying to load a nil url");
  return error;
}
