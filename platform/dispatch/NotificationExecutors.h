#pragma once

#include <memory>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/NotificationCenter.h"

namespace platform {

// Observer blocks handed to an operation queue (as block operations) or a dispatch queue
// (asynchronously). A null operation queue means the posting thread.
NotificationExecutor executorFor(std::shared_ptr<OperationQueue> queue);
NotificationExecutor executorFor(DispatchQueue queue);

}  // namespace platform
