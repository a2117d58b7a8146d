#include "platform/uikit/StartGuard.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <type_traits>
#include <vector>

#include "platform/uikit/DesktopVideo.h"
#include "platform/uikit/WaylandCompositor.h"

#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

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
    // SDL crashes as soon as the compositor closes the connection, which one that ends does
    // before it closes its socket: it is asked until it tells.
    const sockaddr_un& compositor = *g_startGuardCompositor;
    const bool gone = compositor.sun_path[0] && compositorEnded(compositor);
    writeStartGuardLine(gone ? g_startGuardLines->gone : g_startGuardLines->crashed);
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

}  // namespace

namespace {

// The start of a connection of the watch's own to an X server, for what the server does with it:
// whether it answers, how fast, and whether it refuses (and why). Made ready (the server's
// addresses, the request with the authorization the X library would send) where allocating is
// safe; then stepped through its start with descriptors and the stack only, so that it can run
// while SDL's start may fork (see adoptConnections).
class XSetupProbe {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { Unready, Ready, Connecting, Sending, Reading, Done };
  // The answer's first bytes: its head, and the reason of a refusal (at most 255 bytes, or the start
  // of a longer one: a demand for more authentication may say up to 256 KB).
  static constexpr std::size_t kKept = 8 + 256;

  ~XSetupProbe() { end(); }
  void prepare(const std::string& display);
  bool ready() const { return state_ == State::Ready; }
  void start() {
    if (state_ == State::Ready) tryNext();
  }
  bool done() const { return state_ == State::Done; }
  // Whether the answer's head came, saying that the server takes the connection.
  bool taken() const { return got_ >= 8 && answer_[0] == 1; }
  // Reads no further than that head (the connection is kept open).
  void stopWhenTaken() { stopWhenTaken_ = true; }
  // Its connection's descriptor (-1: none open).
  int fd() const { return fd_; }
  // Hands its connection over (-1: none open): it is closed by the taker.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // What to wait for on which descriptor (-1: nothing).
  pollfd wanted() const {
    const short events = state_ == State::Connecting || state_ == State::Sending ? POLLOUT
                         : state_ == State::Reading                              ? POLLIN
                                                                                 : 0;
    return {events ? fd_ : -1, events, 0};
  }
  // Goes on as far as it can without waiting.
  void step(short revents);
  // The last time bytes of the answer came, `slowAfter` or more after it was asked for, that left it
  // still not whole (a server that answers trickles); the clock's start for none, or once it came whole.
  Clock::time_point slowBytes() const { return whole_ ? Clock::time_point{} : slowByte_; }
  void setSlowAfter(Clock::duration after) { slowAfter_ = after; }
  // Whether the server turned the connection down (its answer's head came: a failure or a demand
  // for more authentication), and the reason it gave, as far as it came, as xRefusalReasonLine
  // gives it.
  bool refused(std::string* reason) const;
  // Whether the connection was taken and its start sent, and nothing of the answer's head came.
  bool unanswered() const { return (state_ == State::Sending || state_ == State::Reading) && got_ < 8; }

 private:
  void tryNext();
  void end() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = State::Done;
  }

