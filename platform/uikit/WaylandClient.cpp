/*
 * Resolves, once and on first use, each call that WaylandClient lists from the handle of the SDL
 * library that loadSdl gives, and keeps the result in a function-local static, so a failed lookup
 * is not retried.
 */
#include "platform/uikit/WaylandClient.h"

#include <dlfcn.h>

#include "platform/uikit/SdlLibrary.h"

namespace platform {

const WaylandClient* waylandClient() {
  static const WaylandClient* client = []() -> const WaylandClient* {
    const SdlLibrary* sdlLibrary = loadSdl(nullptr);
    if (!sdlLibrary) return nullptr;
    auto* c = new WaylandClient;
    bool complete = true;
#define TOLLIVANCE_WAYLAND_RESOLVE(name)                                           \
  c->name = reinterpret_cast<decltype(&::name)>(dlsym(sdlLibrary->handle, #name)); \
  complete = complete && c->name;
    TOLLIVANCE_WAYLAND_FUNCTIONS(TOLLIVANCE_WAYLAND_RESOLVE)
#undef TOLLIVANCE_WAYLAND_RESOLVE
    if (complete) return c;
    // A table with any call missing is thrown away: callers get nullptr rather than a struct with
    // some null members.
    delete c;
    return nullptr;
  }();
  return client;
}

}  // namespace platform
