#pragma once
// An X server of the test's own (Xvfb on a free display number, which it picks and writes once it
// accepts connections). Unless kept apart (for children given display() in their environment), it
// is named by DISPLAY with SDL's X11 driver for this process while it lives (with no session bus
// where none is named); all are as they were again afterwards.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tollivance_test {

class VirtualDisplay {
 public:
  enum class Naming { ThisProcess, KeptApart };
  explicit VirtualDisplay(int width = 800, int height = 1200, Naming naming = Naming::ThisProcess) {
    const std::string xvfb = programOnPath("Xvfb");
    if (xvfb.empty()) {
      why_ = "Xvfb is not installed (scripts/setup installs it)";
      return;
    }
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"});
    if (!server_->started() || !server_->waitForOutput("\n", 20)) {
      why_ = "Xvfb did not start";
      return;
    }
    const std::string number = server_->output().substr(0, server_->output().find('\n'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
      why_ = "Xvfb named no display: " + server_->output();
      return;
    }
    display_ = ":" + number;
    if (naming == Naming::KeptApart) return;
    keep("DISPLAY", display_);
    keep("SDL_VIDEODRIVER", "x11");
    // Without a session bus SDL's start would have libdbus launch one, forking while the test's
    // other threads allocate: in the sanitizer build such a child can hang on the allocator's lock
    // (holding the test's output open). A bus that is not there is just not used.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      keep("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tollivance-no-bus");
  }
  ~VirtualDisplay() {
    for (const auto& [name, value] : saved_)
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    // Ended by SIGTERM, the server removes its socket and lock file.
    if (server_ && server_->started()) server_->stopWith(SIGTERM);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }
  // The server's process id (0 when none runs).
  pid_t pid() const { return server_ ? server_->pid() : 0; }

 private:
  void keep(const std::string& name, const std::string& value) {
    const char* was = std::getenv(name.c_str());
    saved_.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::unique_ptr<ChildProcess> server_;
  std::string display_, why_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tollivance_test
