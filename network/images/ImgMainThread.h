#pragma once

// How the loading categories reach the main thread.

#include <functional>

#include "network/images/ImgConstants.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Error.h"

// On the main thread: at once, or waiting for the main queue.
inline void imgRunOnMainWaiting(const std::function<void()>& block) {
  if (platform::Thread::isMainThread()) block();
  else platform::DispatchQueue::main().sync(block);
}

// On the main thread: at once, or queued on the main queue without waiting.
inline void imgRunOnMain(std::function<void()> block) {
  if (platform::Thread::isMainThread()) block();
  else platform::DispatchQueue::main().async(std::move(block));
}

// "ImgErrorDomain" -1 for a load without URL.
inline platform::Error imgNilURLError() {
  platform::Error error(ImgErrorDomain, -1);
  error.userInfo.set(platform::kLocalizedDescriptionKey, "Trying to load a nil url");
  return error;
}
