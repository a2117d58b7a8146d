#pragma once
// A Wayland compositor of the test's own: Weston, its socket and log in a runtime folder of its own,
// stopped at the end with the folder gone.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tollivance_test {

// A runtime folder for Wayland sockets (XDG_RUNTIME_DIR): short, since a socket's path must fit in
// 108 bytes and a sandbox deep in a build tree passes that; the user's alone, as Weston wants it;
// removed with what is in it.
class RuntimeDir {
 public:
  RuntimeDir() {
    char path[] = "/tmp/tlv-XXXXXX";
    if (::mkdtemp(path)) path_ = path;  // made 0700
  }
  ~RuntimeDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RuntimeDir(const RuntimeDir&) = delete;
  RuntimeDir& operator=(const RuntimeDir&) = delete;
  // Empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Weston {
 public:
  // Without an X display, Weston's headless backend: an output of width x height and no seat (no
  // keyboard, no pointer). With one, its X11 backend: the output is a window on that X display,
  // whose keyboard and pointer are the compositor's seat. A test skips without Weston installed,
  // and fails when an installed one is not ready().
  explicit Weston(const std::string& xDisplay = "", int width = 800, int height = 800) : runtime_(runtimeDir_.path()) {
    const std::string weston = programOnPath("weston");
    if (weston.empty()) {
      why_ = "weston is not installed (scripts/setup installs it)";
      return;
    }
    installed_ = true;
    if (runtime_.empty()) {
      why_ = std::string("cannot make a runtime folder under /tmp: ") + std::strerror(errno);
      return;
    }
    socket_ = "tollivance-wayland-" + std::to_string(getpid());
    log_ = runtime_ + "/weston.log";
    std::vector<std::string> args = {
        weston, xDisplay.empty() ? "--backend=headless-backend.so" : "--backend=x11-backend.so", "--socket=" + socket_,
        // Never dims or locks the screen while a test waits.
        "--idle-time=0", "--no-config", "--log=" + log_, "--width=" + std::to_string(width),
        "--height=" + std::to_string(height)};
    std::map<std::string, std::string> env = {
        {"XDG_RUNTIME_DIR", runtime_}, {"-WAYLAND_DISPLAY", ""}, {"-WAYLAND_SOCKET", ""}};
    if (xDisplay.empty()) env["-DISPLAY"] = "";
    else env["DISPLAY"] = xDisplay;
    // Composited on the CPU, as headless: no OpenGL driver needed.
    if (!xDisplay.empty()) args.push_back("--use-pixman");
    server_ = std::make_unique<ChildProcess>(args, env, true);
    if (!server_->started()) {
      why_ = "weston did not start";
      return;
    }
    // Ready once it listens on its socket: clients that connect before it serves them wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socketPath())) {
      server_->waitForOutput("\x01never", 0.05);
      if (std::chrono::steady_clock::now() > deadline || ended(server_->pid())) {
        why_ = "weston did not open its socket: " + server_->output() + log();
        stop();
        return;
      }
    }
    ready_ = true;
  }
  ~Weston() { stop(); }
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;

  bool installed() const { return installed_; }
  bool ready() const { return ready_; }
  // Waits (within `boundSeconds`) until Weston is past its own start: it listens long before its
  // shell and keyboard are up, and on a busy machine answers nobody for seconds meanwhile, which a
  // test of a slow compositor would take for the app's. Settled once a round trip (a registry
  // and a sync) comes back within a quarter of a second.
  bool settle(double boundSeconds = 60) const {
    using Clock = std::chrono::steady_clock;
    const auto bound =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(boundSeconds));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    // wl_display@1.get_registry(new id 2), then wl_display@1.sync(new id n): settled when
    // wl_callback@n.done comes soon enough.
    const std::uint32_t registry[] = {1, (12u << 16) | 1, 2};
    bool settled = ::send(fd, registry, sizeof registry, MSG_NOSIGNAL) == sizeof registry;
    std::string in;
    for (std::uint32_t callback = 3; settled; ++callback) {
      settled = false;
      const std::uint32_t sync[] = {1, (12u << 16) | 0, callback};
      if (::send(fd, sync, sizeof sync, MSG_NOSIGNAL) != sizeof sync) break;
      const auto asked = Clock::now();
      bool done = false;
      while (!done && Clock::now() < bound) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) < 0 && errno != EINTR) break;
        char bytes[4096];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) in.append(bytes, static_cast<std::size_t>(n));
        while (in.size() >= 8) {
          std::uint32_t head[2];
          std::memcpy(head, in.data(), sizeof head);
          const std::size_t size = head[1] >> 16;
          if (size < 8 || in.size() < size) break;
          done = done || head[0] == callback;
          in.erase(0, size);
        }
      }
      if (!done) break;
      if (Clock::now() - asked < std::chrono::milliseconds(250)) {
        ::close(fd);
        return true;
      }
      settled = Clock::now() < bound;
    }
    ::close(fd);
    return false;
  }
  // Why it is not ready.
  const std::string& why() const { return why_; }
  // WAYLAND_DISPLAY for its clients (with XDG_RUNTIME_DIR set to runtimeDir()).
  const std::string& socket() const { return socket_; }
  const std::string& runtimeDir() const { return runtime_; }
  std::string socketPath() const { return runtime_ + "/" + socket_; }
  // Its process id (0 when none runs).
  pid_t pid() const { return server_ ? server_->pid() : 0; }
  // What it logged so far.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Ends it (SIGTERM: its own clients, the shell's panel and keyboard, end with it); the socket and
  // its lock are gone afterwards (the folder goes with the object).
  void stop() {
    if (server_ && server_->started()) server_->stopWith(SIGTERM, 10);
    server_.reset();
    std::error_code ignored;
    if (!socket_.empty()) {
      std::filesystem::remove(socketPath(), ignored);
      std::filesystem::remove(socketPath() + ".lock", ignored);
    }
    ready_ = false;
  }

  // Whether the child has ended (a zombie not yet waited for).
  static bool ended(pid_t pid) {
    const std::string stat = processStat(pid);
    return stat.empty() || stat[0] == 'Z';
  }

 private:
  RuntimeDir runtimeDir_;
  std::string runtime_, socket_, log_, why_;
  std::unique_ptr<ChildProcess> server_;
  bool installed_ = false;
  bool ready_ = false;
};

}  // namespace tollivance_test
