#include "platform/uikit/SdlLibrary.h"

#include <dlfcn.h>

namespace platform {

const SdlLibrary* loadSdl(std::string* error) {
  static std::string failure;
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
  if (!library && error) *error = failure;
  return library;
}

const SdlLibrary& sdl() { return *loadSdl(nullptr); }

const XlibIOErrorCalls* xlibIOErrorCalls() {
  static const XlibIOErrorCalls* calls = []() -> const XlibIOErrorCalls* {
    const SdlLibrary* library = loadSdl(nullptr);
    if (!library) return nullptr;
    auto* found = new XlibIOErrorCalls;
    found->XSetIOErrorHandler =
        reinterpret_cast<decltype(found->XSetIOErrorHandler)>(dlsym(library->handle, "XSetIOErrorHandler"));
    found->XSetIOErrorExitHandler =
        reinterpret_cast<decltype(found->XSetIOErrorExitHandler)>(dlsym(library->handle, "XSetIOErrorExitHandler"));
    if (found->XSetIOErrorHandler && found->XSetIOErrorExitHandler) return found;
    delete found;
    return nullptr;
  }();
  return calls;
}

}  // namespace platform
