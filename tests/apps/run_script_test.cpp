// scripts/run as a user starts it: the real script in a tree of the test's own whose build folder is
// this build (already built, so the script's build step has nothing to do) and whose package check
// passes, with the real app and service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ForeignFolders.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tollivance_test::ChildProcess;

// A port nothing listens on now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::Sandbox::root();
    tree = root / "tree";
    fs::create_directories(tree / "scripts");
    fs::create_symlink(fs::path(tollivance_test::sourceDir()) / "scripts" / "run", tree / "scripts" / "run");
    // The packages are there (the build that made this test needed them).
    {
      std::ofstream setup(tree / "scripts" / "setup");
      setup << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(tree / "scripts" / "setup", fs::perms(0755));
    fs::create_symlink(TOLLIVANCE_BUILD_DIR, tree / "build");
    // Nothing of the user's, no desktop: the app's window cannot be had.
    env = {{"HOME", root.string()},  {"TOLLIVANCE_SERVICE_DATA", (root / "service-data").string()},
           {"-DISPLAY", ""},         {"-WAYLAND_DISPLAY", ""},
           {"-SDL_VIDEODRIVER", ""}, {"-DBUS_SESSION_BUS_ADDRESS", ""},
           {"-BASH_ENV", ""}};
  }

  // Runs scripts/run with the arguments and the environment (plus `extra`); its standard output and
  // error together.
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> command = {(tree / "scripts" / "run").string()};
    command.insert(command.end(), args.begin(), args.end());
    auto all = env;
    for (const auto& [name, value] : extra) all[name] = value;
    return std::make_unique<ChildProcess>(command, all, true);
  }

  fs::path root, tree;
  std::map<std::string, std::string> env;
};

}  // namespace

// An app that fails at once (--window without a display) is reported with its status and the end
// of its log, and scripts/run fails too, with the service stopped: whether the app ends while the
// script waits for it or before its wait has begun (a `kill` that first gives the app a second,
// through BASH_ENV, makes sure of that).
TEST_F(RunScript, AnAppThatEndsAtOnceIsReportedWithItsStatus) {
  const fs::path slowKill = root / "slow-kill.bash";
  std::ofstream(slowKill) << "kill() { if [ \"${1:-}\" = -0 ]; then sleep 1; fi; builtin kill \"$@\"; }\n";
  struct Case {
    const char* when;
    std::map<std::string, std::string> env;
  } cases[] = {{"while the script waits", {}}, {"before the wait begins", {{"BASH_ENV", slowKill.string()}}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.when);
    const fs::path home = root / (std::string("home-") + (c.env.empty() ? "a" : "b"));
    c.env["TOLLIVANCE_HOME"] = home.string();
    const int port = freePort();
    auto script = run({"--port", std::to_string(port), "--automation", "--window"}, c.env);
    ASSERT_TRUE(script->started());
    EXPECT_EQ(script->wait(120), 1) << script->output();
    const std::string& output = script->output();
    EXPECT_NE(output.find("scripts/run: service at http://127.0.0.1:" + std::to_string(port)), std::string::npos)
        << output;
    EXPECT_NE(output.find("scripts/run: the app ended with status 1"), std::string::npos) << output;
    EXPECT_NE(output.find("  tollivance: --window needs a display"), std::string::npos)
        << "the end of the app's log: " << output;
    EXPECT_FALSE(listening(port)) << "the service still runs";
    EXPECT_TRUE(fs::is_regular_file(home / "Library/Logs/tollivance.log"));
  }
}

// The app's warning for a leftover SDL_VIDEODRIVER whose window nobody sees reaches the terminal,
// not only the log, and the app runs as asked.
TEST_F(RunScript, TheAppsWarningsReachTheTerminal) {
  const fs::path png = root / "unseen.png";
  auto script = run({"--port", std::to_string(freePort()), "--window", "--screenshot", png.string()},
                    {{"SDL_VIDEODRIVER", "dummy"}});
  ASSERT_TRUE(script->started());
  EXPECT_EQ(script->wait(120), 0) << script->output();
  EXPECT_NE(script->output().find("tollivance: warning: the video driver dummy named by SDL_VIDEODRIVER shows nothing"),
            std::string::npos)
      << script->output();
  EXPECT_TRUE(fs::is_regular_file(png));
}

// A TOLLIVANCE_HOME that the app would refuse (a shared folder; as root, a folder of nobody's) is
// refused before anything is built or started, with nothing written there.
TEST_F(RunScript, AFolderThatIsNotTheUsersOwnIsRefusedBeforeAnythingIsWrittenThere) {
  for (const auto& folder : tollivance_test::foreignFolders(root)) {
    SCOPED_TRACE(folder.what);
    auto script = run({"--port", std::to_string(freePort()), "--headless"}, {{"TOLLIVANCE_HOME", folder.path}});
    ASSERT_TRUE(script->started());
    EXPECT_EQ(script->wait(60), 1) << script->output();
    const std::string& output = script->output();
    EXPECT_NE(
        output.find("scripts/run: cannot keep the app's state in " + folder.path.string() + ": " +
                    folder.path.string() + " is not a folder of this user's own (TOLLIVANCE_HOME names the folder)"),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find("checking the Debian packages"), std::string::npos) << "refused first: " << output;
    EXPECT_TRUE(fs::is_empty(folder.path)) << "nothing is written there";
    EXPECT_EQ(fs::status(folder.path).permissions(), folder.mode);
  }
}
