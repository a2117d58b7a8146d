#pragma once

// Lets the HTTP operations hold the UI application's background tasks: installs a background
// task host (NetBackgroundTasks.h) that begins and ends tasks of
// UIApplication::sharedApplication(). Call once at start, before operations ask for tasks;
// calling again changes nothing.

namespace nethttp {
void NetUseApplicationBackgroundTasks();
}  // namespace nethttp

// The global name stays for callers outside the layer.
using nethttp::NetUseApplicationBackgroundTasks;
