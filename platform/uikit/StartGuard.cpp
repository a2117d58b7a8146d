#include "platform/uikit/StartGuard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/StandardOutput.h"
#include "platform/uikit/StartWatch.h"
#include "platform/uikit/WaylandCompositor.h"

namespace platform {

using start_watch::kLookAgainMs;
using start_watch::writeLine;
using start_watch::XSetupProbe;

namespace start_watch {

void writeLine(const std::string& line) {
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void flushOutputUnlessHeld() { flushStandardOutput(true); }

// Ends a watch: wakes its thread through its event descriptor, waits for it and closes the descriptor.
void endWatchThread(std::atomic<bool>& released, int wake, std::thread& thread) {
  released = true;
  if (wake >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  thread.join();
  if (wake >= 0) ::close(wake);
}

}  // namespace start_watch

namespace {

constexpr int kStartGuardSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What the crash handler writes, and for which thread: set while a guard is held.
const StartGuard::Lines* g_startGuardLines = nullptr;
const sockaddr_un* g_startGuardCompositor = nullptr;
pid_t g_startGuardThread = 0;

// The line to end with: the compositor's going away says more than what became of SDL. Safe in a
// signal handler.
const std::string& endLine(const StartGuard::Lines& lines, const std::string& otherwise,
                           const sockaddr_un& compositor) {
  return compositor.sun_path[0] && nobodyListensAt(compositor) ? lines.gone : otherwise;
}

void startGuardCrashed(int signal) {
  if (g_startGuardLines && static_cast<pid_t>(::syscall(SYS_gettid)) == g_startGuardThread) {
    // SDL crashes as soon as the compositor closes the connection, which one that ends does
    // before it closes its socket: it is asked until it tells.
    const sockaddr_un& compositor = *g_startGuardCompositor;
    const bool gone = compositor.sun_path[0] && compositorEnded(compositor);
    writeLine(gone ? g_startGuardLines->gone : g_startGuardLines->crashed);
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

// At most this many connections to the server are watched (SDL keeps two on X, one on Wayland).
constexpr std::size_t kMaxWatched = 8;

// Adds the process's connections to the peer (SDL's: on X it keeps two) that are not watched yet,
// but for the watch's `own`.
// Allocates nothing (the descriptors are listed into a buffer on the stack, `watched` has room for
// kMaxWatched): SDL's start may fork meanwhile, and a child forked while this thread holds an
// allocator's lock can hang there in some allocators.
void adoptConnections(const StartGuard::PeerTest& isPeer, std::vector<Watched>* watched, int own) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (ssize_t got; (got = ::getdents64(dir, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end || fd == dir || fd == own || !leadsTo(static_cast<int>(fd), isPeer)) continue;
      const ino_t socket = socketOf(static_cast<int>(fd));
      if (watched->size() >= kMaxWatched ||
          std::any_of(watched->begin(), watched->end(), [&](const Watched& w) { return w.socket == socket; }))
        continue;
      // The number may have been closed and given out again meanwhile: the copy is what is watched.
      const int copy = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0 && leadsTo(copy, isPeer) && socketOf(copy) == socket) watched->push_back({copy, socket});
      else if (copy >= 0) ::close(copy);
    }
  }
  ::close(dir);
}

}  // namespace

struct StartGuard::Watch {
  Lines lines;
  sockaddr_un compositor{};  // for telling that it is gone; empty: not told
  PeerTest isPeer;           // empty: nothing watched
  // An X server's: a connection of the watch's own tells one whose answers trickle from a silent
  // one (bytes on SDL's may be read by SDL before the watch wakes to see them).
  XSetupProbe probe;
  std::chrono::duration<double> seconds{}, total{};  // total: none when zero
  bool catchesCrashes = false;
  // The CPU time of the thread that holds the guard: while it grows, that thread is at work (the
  // X library reading its locale's files, say), not waiting for the server. Unset: not counted.
  std::optional<clockid_t> holder;
  // Its /proc stat (-1: none): a thread that waits for a processor (a busy machine) gets no CPU
  // time, and is at work all the same.
  int holderStat = -1;
  std::atomic<bool> released{false};
  int wake = -1;
  std::thread thread;
  struct sigaction before[std::size(kStartGuardSignals)];
  stack_t stackBefore{};
  std::unique_ptr<char[]> stack;

  // Returns once released; ends the process once nothing came from the server for `seconds`.
  void run() {
    using SteadyClock = std::chrono::steady_clock;
    auto heard = SteadyClock::now();  // the last time bytes came from the server, or the start
    const auto ends = total.count() > 0 ? heard + std::chrono::duration_cast<SteadyClock::duration>(total)
                                        : SteadyClock::time_point::max();
    const bool watching = static_cast<bool>(isPeer);
    // Room made once: the loop allocates nothing while SDL starts (see adoptConnections).
    std::vector<Watched> connections;
    connections.reserve(kMaxWatched);
    pollfd fds[2 + kMaxWatched];
    // The probe starts once SDL's connections were quiet for a while (a tenth of the bound, at
    // most a second): a start that goes well never opens it. Bytes of its answer that come that
    // long after it asked, and still leave it not whole, are a server's trickles.
    const auto probeAfter =
        std::chrono::duration_cast<SteadyClock::duration>(std::min(seconds / 10, std::chrono::duration<double>(1)));
    probe.setSlowAfter(probeAfter);
    bool late = false;
    auto holderTime = [&] {
      timespec at{};
      ::clock_gettime(*holder, &at);
      return std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
    };
    // Its state ('R': running or waiting for a processor) follows its name's last ')'.
    auto holderRunnable = [&] {
      char stat[512];
      const ssize_t n = holderStat < 0 ? -1 : ::pread(holderStat, stat, sizeof stat, 0);
      if (n <= 0) return false;
      const auto* close = static_cast<const char*>(::memrchr(stat, ')', static_cast<std::size_t>(n)));
      return close && close + 2 < stat + n && close[2] == 'R';
    };
    auto worked = holder ? holderTime() : std::chrono::nanoseconds{};
    for (;;) {
      const auto now = SteadyClock::now();
      if (holder) {
        // A waiting thread takes next to no CPU time between two looks.
        const auto time = holderTime();
        if (time - worked >= std::chrono::milliseconds(1) || holderRunnable()) heard = now;
        worked = time;
      }
      const double left =
          std::min(std::chrono::duration<double>(heard + seconds - now), std::chrono::duration<double>(ends - now))
              .count();
      if (left <= 0) {
        late = now >= ends && now < heard + seconds && !lines.late.empty();
        break;
      }
      if (probe.ready() && SteadyClock::now() - heard >= probeAfter) probe.start();
      // SDL may open its connections at any time while the guard is held.
      // Its own connection's bytes are told apart: they are not SDL's start going on.
      if (watching) adoptConnections(isPeer, &connections, probe.fd());
      fds[0] = {wake, POLLIN, 0};
      for (std::size_t i = 0; i < connections.size(); ++i) {
        const auto& c = connections[i];
        fds[i + 1] = {!c.closed && c.queued == 0 ? c.fd : -1, POLLIN | POLLRDHUP, 0};
      }
      const std::size_t probeAt = 1 + connections.size();
      fds[probeAt] = probe.wanted();
      int ms = static_cast<int>(std::ceil(left * 1000));
      if (watching || wake < 0 || holder) ms = std::min(ms, kLookAgainMs);
      ::poll(fds, probeAt + 1, ms);
      if (released) {
        for (const auto& c : connections) ::close(c.fd);
        return;
      }
      if (fds[probeAt].fd >= 0) probe.step(fds[probeAt].revents);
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
        if ((got & POLLIN) || waiting > c.queued) heard = SteadyClock::now();
        c.queued = waiting;
      }
    }
    const bool slow = !lines.slow.empty() && probe.slowBytes() > heard;
    writeLine(endLine(lines, late ? lines.late : slow ? lines.slow : lines.stuck, compositor));
    start_watch::flushOutputUnlessHeld();
    ::_exit(1);
  }
};

StartGuard::StartGuard(double seconds, const sockaddr_un& compositor, Lines lines) : watch_(new Watch) {
  PeerTest isPeer;
  if (compositor.sun_path[0])
    isPeer = [compositor](const sockaddr* peer, socklen_t length) { return sameUnixPeer(peer, length, compositor); };
  begin(seconds, 0, compositor, std::move(isPeer), std::move(lines));
}

StartGuard::StartGuard(double seconds, PeerTest isPeer, Lines lines, const std::string& xDisplay, double totalSeconds,
                       bool countsWork)
    : watch_(new Watch) {
  if (!xDisplay.empty() && !lines.slow.empty()) watch_->probe.prepare(xDisplay);
  if (clockid_t clock{}; countsWork && ::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
    watch_->holder = clock;
    watch_->holderStat = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
  }
  begin(seconds, totalSeconds, sockaddr_un{}, std::move(isPeer), std::move(lines));
}

void StartGuard::begin(double seconds, double totalSeconds, const sockaddr_un& compositor, PeerTest isPeer,
                       Lines lines) {
  auto& w = *watch_;
  w.lines = std::move(lines);
  w.compositor = compositor;
  w.isPeer = std::move(isPeer);
  w.seconds = std::chrono::duration<double>(seconds);
  w.total = std::chrono::duration<double>(totalSeconds);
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
  start_watch::endWatchThread(w.released, w.wake, w.thread);
  if (w.holderStat >= 0) ::close(w.holderStat);
  if (!w.catchesCrashes) return;
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &w.before[i], nullptr);
  g_startGuardLines = nullptr;
  g_startGuardCompositor = nullptr;
  ::sigaltstack(&w.stackBefore, nullptr);
}

}  // namespace platform