  State state_ = State::Unready;
  std::vector<sockaddr_storage> addresses_;
  std::vector<socklen_t> lengths_;
  std::vector<char> request_;
  std::size_t next_ = 0, sent_ = 0, got_ = 0, want_ = 8;
  int fd_ = -1;
  unsigned char answer_[kKept] = {};
  bool whole_ = false, stopWhenTaken_ = false;
  Clock::duration slowAfter_ = std::chrono::seconds(1);
  Clock::time_point asked_{}, slowByte_{};
};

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
    auto worked = holder ? holderTime() : std::chrono::nanoseconds{};
    for (;;) {
      const auto now = SteadyClock::now();
      if (holder) {
        // A waiting thread takes next to no CPU time between two looks.
        const auto time = holderTime();
        if (time - worked >= std::chrono::milliseconds(1)) heard = now;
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
    writeStartGuardLine(endLine(lines, late ? lines.late : slow ? lines.slow : lines.stuck, compositor));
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
  begin(seconds, 0, compositor, std::move(isPeer), std::move(lines));
}

StartGuard::StartGuard(double seconds, PeerTest isPeer, Lines lines, const std::string& xDisplay, double totalSeconds,
                       bool countsWork)
    : watch_(new Watch) {
  if (!xDisplay.empty() && !lines.slow.empty()) watch_->probe.prepare(xDisplay);
  if (clockid_t clock{}; countsWork && ::pthread_getcpuclockid(::pthread_self(), &clock) == 0) watch_->holder = clock;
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
  endWatchThread(w.released, w.wake, w.thread);
  if (!w.catchesCrashes) return;
  for (std::size_t i = 0; i < std::size(kStartGuardSignals); ++i)
    ::sigaction(kStartGuardSignals[i], &w.before[i], nullptr);
  g_startGuardLines = nullptr;
  g_startGuardCompositor = nullptr;
  ::sigaltstack(&w.stackBefore, nullptr);
}

namespace {

// libxcb, which SDL's X driver brought in (its X library speaks through it).
struct Xcb {
  decltype(&::xcb_connect_to_fd) connectToFd = nullptr;
  decltype(&::xcb_connection_has_error) hasError = nullptr;
  decltype(&::xcb_disconnect) disconnect = nullptr;
  decltype(&::xcb_get_file_descriptor) fd = nullptr;
  decltype(&::xcb_change_window_attributes) changeAttributes = nullptr;
  decltype(&::xcb_flush) flush = nullptr;
  decltype(&::xcb_poll_for_event) pollForEvent = nullptr;
  decltype(&::xcb_poll_for_reply) pollForReply = nullptr;
  decltype(&::xcb_intern_atom) internAtom = nullptr;
  decltype(&::xcb_get_window_attributes) getAttributes = nullptr;
  decltype(&::xcb_get_geometry) getGeometry = nullptr;
  decltype(&::xcb_get_property) getProperty = nullptr;
  decltype(&::xcb_get_property_value) propertyValue = nullptr;
  decltype(&::xcb_configure_window) configure = nullptr;
  decltype(&::xcb_map_window) map = nullptr;

  static const Xcb* get() {
    static const Xcb* loaded = []() -> const Xcb* {
      void* handle = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
      if (!handle) return nullptr;
      static Xcb x;
      bool all = true;
      auto load = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        all = all && function;
      };
      load(x.connectToFd, "xcb_connect_to_fd");
      load(x.hasError, "xcb_connection_has_error");
      load(x.disconnect, "xcb_disconnect");
      load(x.fd, "xcb_get_file_descriptor");
      load(x.changeAttributes, "xcb_change_window_attributes");
      load(x.flush, "xcb_flush");
      load(x.pollForEvent, "xcb_poll_for_event");
      load(x.pollForReply, "xcb_poll_for_reply");
      load(x.internAtom, "xcb_intern_atom");
      load(x.getAttributes, "xcb_get_window_attributes");
      load(x.getGeometry, "xcb_get_geometry");
      load(x.getProperty, "xcb_get_property");
      load(x.propertyValue, "xcb_get_property_value");
      load(x.configure, "xcb_configure_window");
      load(x.map, "xcb_map_window");
      return all ? &x : nullptr;
    }();
    return loaded;
  }
};

// libXau, which libxcb brings in: where the authorization a connection sends is kept.
struct Xau {
  decltype(&::XauGetBestAuthByAddr) bestFor = nullptr;
  decltype(&::XauDisposeAuth) dispose = nullptr;

  static const Xau* get() {
    static const Xau* loaded = []() -> const Xau* {
      void* handle = ::dlopen("libXau.so.6", RTLD_NOW | RTLD_LOCAL);
      if (!handle) return nullptr;
      static Xau x;
      x.bestFor = reinterpret_cast<decltype(x.bestFor)>(::dlsym(handle, "XauGetBestAuthByAddr"));
      x.dispose = reinterpret_cast<decltype(x.dispose)>(::dlsym(handle, "XauDisposeAuth"));
      return x.bestFor && x.dispose ? &x : nullptr;
    }();
    return loaded;
  }
};

using SteadyClock = std::chrono::steady_clock;

// Address families of the authorization file (X.h's, whose other macros would clash with names here).
constexpr unsigned short kFamilyInternet = 0, kFamilyInternet6 = 6;

// Waits until `fd` is ready for `events` or `until`: false when the time is up, or `wake` was
// written (the watch let go).
bool waitFor(int fd, short events, int wake, SteadyClock::time_point until) {
  for (;;) {
    const double left = std::chrono::duration<double>(until - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    const int ms = std::min(static_cast<int>(std::ceil(left * 1000)), wake < 0 ? kLookAgainMs : 1 << 30);
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) return false;
    if (fds[0].revents) return false;
    if (fds[1].revents) return true;
  }
}

// The sockets an X display name leads to, tried in turn: a local display's abstract name, then
// its file; a host's addresses.
std::vector<sockaddr_storage> xServerAddresses(const std::string& display, std::vector<socklen_t>* lengths) {
  std::vector<sockaddr_storage> addresses;
  const XServerPeer server = XServerPeer::of(display);
  if (!server.valid) return addresses;
  if (server.local) {
    for (int abstract = 1; abstract >= 0; --abstract) {
      sockaddr_storage storage{};
      auto* unix = reinterpret_cast<sockaddr_un*>(&storage);
      unix->sun_family = AF_UNIX;
      const std::size_t size = std::strlen(server.path);
      if (abstract + size > sizeof unix->sun_path) continue;
      std::memcpy(unix->sun_path + abstract, server.path, size);
      addresses.push_back(storage);
      lengths->push_back(static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + size));
    }
    return addresses;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host = display.substr(0, display.rfind(':'));
  if (::getaddrinfo(host.c_str(), std::to_string(server.port).c_str(), &hints, &found) != 0) return addresses;
  for (const addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, at->ai_addr, at->ai_addrlen);
    addresses.push_back(storage);
    lengths->push_back(at->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return addresses;
}

// The connection's start: byte order and version, then the authorization (a cookie, as the X
// library finds it for the server's address) that the server may want.
std::vector<char> xSetupRequest(const std::string& display, const sockaddr_storage& address) {
  std::string where, number;
  unsigned short kind = FamilyLocal;
  const auto colon = display.rfind(':');
  number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    if ((ntohl(in.s_addr) >> 24) != 127) {
      kind = kFamilyInternet;
      where.assign(reinterpret_cast<const char*>(&in), 4);
    }
  } else if (address.ss_family == AF_INET6) {
    const auto& in = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in) && in.s6_addr[12] != 127) {
      kind = kFamilyInternet;
      where.assign(reinterpret_cast<const char*>(in.s6_addr + 12), 4);
    } else if (!IN6_IS_ADDR_LOOPBACK(&in) && !IN6_IS_ADDR_V4MAPPED(&in)) {
      kind = kFamilyInternet6;
      where.assign(reinterpret_cast<const char*>(in.s6_addr), 16);
    }
  }
  if (kind == FamilyLocal) {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    where = name;
  }
  std::string authName, authData;
  if (const Xau* xau = Xau::get()) {
    char cookie[] = "MIT-MAGIC-COOKIE-1";
    char* types[] = {cookie};
    const int typeLengths[] = {static_cast<int>(sizeof cookie - 1)};
    if (Xauth* auth = xau->bestFor(kind, static_cast<unsigned short>(where.size()), where.data(),
                                   static_cast<unsigned short>(number.size()), number.data(), 1, types, typeLengths)) {
      authName.assign(auth->name, auth->name_length);
      authData.assign(auth->data, auth->data_length);
      xau->dispose(auth);
    }
  }
  auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::vector<char> request(12 + padded(authName.size()) + padded(authData.size()), 0);
  const std::uint16_t head[] = {11, 0, static_cast<std::uint16_t>(authName.size()),
                                static_cast<std::uint16_t>(authData.size())};
  const std::uint16_t one = 1;
  request[0] = *reinterpret_cast<const char*>(&one) ? 'l' : 'B';  // this machine's order
  std::memcpy(request.data() + 2, head, sizeof head);
  std::memcpy(request.data() + 12, authName.data(), authName.size());
  std::memcpy(request.data() + 12 + padded(authName.size()), authData.data(), authData.size());
  return request;
}

