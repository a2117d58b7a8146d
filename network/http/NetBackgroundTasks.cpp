/*
 * Keeps one process-wide background-task host behind a mutex and forwards begin and end calls to
 * it. Each call copies the host under the lock and invokes the copy after releasing it, so a host
 * callback never runs while the mutex is held.
 */
#include "network/http/NetBackgroundTasks.h"

#include <mutex>
#include <utility>

namespace {

struct HostSlot {
  std::mutex mutex;
  NetBackgroundTaskHost host;
};

HostSlot& hostSlot() {
  static auto* slot = new HostSlot;  // outlives every operation
  return *slot;
}

NetBackgroundTaskHost currentHost() {
  auto& slot = hostSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  return slot.host;
}

}  // namespace

void nethttp::NetSetBackgroundTaskHost(NetBackgroundTaskHost host) {
  auto& slot = hostSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.host = std::move(host);
}

namespace nethttp {

NetBackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler) {
  // Called outside the lock: the host may call back into operations.
  auto host = currentHost();
  if (!host.begin) return NetBackgroundTaskInvalid;
  return host.begin(std::move(expirationHandler));
}

void endBackgroundTask(NetBackgroundTaskIdentifier task) {
  // Invalid identifiers return before the host is read, so ending a task that never began takes no
  // lock and reaches no host.
  if (task == NetBackgroundTaskInvalid) return;
  auto host = currentHost();
  if (host.end) host.end(task);
}

}  // namespace nethttp
