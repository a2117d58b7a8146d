/*
 * Wraps an operation queue or a dispatch queue as an executor that hands each delivery to that
 * queue; a null operation queue gives a null executor.
 */
#include "platform/dispatch/NotificationExecutors.h"

namespace platform {

NotificationExecutor executorFor(std::shared_ptr<OperationQueue> queue) {
  if (!queue) return nullptr;
  return [queue](std::function<void()> delivery) { queue->addOperationWithBlock(std::move(delivery)); };
}

NotificationExecutor executorFor(DispatchQueue queue) {
  return [queue](std::function<void()> delivery) { queue.async(std::move(delivery)); };
}

}  // namespace platform
