#pragma once
// Line commands on standard input that drive the app as a finger and a keyboard would, for
// process-level tests and scripted demonstrations (`tollivance --automation`, headless, or
// `tollivance --automation --window` in the desktop window). One command per line, run one after
// another; each answer is one line starting "> ok" or "> error: ...":
//   tap TEXT             taps the middle of the shown view with that text, placeholder or
//                        accessibility label (a button's title answers as the button); answers
//                        once the touch has been delivered and what it started has settled: the
//                        main loop has run what is due and the animations in the window that
//                        end (an alert's fade, a push or present, the next screen's entry) have
//                        ended; endless ones (spinners) are not waited for, nothing longer
//                        than 5 seconds
//   tap-at X Y           taps that point of the window (in points, from its top left), answered
//                        as tap is
//   where TEXT           prints "at: X Y" (window points) of the middle of that view
//   type TEXT            types into the focused field ("\n" is the return key), answered as tap is
//   wait-text TEXT SECS  waits until a view with that text is shown, answered as tap is
//   wait SECS            lets the app run
//   texts                prints each shown text as "text: ..." (labels, buttons, fields)
//   screenshot FILE      writes the window as PNG
//   memory               prints "memory: ..." (heap in use and free, large blocks in use and
//                        kept, the image memory cache's cost)
//   background           the app goes to the background as when its window is minimised (will
//                        resign active, did enter background)
//   foreground           and comes back (will enter foreground, did become active)
//   quit                 answers, then the app quits as when its window is closed: will resign
//                        active, did enter background, will terminate, the handlers' saves, and
//                        the process ends (status 0) within about a second
// What arrives from the service later (a login's answer, a failed like's note) is not waited for:
// wait-text waits for what it shows. The end of the input does not end the app: send quit (or
// SIGTERM/SIGINT/SIGHUP, which quit the same way).
#include <functional>
#include <memory>

#include "platform/uikit/UIWindow.h"

// Starts reading standard input on a thread of its own; commands run on the main loop, one
// after another. `quit` is what the quit command calls (on the main loop) to end the app.
void startAutomation(std::shared_ptr<platform::UIWindow> window, std::function<void()> quit);
