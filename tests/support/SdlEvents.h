#pragma once
// Input for a desktop window under test, pushed on SDL's queue as the desktop would deliver it.

#include <SDL.h>

namespace tollivance_test {

// Added unstamped, which the window takes as pressed when it is handled. SDL_PushEvent would stamp
// it with SDL's real clock at the push: a test on a manual clock would then see a press made as
// long before its handling as the machine took to get there, on a clock that did not move
// meanwhile (a busy machine moved presses back into the slide they follow).
inline void pushUnstamped(SDL_Event& e) {
  e.common.timestamp = 0;
  SDL_PeepEvents(&e, 1, SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
}

inline void pushButton(Uint32 type, Uint8 button, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = button;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.x = x;
  e.button.y = y;
  e.button.clicks = 1;
  pushUnstamped(e);
}

inline void pushMouse(Uint32 type, int x, int y) { pushButton(type, SDL_BUTTON_LEFT, x, y); }

// The mouse's back button (a press is what goes back).
inline void pushBackButton() { pushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_X1, 0, 0); }

inline void pushMotion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  SDL_PushEvent(&e);
}

// The mouse wheel turned by whole notches (away from the user positive).
inline void pushWheel(int notches) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.y = notches;
  e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&e);
}

inline void pushKey(SDL_Keycode key, Uint16 mod = KMOD_NONE) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mod;
  pushUnstamped(e);
}

// A key that was pressed that long ago and is only now handled (a busy machine's backlog): SDL's
// stamp says when, in its own milliseconds. `repeat`: one of the presses the desktop repeats while
// the key is held down.
inline void pushKeyPressedAgo(double seconds, SDL_Keycode key, Uint16 mod = KMOD_NONE, bool repeat = false) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.repeat = repeat ? 1 : 0;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mod;
  // Modular, as SDL's stamps are; never 0, which would be no stamp.
  e.key.timestamp = SDL_GetTicks() - static_cast<Uint32>(seconds * 1000 + 0.5);
  if (e.key.timestamp == 0) e.key.timestamp = ~Uint32{0};
  // Added as it is: SDL_PushEvent would stamp it now.
  SDL_PeepEvents(&e, 1, SDL_ADDEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
}

// Typed text as the desktop's keyboard delivers it (at most 31 bytes an event).
inline void pushText(const char* text) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  SDL_strlcpy(e.text.text, text, sizeof e.text.text);
  SDL_PushEvent(&e);
}

}  // namespace tollivance_test
