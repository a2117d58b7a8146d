#pragma once
// SDL2 for the desktop host, opened only when a desktop window is asked for: a headless run does
// not pay for loading it and the X and Wayland libraries it brings. The library stays loaded once
// opened.

#include <SDL.h>

#include <string>

struct SDL_SysWMinfo;
struct _XDisplay;

namespace platform {

#define TOLLIVANCE_SDL_FUNCTIONS(X) \
  X(ConvertPixels)                  \
  X(CreateWindow)                   \
  X(DestroyWindow)                  \
  X(GetCurrentVideoDriver)          \
  X(GetDisplayUsableBounds)         \
  X(GetError)                       \
  X(GetModState)                    \
  X(GetTicks)                       \
  X(GetNumVideoDrivers)             \
  X(GetTouchDeviceType)             \
  X(GetVideoDriver)                 \
  X(GetWindowSurface)               \
  X(GL_UnloadLibrary)               \
  X(HasEvents)                      \
  X(HideWindow)                     \
  X(InitSubSystem)                  \
  X(LockSurface)                    \
  X(PollEvent)                      \
  X(PumpEvents)                     \
  X(Quit)                           \
  X(QuitSubSystem)                  \
  X(ResetHint)                      \
  X(SetHint)                        \
  X(SetHintWithPriority)            \
  X(ShowWindow)                     \
  X(StartTextInput)                 \
  X(StopTextInput)                  \
  X(UnlockSurface)                  \
  X(UpdateWindowSurface)

struct SdlLibrary {
#define TOLLIVANCE_SDL_MEMBER(name) decltype(&::SDL_##name) name = nullptr;
  TOLLIVANCE_SDL_FUNCTIONS(TOLLIVANCE_SDL_MEMBER)
#undef TOLLIVANCE_SDL_MEMBER
  // Declared by SDL_syswm.h, whose X headers define macros (None, Status, Bool) that other headers
  // use as names: UIHost.cpp checks that the type is SDL's.
  SDL_bool (*GetWindowWMInfo)(SDL_Window*, ::SDL_SysWMinfo*) = nullptr;
  // dlopen's handle: the libraries SDL links (Wayland's client library) are found through it.
  void* handle = nullptr;
};

// Xlib's calls that the desktop host makes itself on SDL's X connection (typed here without the X
// headers, whose macros clash with names elsewhere: UIHost.cpp checks them against Xlib's own). SDL
// links Xlib: they are found through SDL's handle.
struct XlibCalls {
  using Handler = int (*)(_XDisplay*);
  using ExitHandler = void (*)(_XDisplay*, void*);
  Handler (*XSetIOErrorHandler)(Handler) = nullptr;
  // Xlib 1.7 and later: what runs once the handler returned, Xlib's exit(1) unless set.
  void (*XSetIOErrorExitHandler)(_XDisplay*, ExitHandler, void*) = nullptr;
  int (*XWithdrawWindow)(_XDisplay*, unsigned long, int) = nullptr;
  int (*XFlush)(_XDisplay*) = nullptr;
};

// The loaded library, or nullptr with the reason.
const SdlLibrary* loadSdl(std::string* error);
// Only once loadSdl has loaded it.
const SdlLibrary& sdl();
// Once loadSdl has loaded it; nullptr when its Xlib lacks one of them.
const XlibCalls* xlibCalls();

}  // namespace platform
