#include "platform/uikit/StartGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <vector>

#include "platform/uikit/WaylandCompositor.h"

namespace platform {

namespace {

constexpr int kStartGuardSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// How often the watch looks again for SDL's connections, and at those where bytes wait unread
// (SDL busy): such a socket stays readable, so waiting on it would not wait.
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

bool sameUnixPeer(const sockaddr* peer, socklen_t length, const sockaddr_un& compositor) {
  const auto* unix = reinterpret_cast<const sockaddr_un*>(peer);
  return peer->sa_family == AF_UNIX && length > offsetof(sockaddr_un, sun_path) &&
         std::strncmp(unix->sun_path, compositor.sun_path, sizeof unix->sun_path) == 0;
}

bool leadsTo(int fd, const StartGuard::PeerTest& isPeer) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         isPeer(reinterpret_cast<const sockaddr*>(&peer), length);
}

// A connection to the display server, watched on a descriptor of the watch's own.
struct Watched {
  int fd;
  ino_t socket;         // which one: the process's own descriptor for it has another number
  bool closed = false;  // by the server: nothing more comes
  int queued = 0;       // bytes waiting unread at the last look
};

ino_t socketOf(int fd) {
  struct stat about {};
  return ::fstat(fd, &about) == 0 ? about.st_ino : 0;
}

// Adds the process's connections to the peer (SDL's: on X it keeps two) that are not watched yet.
void adoptConnections(const StartGuard::PeerTest& isPeer, std::vector<Watched>* watched) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || fd == ::dirfd(dir) || !leadsTo(static_cast<int>(fd), isPeer)) continue;
    const ino_t socket = socketOf(static_cast<int>(fd));
    if (std::any_of(watched->begin(), watched->end(), [&](const Watched& w) { return w.socket == socket; })) continue;
    // The number may have been closed and given out again meanwhile: the copy is what is watched.
    const int copy = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && leadsTo(copy, isPeer) && socketOf(copy) == socket) watched->push_back({copy, socket});
    else if (copy >= 0) ::close(copy);
  }
  ::closedir(dir);
}

}  // namespace

struct StartGuard::Watch {
  Lines lines;
  sockaddr_un compositor{};  // for telling that it is gone; empty: not told
  PeerTest isPeer;           // empty: nothing watched
  std::chrono::duration<double> seconds{};
  bool catchesCrashes = false;
  std::atomic<bool> released{false};
  int wake = -1;
  std::thread thread;
  struct sigaction before[std::size(kStartGuardSignals)];
  stack_t stackBefore{};
  std::unique_ptr<char[]> stack;

  // Returns once released; ends the process once nothing came from the server for `seconds`.
  void run() {
    using Clock = std::chrono::steady_clock;
    auto heard = Clock::now();  // the last time bytes came from the server, or the start
    const bool watching = static_cast<bool>(isPeer);
    std::vector<Watched> connections;
    for (;;) {
      const double left = std::chrono::duration<double>(heard + seconds - Clock::now()).count();
      if (left <= 0) break;
      // SDL may open its connections at any time while the guard is held.
      if (watching) adoptConnections(isPeer, &connections);
      std::vector<pollfd> fds = {{wake, POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({!c.closed && c.queued == 0 ? c.fd : -1, POLLIN | POLLRDHUP, 0});
      int ms = static_cast<int>(std::ceil(left * 1000));
      if (watching || wake < 0) ms = std::min(ms, kLookAgainMs);
      ::poll(fds.data(), fds.size(), ms);
      if (released) {
        for (const auto& c : connections) ::close(c.fd);
        return;
      }
      for (std::size_t i = 0; i < connections.size(); ++i) {
        auto& c = connections[i];
        const short got = fds[i + 1].fd >= 0 ? fds[i + 1].revents : 0;
        if (c.closed) continue;
        if (got & (POLLHUP | POLLRDHUP | POLLERR)) {
          c.closed = true;
          continue;
        }
        int waiting = 0;
        if (::ioctl(c.fd, FIONREAD, &waiting) != 0) waiting = 0;
        // Bytes came: they woke the wait, or more wait than at the last look.
        if ((got & POLLIN) || waiting > c.queued) heard = Clock::now();
        c.queued = waiting;
      }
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
  PeerTest isPeer;
  if (compositor.sun_path[0])
    isPeer = [compositor](const sockaddr* peer, socklen_t length) { return sameUnixPeer(peer, length, compositor); };
  begin(seconds, compositor, std::move(isPeer), std::move(lines));
}

StartGuard::StartGuard(double seconds, PeerTest isPeer, Lines lines) : watch_(new Watch) {
  begin(seconds, sockaddr_un{}, std::move(isPeer), std::move(lines));
}

void StartGuard::begin(double seconds, const sockaddr_un& compositor, PeerTest isPeer, Lines lines) {
  auto& w = *watch_;
  w.lines = std::move(lines);
  w.compositor = compositor;
  w.isPeer = std::move(isPeer);
  w.seconds = std::chrono::duration<double>(seconds);
  // Without it the watch looks whether it was let go every little while.
  w.wake = ::eventfd(0, EFD_CLOEXEC);
  w.catchesCrashes = !w.lines.crashed.empty();
  if (w.catchesCrashes) {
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
  }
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
  if (!w.catchesCrashes) return;
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &w.before[i], nullptr);
  g_startGuardLines = nullptr;
  g_startGuardCompositor = nullptr;
  ::sigaltstack(&w.stackBefore, nullptr);
}

}  // namespace platform