void XSetupProbe::prepare(const std::string& display) {
  addresses_ = xServerAddresses(display, &lengths_);
  if (addresses_.empty()) return;
  request_ = xSetupRequest(display, addresses_.front());
  state_ = State::Ready;
}

void XSetupProbe::tryNext() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (; next_ < addresses_.size(); ++next_) {
    fd_ = ::socket(addresses_[next_].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) continue;
    const bool connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addresses_[next_]), lengths_[next_]) == 0;
    if (connected || errno == EINPROGRESS) {
      state_ = connected ? State::Sending : State::Connecting;
      ++next_;
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  state_ = State::Done;
}

void XSetupProbe::step(short revents) {
  if (state_ == State::Connecting && revents) {
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return tryNext();
    state_ = State::Sending;
    if (addresses_[next_ - 1].ss_family != AF_UNIX) {
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
  }
  while (state_ == State::Sending) {
    const ssize_t n = ::send(fd_, request_.data() + sent_, request_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return end();
    sent_ += static_cast<std::size_t>(n);
    if (sent_ == request_.size()) {
      state_ = State::Reading;
      asked_ = Clock::now();
    }
  }
  while (state_ == State::Reading && !(stopWhenTaken_ && taken())) {
    char bytes[4096];
    const std::size_t room = std::min(sizeof bytes, want_ - got_);
    const ssize_t n = ::recv(fd_, bytes, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return end();
    const auto now = Clock::now();
    if (got_ < kKept) std::memcpy(answer_ + got_, bytes, std::min(static_cast<std::size_t>(n), kKept - got_));
    const bool headBefore = got_ >= 8;
    got_ += static_cast<std::size_t>(n);
    if (!headBefore && got_ >= 8) {
      std::uint16_t units = 0;
      std::memcpy(&units, answer_ + 6, sizeof units);
      want_ = 8 + 4 * std::size_t{units};
    }
    // Of a refusal, what is kept is all that is wanted: its reason may be long, or trickle.
    if (got_ >= want_ || (got_ >= 8 && answer_[0] != 1 && got_ >= kKept)) {
      whole_ = true;
      return end();
    }
    if (now - asked_ >= slowAfter_) slowByte_ = now;
  }
}

bool XSetupProbe::refused(std::string* reason) const {
  if (got_ < 8 || (answer_[0] != 0 && answer_[0] != 2)) return false;
  // A failure says how long its reason is; a demand for more authentication pads its own to 4 bytes.
  const std::size_t length = answer_[0] == 0 ? answer_[1] : want_ - 8;
  const std::size_t came = std::min(length, std::min(got_, kKept) - 8);
  *reason = xRefusalReasonLine(std::string_view(reinterpret_cast<const char*>(answer_) + 8, came), came < length);
  return true;
}

// The length of the UTF-8 character at `at` (1 to 4 bytes), and its code point; 0 when the bytes
// there are none: a lone continuation byte, a sequence cut short, an overlong form, a surrogate or
// past U+10FFFF. `prefix`: whether, for 0, they are the start of a character that runs past the end.
std::size_t utf8CharacterAt(std::string_view text, std::size_t at, std::uint32_t* code, bool* prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *prefix = false;
  *code = lead;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, least = 0x80, *code = lead & 0x1f;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, least = 0x800, *code = lead & 0x0f;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, least = 0x10000, *code = lead & 0x07;
  else return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      *prefix = true;
      return 0;
    }
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    *code = (*code << 6) | (byte(at + i) & 0x3f);
  }
  if (*code < least || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string xRefusalReasonLine(std::string_view reason, bool cut) {
  std::string text;
  for (std::size_t at = 0; at < reason.size();) {
    std::uint32_t code = 0;
    bool prefix = false;
    const std::size_t length = utf8CharacterAt(reason, at, &code, &prefix);
    // A character that the cut split is left out, not taken for a broken one.
    if (length == 0 && prefix && cut) break;
    if (length == 0) {
      text += "\xef\xbf\xbd";  // U+FFFD for the byte
      ++at;
      continue;
    }
    // Nothing of it may act on a terminal: control characters (C0, DEL, C1) are spaces.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) text += ' ';
    else text.append(reason.substr(at, length));
    at += length;
  }
  auto trimEnd = [&] {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  };
  trimEnd();
  if (text.size() > kXReasonBytes) {
    std::size_t end = kXReasonBytes;
    // Not inside a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    cut = true;
  }
  if (cut) {
    trimEnd();
    text += "…";
  }
  return text;
}

std::optional<std::string> xServerRefusal(const std::string& display, double seconds, bool* unanswered, int* taken) {
  XSetupProbe probe;
  probe.prepare(display);
  probe.stopWhenTaken();
  probe.start();
  const auto until = XSetupProbe::Clock::now() +
                     std::chrono::duration_cast<XSetupProbe::Clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    probe.step(0);
    if (probe.done() || probe.taken()) break;
    const double left = std::chrono::duration<double>(until - XSetupProbe::Clock::now()).count();
    if (left <= 0) break;
    pollfd wanted = probe.wanted();
    if (::poll(&wanted, 1, static_cast<int>(std::ceil(left * 1000))) < 0 && errno != EINTR) break;
    probe.step(wanted.revents);
  }
  if (unanswered) *unanswered = probe.unanswered();
  if (taken) *taken = probe.taken() ? probe.release() : -1;
  std::string reason;
  if (!probe.refused(&reason)) return std::nullopt;
  return reason;
}

namespace {

// The watch's own connection to the X server of `display`, bounded by `until` (and let go through
// `wake`): xcb_connect waits for ever for a server that took the connection and does not answer its
// start. The start is made here, and the server's whole answer handed to libxcb through a socket
// pair, whose end libxcb then reads and writes is made the server's socket. Null when there is none by
// then, or the server turned it down. `lastByte`: when the last bytes of the answer came.
xcb_connection_t* connectWithin(const Xcb& xcb, const std::string& display, int wake, SteadyClock::time_point until,
                                SteadyClock::time_point* lastByte) {
  std::vector<socklen_t> lengths;
  const std::vector<sockaddr_storage> addresses = xServerAddresses(display, &lengths);
  int fd = -1;
  std::size_t used = 0;
  for (; used < addresses.size(); ++used) {
    fd = ::socket(addresses[used].ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const auto* address = reinterpret_cast<const sockaddr*>(&addresses[used]);
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::connect(fd, address, lengths[used]) == 0 ||
        (errno == EINPROGRESS && waitFor(fd, POLLOUT, wake, until) &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0))
      break;
    ::close(fd);
    fd = -1;
    if (SteadyClock::now() >= until) return nullptr;
  }
  if (fd < 0) return nullptr;
  if (addresses[used].ss_family != AF_UNIX) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  auto failed = [&] {
    ::close(fd);
    return nullptr;
  };
  const std::vector<char> request = xSetupRequest(display, addresses[used]);
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n > 0) at += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) return failed();
    else if (!waitFor(fd, POLLOUT, wake, until)) return failed();
  }
  // The answer: 8 bytes, the last two of which count the 4-byte units that follow.
  std::vector<char> answer(8);
  for (std::size_t at = 0; at < answer.size();) {
    const ssize_t n = ::recv(fd, answer.data() + at, answer.size() - at, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return failed();
    if (n < 0) {
      if (!waitFor(fd, POLLIN, wake, until)) return failed();
      continue;
    }
    *lastByte = SteadyClock::now();
    at += static_cast<std::size_t>(n);
    if (at == 8) {
      std::uint16_t units = 0;
      std::memcpy(&units, answer.data() + 6, sizeof units);
      answer.resize(8 + 4 * std::size_t{units});
    }
  }
  if (answer[0] != 1) return failed();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failed();
  // libxcb sends its own start into the pair, and is answered once it did (an answer there before
  // would be taken as more than one): the pair's other end is all local, so nothing waits long.
  std::thread answering([&] {
    pollfd sent{pair[1], POLLIN, 0};
    char request[256];
    const bool asked = ::poll(&sent, 1, 5000) == 1 && ::recv(pair[1], request, sizeof request, 0) > 0;
    if (!asked || ::send(pair[1], answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
      ::shutdown(pair[1], SHUT_RDWR);
  });
  xcb_connection_t* connection = xcb.connectToFd(pair[0], nullptr);
  answering.join();
  if (xcb.hasError(connection) || ::dup3(fd, xcb.fd(connection), O_CLOEXEC) < 0) {
    xcb.disconnect(connection);
    connection = nullptr;
  }
  ::close(pair[1]);
  ::close(fd);
  return connection;
}

// A request's answer, taken when it is in without waiting for it: the server may never send it.
struct Answer {
  unsigned int sequence = 0;
  bool sent = false, in = false;
  void* reply = nullptr;  // null for an error

  void ask(unsigned int request) {
    sequence = request;
    sent = true;
  }
  bool came(const Xcb& xcb, xcb_connection_t* connection) {
    if (sent && !in) {
      xcb_generic_error_t* error = nullptr;
      in = xcb.pollForReply(connection, sequence, &reply, &error) != 0;
      std::free(error);
    }
    return in;
  }
  // Asked anew: what came before is dropped.
  void again(unsigned int request) {
    std::free(reply);
    *this = Answer{};
    ask(request);
  }
  ~Answer() { std::free(reply); }
};

}  // namespace

struct XWindowGuard::Watch {
  Lines lines;
  std::string display;
  std::uint32_t window = 0;
  std::chrono::duration<double> seconds{}, askAgain{};
  std::atomic<bool> released{false};
  int wake = -1;
  std::thread thread;

  // Returns once released; ends the process once nothing came for the window for `seconds`.
  void run() {
    auto heard = SteadyClock::now();
    const Xcb* xcb = Xcb::get();
    auto lastByte = heard - std::chrono::hours(1);
    // Its start counts in the bound: the server may take the connection and never answer.
    xcb_connection_t* connection =
        xcb ? connectWithin(*xcb, display, wake, heard + std::chrono::duration_cast<SteadyClock::duration>(seconds),
                            &lastByte)
            : nullptr;
    if (released) {
      if (connection) xcb->disconnect(connection);
      return;
    }
    bool watching = connection != nullptr;
    // The last time bytes came that were neither for the window nor an answer the watch waited for:
    // a server that keeps sending, too slowly for the window to appear, is told from a silent one.
    auto sent = heard - std::chrono::hours(1);
    // A connection whose start took a while, its bytes still coming in the last second, came in
    // trickles; one whose answer stopped part way is silent.
    const auto now = SteadyClock::now();
    if (now - heard >= std::chrono::seconds(1) && now - lastByte < std::chrono::seconds(1)) sent = now;
    // Once nothing came for `askAgain`, the window is asked for again, once: a window manager that
    // was itself starting may have let the first map request go by.
    enum class Again { Waiting, Asking, Done } again = Again::Waiting;
    Answer wmState, attributes, state;
    // Whether the window is shown (asked at once, and again whenever something comes for it: a
    // server without a window manager maps it at once and then sends nothing more for it), and
    // whether a window manager runs there: some client redirects the root window's children.
    Answer shownState, geometry, root;
    bool shown = false, askShown = false;
    if (watching) {
      // What a window manager does to a window it takes up: reparents, moves, maps it, sets its
      // state; what the app itself sets on it comes too, and counts as life as well.
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb->changeAttributes(connection, window, XCB_CW_EVENT_MASK, &mask);
      wmState.ask(xcb->internAtom(connection, 0, 8, "WM_STATE").sequence);
      shownState.ask(xcb->getAttributes(connection, window).sequence);
      geometry.ask(xcb->getGeometry(connection, window).sequence);
      xcb->flush(connection);
    }
    auto isViewable = [](const Answer& answer) {
      const auto* about = static_cast<const xcb_get_window_attributes_reply_t*>(answer.reply);
      return answer.in && about && about->map_state == XCB_MAP_STATE_VIEWABLE;
    };
    while (!shown) {
      auto until = heard + seconds;
      if (watching && again == Again::Waiting) until = std::min(until, heard + askAgain);
      const double left = std::chrono::duration<double>(until - SteadyClock::now()).count();
      if (left <= 0 && until == heard + seconds) break;
      pollfd fds[2] = {{wake, POLLIN, 0}, {watching ? xcb->fd(connection) : -1, POLLIN, 0}};
      ::poll(fds, 2,
             std::min(static_cast<int>(std::ceil(std::max(left, 0.0) * 1000)), wake < 0 ? kLookAgainMs : 1 << 30));
      if (released) break;
      if (!watching) continue;
      const int answersBefore = wmState.in + attributes.in + state.in + shownState.in + geometry.in + root.in;
      bool forTheWindow = false;
      while (xcb_generic_event_t* event = xcb->pollForEvent(connection)) {
        // An error (the window gone) tells nothing about the window manager.
        if (event->response_type != 0) heard = SteadyClock::now();
        askShown = askShown || event->response_type != 0;
        forTheWindow = true;
        std::free(event);
      }
      // Counted before a new ask drops what came: a shown state that came is not a byte sent.
      const int answers = wmState.came(*xcb, connection) + attributes.came(*xcb, connection) +
                          state.came(*xcb, connection) + shownState.came(*xcb, connection) +
                          geometry.came(*xcb, connection) + root.came(*xcb, connection);
      if ((fds[1].revents & POLLIN) && !forTheWindow && answers == answersBefore) sent = SteadyClock::now();
      shown = isViewable(shownState) || isViewable(attributes);
      if (shown) break;
      if (askShown && shownState.in) {
        askShown = false;
        shownState.again(xcb->getAttributes(connection, window).sequence);
        xcb->flush(connection);
      }
      if (geometry.in && !root.sent) {
        if (const auto* at = static_cast<const xcb_get_geometry_reply_t*>(geometry.reply)) {
          root.ask(xcb->getAttributes(connection, at->root).sequence);
          xcb->flush(connection);
        }
      }
      if (again == Again::Waiting && SteadyClock::now() >= heard + askAgain) {
        attributes.ask(xcb->getAttributes(connection, window).sequence);
        again = Again::Asking;
        xcb->flush(connection);
      }
      if (again == Again::Asking && attributes.came(*xcb, connection) && wmState.came(*xcb, connection)) {
        const auto* about = static_cast<const xcb_get_window_attributes_reply_t*>(attributes.reply);
        const auto* atom = static_cast<const xcb_intern_atom_reply_t*>(wmState.reply);
        // Mapped meanwhile: a new request would do nothing; gone: nothing to ask for.
        if (!about || about->map_state != XCB_MAP_STATE_UNMAPPED || !atom) again = Again::Done;
        else if (!state.sent) {
          state.ask(xcb->getProperty(connection, 0, window, atom->atom, atom->atom, 0, 1).sequence);
          xcb->flush(connection);
        }
        if (again == Again::Asking && state.came(*xcb, connection)) {
          const auto* property = static_cast<const xcb_get_property_reply_t*>(state.reply);
          // A window manager that keeps it iconic took it up; one withdrawn (or never taken up) is
          // mapped again, raised, as SDL maps it: a new map request.
          const bool iconic = property && property->format == 32 && property->value_len >= 1 &&
                              *static_cast<const std::uint32_t*>(xcb->propertyValue(property)) == 3;
          if (property && !iconic) {
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb->configure(connection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb->map(connection, window);
            xcb->flush(connection);
            // The bound counts again from the new request.
            heard = SteadyClock::now();
          }
          again = Again::Done;
        }
      }
      // The server is gone: SDL's own connection breaks too, which ends the process its way.
      watching = !xcb->hasError(connection);
    }
    // A window shown is all the watch waits for: it only waits to be let go.
    while (shown && !released) {
      pollfd woken{wake, POLLIN, 0};
      ::poll(&woken, 1, wake < 0 ? kLookAgainMs : -1);
    }
    if (connection) xcb->disconnect(connection);
    if (released) return;
    // Whether a window manager runs there, when the server said.
    const auto* rootAbout = static_cast<const xcb_get_window_attributes_reply_t*>(root.reply);
    const bool unmanaged = root.in && rootAbout && !(rootAbout->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    writeStartGuardLine(sent > heard                            ? lines.slow
                        : unmanaged && !lines.unmanaged.empty() ? lines.unmanaged
                                                                : lines.stuck);
    if (::ftrylockfile(stdout) == 0) {
      std::fflush(stdout);
      ::funlockfile(stdout);
    }
    ::_exit(1);
  }
};

XWindowGuard::XWindowGuard(double seconds, const std::string& display, std::uint32_t window, Lines lines,
                           double askAgainSeconds)
    : watch_(new Watch) {
  auto& w = *watch_;
  w.lines = std::move(lines);
  w.display = display;
  w.window = window;
  w.seconds = std::chrono::duration<double>(seconds);
  w.askAgain = std::chrono::duration<double>(askAgainSeconds);
  w.wake = ::eventfd(0, EFD_CLOEXEC);
  w.thread = std::thread([&w] { w.run(); });
}

XWindowGuard::~XWindowGuard() {
  auto& w = *watch_;
  endWatchThread(w.released, w.wake, w.thread);
}

}  // namespace platform
