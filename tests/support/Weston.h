#pragma once
// A Wayland compositor of the test's own: Weston, its socket and log in a runtime folder of its own,
// stopped at the end with the folder gone.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  // Why it is not ready.
  const std::string& why() const { return why_; }
  // WAYLAND_DISPLAY for its clients (with XDG_RUNTIME_DIR set to runtimeDir()).
  const std::string& socket() const { return socket_; }
  const std::string& runtimeDir() const { return runtime_; }
  std::string socketPath() const { return runtime_ + "/" + socket_; }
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
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || line.compare(close + 1, 2, " Z") == 0;
  }

 private:
  RuntimeDir runtimeDir_;
  std::string runtime_, socket_, log_, why_;
  std::unique_ptr<ChildProcess> server_;
  bool installed_ = false;
  bool ready_ = false;
};

}  // namespace tollivance_test
