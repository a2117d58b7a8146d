#pragma once
// Line commands on standard input that drive the app as a finger and a keyboard would, for
// process-level tests and scripted demonstrations (`tollivance --headless --automation`). One
// command per line; each answer is one line starting "> ok" or "> error: ...":
//   tap TEXT             taps the middle of the shown view with that text, placeholder or
//                        accessibility label (a button's title answers as the button)
//   tap-at X Y           taps that point of the window (in points, from its top left)
//   type TEXT            types into the focused field ("\n" is the return key)
//   wait-text TEXT SECS  waits until a view with that text is shown
//   wait SECS            lets the app run
//   texts                prints each shown text as "text: ..." (labels, buttons, fields)
//   screenshot FILE      writes the window as PNG
#include <memory>

#include "platform/uikit/UIWindow.h"

// Starts reading standard input on a thread of its own; commands run on the main loop, one
// after another.
void startAutomation(std::shared_ptr<platform::UIWindow> window);
