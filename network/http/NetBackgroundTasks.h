#pragma once

// The background tasks HTTP operations hold while they load (so that the application keeps
// running for them). The HTTP core has no application of its own: whoever has one installs how
// a task begins and ends; network_http_ui's NetUseApplicationBackgroundTasks() installs the UI
// application's. Without a host, an operation asked to run as a background task holds none.
// Thread-safe. The host outlives process resets: it is wiring, not state.

#include <functional>

using NetBackgroundTaskIdentifier = unsigned long;
inline constexpr NetBackgroundTaskIdentifier NetBackgroundTaskInvalid = 0;

struct NetBackgroundTaskHost {
  // A new task (never NetBackgroundTaskInvalid); the handler runs when the task's time runs out.
  std::function<NetBackgroundTaskIdentifier(std::function<void()> expirationHandler)> begin;
  std::function<void(NetBackgroundTaskIdentifier)> end;
};

namespace nethttp {

// Installs the host (an empty one removes it).
void NetSetBackgroundTaskHost(NetBackgroundTaskHost host);

// Begins a task with the installed host; NetBackgroundTaskInvalid without one.
NetBackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler);
// Ends a task begun with beginBackgroundTask (nothing for NetBackgroundTaskInvalid).
void endBackgroundTask(NetBackgroundTaskIdentifier task);

}  // namespace nethttp

// The global names stay for callers outside the layer.
using nethttp::NetSetBackgroundTaskHost;
