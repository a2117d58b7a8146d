#pragma once
// A program that the launcher (tollivance-desktop, which scripts/run runs too) starts ends with it.
// The launcher stops it itself on its own way out; one that is killed outright (SIGKILL, the
// out-of-memory killer) runs no stop, and the program would run on without it, holding its port and
// its folder's lock. The launcher names itself in TOLLIVANCE_LAUNCHER_PID as "PID:START" (START:
// when it started, field 22 of /proc/PID/stat), which tells the launcher that has ended since from
// a value that names no launcher of this program; the kernel then sends the program SIGTERM when
// that parent ends, which quits it as a user's SIGTERM does. The variable belongs to the launcher:
// a value that names no launcher of this program is left aside with one line on standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

namespace launcher {

// What /proc/PID/stat says of a process; nullopt once it is gone (a process that ends while it is
// read is gone too).
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
};

inline std::optional<ProcessStat> readProcessStat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The name in parentheses may hold anything: the fields follow its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcessStat stat;
  stat.state = text[close + 2];
  // Fields 4 (the parent) to 22 (the start, in clock ticks after boot), each after one space.
  std::size_t at = close + 4;
  for (int field = 4; field <= 22; ++field) {
    const std::size_t end = text.find(' ', at);
    if (end == std::string::npos && field < 22) return std::nullopt;
    const std::string value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (field == 4) stat.parent = static_cast<pid_t>(std::strtol(value.c_str(), nullptr, 10));
    if (field == 22) stat.start = std::strtoull(value.c_str(), nullptr, 10);
    at = end + 1;
  }
  return stat;
}

// The value a launcher gives its programs in TOLLIVANCE_LAUNCHER_PID ("" when its start cannot be
// read).
inline std::string valueNaming(pid_t pid) {
  const auto stat = readProcessStat(pid);
  return stat ? std::to_string(pid) + ":" + std::to_string(stat->start) : "";
}

// A launcher as its value names it.
struct Named {
  bool given = false;  // the variable was set
  bool wellFormed = false;
  pid_t pid = 0;
  unsigned long long start = 0;
  std::string value;
};

// Digits alone, no sign, no wrap.
inline bool parseNumber(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text.size() > 20) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Taken out of the environment so that nothing this program starts takes the launcher for its own.
// Before any other thread starts.
inline Named takeNamed() {
  Named named;
  const char* text = std::getenv("TOLLIVANCE_LAUNCHER_PID");
  if (!text) return named;
  named.given = true;
  named.value = text;
  unsetenv("TOLLIVANCE_LAUNCHER_PID");
  const auto colon = named.value.find(':');
  unsigned long long pid = 0, start = 0;
  if (colon == std::string::npos || !parseNumber(named.value.substr(0, colon), INT_MAX, &pid) || pid == 0 ||
      !parseNumber(named.value.substr(colon + 1), ULLONG_MAX, &start))
    return named;
  named.wellFormed = true;
  named.pid = static_cast<pid_t>(pid);
  named.start = start;
  return named;
}

// Whether the process is among this one's parents, up to the first process.
inline bool startedUnder(pid_t ancestor) {
  pid_t parent = getppid();
  // A bound against a chain read while it changes.
  for (int hops = 0; parent > 0 && hops < 64; ++hops) {
    if (parent == ancestor) return true;
    if (parent == 1) return false;
    const auto stat = readProcessStat(parent);
    if (!stat) return false;
    parent = stat->parent;
  }
  return false;
}

// One line on standard error, written at once.
inline void sayLine(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The value as a line shows it: printable and short.
inline std::string shown(const std::string& value) {
  std::string text;
  for (unsigned char c : value.substr(0, 60)) text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  return value.size() > 60 ? text + "..." : text;
}

// Once SIGTERM stops the program. Its launcher is its parent: its end from now on sends SIGTERM.
// A launcher that has ended before this (the named process is gone, or is another one now, or has
// ended and waits for its own parent) stops it at once. A program started through another in
// between (a wrapper of the launcher's) is left to that one. Any other value is left aside.
inline void endWithLauncher(const Named& named, const char* program) {
  if (!named.given) return;
  const std::string leftAside = std::string(program) + ": TOLLIVANCE_LAUNCHER_PID=" + shown(named.value) +
                                " names no launcher of this program (the variable belongs to tollivance-desktop and "
                                "scripts/run): left aside";
  if (!named.wellFormed) return sayLine(leftAside);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return;
  // Asked after the setting: a launcher that ends from now on sends the signal.
  const auto stat = readProcessStat(named.pid);
  const bool alive = stat && stat->state != 'Z' && stat->state != 'X' && stat->start == named.start;
  if (alive && getppid() == named.pid) return;
  prctl(PR_SET_PDEATHSIG, 0);
  if (alive) {
    if (named.pid != getpid() && startedUnder(named.pid)) return;
    return sayLine(leftAside);
  }
  // A launcher starts before what it starts: a later start names no launcher of this program.
  const auto self = readProcessStat(getpid());
  if (!self || named.start > self->start) return sayLine(leftAside);
  sayLine(std::string(program) + ": its launcher (process " + std::to_string(named.pid) +
          ", TOLLIVANCE_LAUNCHER_PID) has ended: stopping");
  kill(getpid(), SIGTERM);
}

}  // namespace launcher
