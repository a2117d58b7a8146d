#pragma once
// A program that a launcher (scripts/run, tollivance-desktop) starts ends with it. The launcher
// stops it itself on its own way out; one that is killed outright (SIGKILL, the out-of-memory
// killer) runs no stop, and the program would run on without it, holding its port and its folder's
// lock. The launcher names itself in TOLLIVANCE_LAUNCHER_PID; the kernel then sends the program
// SIGTERM when that parent ends, which quits it as a user's SIGTERM does.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// The launcher's process id (0 when none is named), taken out of the environment so that nothing
// this program starts takes the launcher for its own. Before any other thread starts.
inline pid_t takeLauncher() {
  const char* named = std::getenv("TOLLIVANCE_LAUNCHER_PID");
  if (!named) return 0;
  char* end = nullptr;
  const long pid = std::strtol(named, &end, 10);
  unsetenv("TOLLIVANCE_LAUNCHER_PID");
  return *end == '\0' && pid > 1 ? static_cast<pid_t>(pid) : 0;
}

// Whether the process is among this one's parents, up to the first process.
inline bool startedUnder(pid_t ancestor) {
  pid_t parent = getppid();
  // A bound against a chain read while it changes.
  for (int hops = 0; parent > 1 && hops < 64; ++hops) {
    if (parent == ancestor) return true;
    std::ifstream stat("/proc/" + std::to_string(parent) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold anything: the fields follow its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    parent = 0;
    fields >> state >> parent;
  }
  return false;
}

// Once SIGTERM stops the program. A launcher that ended before this (the program has another
// parent now, and it is none of its parents: an ended launcher its own parent has not reaped yet
// still answers kill) stops it at once. A program started through another in between (a wrapper
// of the launcher's) is left to that one.
inline void endWithLauncher(pid_t launcher) {
  if (launcher <= 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
  // Asked after the setting: a launcher that ends from now on sends the signal.
  if (getppid() == launcher) return;
  prctl(PR_SET_PDEATHSIG, 0);
  if (!startedUnder(launcher)) kill(getpid(), SIGTERM);
}
