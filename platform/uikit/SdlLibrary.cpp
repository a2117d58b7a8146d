/*
 * Opens SDL2 at run time and resolves its functions and a few Xlib calls into tables built once
 * per process. loadSdl makes the single attempt, and sdl and xlibCalls reuse its result, so
 * loadSdl must have succeeded before sdl is called.
 */
#include "platform/uikit/SdlLibrary.h"

#include <dlfcn.h>

#include <type_traits>

namespace platform {

const SdlLibrary* loadSdl(std::string* error) {
  static std::string failure;
  // The static initializer runs the attempt only on the first call; later calls return the same
  // table or the same failure.
  static const SdlLibrary* library = []() -> const SdlLibrary* {
    void* handle = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      failure = std::string("cannot load SDL2 (libsdl2-2.0-0): ") + (why ? why : "unknown");
      return nullptr;
    }
    auto* functions = new SdlLibrary;
    functions->handle = handle;
#define TOLLIVANCE_SDL_RESOLVE(name)                                                        \
  functions->name = reinterpret_cast<decltype(&::SDL_##name)>(dlsym(handle, "SDL_" #name)); \
  if (!functions->name) failure = "SDL2 lacks SDL_" #name;
    // Each missing function overwrites failure, so the message names the last one missing in list
    // order.
    TOLLIVANCE_SDL_FUNCTIONS(TOLLIVANCE_SDL_RESOLVE)
#undef TOLLIVANCE_SDL_RESOLVE
    functions->GetWindowWMInfo =
        reinterpret_cast<decltype(functions->GetWindowWMInfo)>(dlsym(handle, "SDL_GetWindowWMInfo"));
    if (!functions->GetWindowWMInfo) failure = "SDL2 lacks SDL_GetWindowWMInfo";
    if (!failure.empty()) {
      delete functions;
      return nullptr;
    }
    return functions;
  }();
  // The reason is copied out only when loading failed.
  if (!library && error) *error = failure;
  return library;
}

const SdlLibrary& sdl() { return *loadSdl(nullptr); }

const XlibCalls* xlibCalls() {
  static const XlibCalls* calls = []() -> const XlibCalls* {
    const SdlLibrary* library = loadSdl(nullptr);
    if (!library) return nullptr;
    auto* found = new XlibCalls;
    bool all = true;
    auto resolve = [&](auto& call, const char* name) {
      call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(library->handle, name));
      // Any one missing leaves all false, and the whole table is dropped.
      all = all && call;
    };
    resolve(found->XSetIOErrorHandler, "XSetIOErrorHandler");
    resolve(found->XSetIOErrorExitHandler, "XSetIOErrorExitHandler");
    resolve(found->XWithdrawWindow, "XWithdrawWindow");
    resolve(found->XFlush, "XFlush");
    if (all) return found;
    delete found;
    return nullptr;
  }();
  return calls;
}

}  // namespace platform
