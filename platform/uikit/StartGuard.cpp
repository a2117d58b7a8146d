#include "platform/uikit/StartGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/uikit/WaylandCompositor.h"

namespace platform {

namespace {

constexpr int kStartGuardSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// How often the watch looks again while SDL's connection is not found yet, or while bytes wait
// there unread (SDL busy): the socket stays readable, so waiting on it would not wait.
constexpr int kLookAgainMs = 50;

// What the crash handler writes, and for which thread: set while a guard is held.
const StartGuard::Lines* g_startGuardLines = nullptr;
const sockaddr_un* g_startGuardCompositor = nullptr;
pid_t g_startGuardThread = 0;

void writeStartGuardLine(const std::string& line) {
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The line to end with: the compositor's going away says more than what became of SDL. Safe in a
// signal handler.
const std::string& endLine(const StartGuard::Lines& lines, const std::string& otherwise,
                           const sockaddr_un& compositor) {
  return compositor.sun_path[0] && nobodyListensAt(compositor) ? lines.gone : otherwise;
}

void startGuardCrashed(int signal) {
  if (g_startGuardLines && static_cast<pid_t>(::syscall(SYS_gettid)) == g_startGuardThread) {
    writeStartGuardLine(endLine(*g_startGuardLines, g_startGuardLines->crashed, *g_startGuardCompositor));
    ::_exit(1);
  }
  // Another thread's fault is not the start's: it ends the process as it would have.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool leadsTo(int fd, const sockaddr_un& compositor) {
  sockaddr_un peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
         length > offsetof(sockaddr_un, sun_path) &&
         std::strncmp(peer.sun_path, compositor.sun_path, sizeof peer.sun_path) == 0;
}

// A descriptor of the watch's own for the process's connection to the compositor (SDL's, the only
// one while the guard is held), or -1 while there is none.
int connectionTo(const sockaddr_un& compositor) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || fd == ::dirfd(dir) || !leadsTo(static_cast<int>(fd), compositor)) continue;
    // The number may have been closed and given out again meanwhile: the copy is what is watched.
    found = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (found >= 0 && leadsTo(found, compositor)) break;
    if (found >= 0) ::close(found);
    found = -1;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

struct StartGuard::Watch {
  Lines lines;
  sockaddr_un compositor{};
  std::chrono::duration<double> seconds{};
  std::atomic<bool> released{false};
  int wake = -1;
  std::thread thread;
  struct sigaction before[std::size(kStartGuardSignals)];
  stack_t stackBefore{};
  std::unique_ptr<char[]> stack;

  // Returns once released; ends the process once nothing came from the compositor for `seconds`.
  void run() {
    using Clock = std::chrono::steady_clock;
    auto heard = Clock::now();  // the last time bytes came from the compositor, or the start
    const bool watching = compositor.sun_path[0] != '\0';
    int connection = -1;
    bool closed = false;  // by the compositor: nothing more comes
    int queued = 0;       // bytes waiting unread at the last look
    for (;;) {
      const double left = std::chrono::duration<double>(heard + seconds - Clock::now()).count();
      if (left <= 0) break;
      if (watching && connection < 0) connection = connectionTo(compositor);
      const bool open = connection >= 0 && !closed;
      const bool onSocket = open && queued == 0;
      int ms = static_cast<int>(std::ceil(left * 1000));
      if ((watching && connection < 0) || (open && queued > 0) || wake < 0) ms = std::min(ms, kLookAgainMs);
      pollfd fds[2] = {{wake, POLLIN, 0}, {connection, POLLIN | POLLRDHUP, 0}};
      ::poll(fds, onSocket ? 2 : 1, ms);
      if (released) {
        if (connection >= 0) ::close(connection);
        return;
      }
      if (!open) continue;
      if (onSocket && (fds[1].revents & (POLLHUP | POLLRDHUP | POLLERR))) {
        closed = true;
        continue;
      }
      int waiting = 0;
      if (::ioctl(connection, FIONREAD, &waiting) != 0) waiting = 0;
      // Bytes came: they woke the wait, or more wait than at the last look.
      if ((onSocket && (fds[1].revents & POLLIN)) || waiting > queued) heard = Clock::now();
      queued = waiting;
    }
    writeStartGuardLine(endLine(lines, lines.stuck, compositor));
    // What was printed before, unless the stuck thread holds the stream.
    if (::ftrylockfile(stdout) == 0) {
      std::fflush(stdout);
      ::funlockfile(stdout);
    }
    ::_exit(1);
  }
};

StartGuard::StartGuard(double seconds, const sockaddr_un& compositor, Lines lines) : watch_(new Watch) {
  auto& w = *watch_;
  w.lines = std::move(lines);
  w.compositor = compositor;
  w.seconds = std::chrono::duration<double>(seconds);
  // Without it the watch looks whether it was let go every little while.
  w.wake = ::eventfd(0, EFD_CLOEXEC);
  // A crash from a stack overflow still gets its line written.
  constexpr std::size_t kStackBytes = 64 * 1024;
  w.stack.reset(new char[kStackBytes]);
  stack_t stack{};
  stack.ss_sp = w.stack.get();
  stack.ss_size = kStackBytes;
  ::sigaltstack(&stack, &w.stackBefore);
  g_startGuardLines = &w.lines;
  g_startGuardCompositor = &w.compositor;
  g_startGuardThread = static_cast<pid_t>(::syscall(SYS_gettid));
  struct sigaction action {};
  action.sa_handler = startGuardCrashed;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &action, &w.before[i]);
  w.thread = std::thread([&w] { w.run(); });
}

StartGuard::~StartGuard() {
  auto& w = *watch_;
  w.released = true;
  if (w.wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(w.wake, &one, sizeof one);
  }
  w.thread.join();
  if (w.wake >= 0) ::close(w.wake);
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &w.before[i], nullptr);
  g_startGuardLines = nullptr;
  g_startGuardCompositor = nullptr;
  ::sigaltstack(&w.stackBefore, nullptr);
}

}  // namespace platform
