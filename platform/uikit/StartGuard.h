#pragma once

#include <memory>
#include <string>

namespace platform {

// Ends the process with status 1, after a line on standard error, when what runs while it is held
// does not end within its seconds, or crashes on the thread that holds it: for SDL's start on a
// Wayland compositor, whose calls wait for as long as the compositor says nothing (and cannot be
// cancelled), and which may crash on what a broken compositor sent. One at a time; letting go
// (destruction) stops the watch and puts back the crash handlers there were.
class StartGuard {
 public:
  // The lines end in a newline.
  StartGuard(double seconds, std::string lateLine, std::string crashLine);
  ~StartGuard();
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace platform
