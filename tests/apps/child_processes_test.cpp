// The test helpers' processes: what a test program starts ends with it, however it ends, and the
// readers of /proc take a process that ended midway for gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/Weston.h"

namespace {

using tollivance_test::ChildProcess;

// Each reader of /proc on a process that ends, and is reaped, between the open of its file and the
// read (as any process on the machine may while a group is listed): gone, not an exception.
TEST(ChildProcesses, AProcessThatEndsWhileItsFileIsReadIsGone) {
  struct Case {
    const char* name;
    bool (*gone)(pid_t pid);
  } cases[] = {
      {"processGroup", [](pid_t pid) { return tollivance_test::processGroup(pid).empty(); }},
      {"processStatus", [](pid_t pid) { return tollivance_test::processStatus(pid, "Name").empty(); }},
      {"signalSet", [](pid_t pid) { return tollivance_test::signalSet(pid, "SigIgn") == 0; }},
      {"Weston::ended", [](pid_t pid) { return tollivance_test::Weston::ended(pid); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leads a group of its own, whose only process it is; ignores SIGINT, so that a set is not empty.
    ChildProcess child({"/bin/sh", "-c", "trap '' INT; exec sleep 1000"});
    ASSERT_TRUE(child.started());
    const std::string its = "/proc/" + std::to_string(child.pid()) + "/";
    bool reaped = false;
    tollivance_test::g_procReadHold = [&](const std::string& path) {
      if (reaped || path.compare(0, its.size(), its) != 0) return;
      reaped = true;
      EXPECT_EQ(child.stopWith(SIGKILL), -SIGKILL);
    };
    const pid_t pid = child.pid();
    bool gone = false;
    EXPECT_NO_THROW(gone = c.gone(pid));
    tollivance_test::g_procReadHold = nullptr;
    EXPECT_TRUE(reaped) << "the file was read without the hold";
    EXPECT_TRUE(gone);
  }
}

// Names the child program of the test below in its environment.
constexpr const char* kStartsOneOfEach = "TOLLIVANCE_TEST_STARTS_ONE_OF_EACH";

// Each process of the group `group` leads, on a line "pid WHAT ID" for the test below.
void sayGroup(const std::string& what, pid_t group) {
  for (pid_t pid : tollivance_test::processGroup(group))
    std::cout << "pid " << what << (pid == group ? "" : "-group") << " " << pid << "\n" << std::flush;
}

// The child program of the test below: a process of each kind that tests start, each said on a
// line, then "started", and it waits to be killed.
TEST(ChildProcesses, StartsOneOfEachKindAndWaitsToBeKilled) {
  if (!std::getenv(kStartsOneOfEach)) GTEST_SKIP() << "the child program of WhatATestProgramStartedEndsWithIt";
  const std::string root = platform::Sandbox::root();
  // An X server, and a Wayland compositor once its own clients (its shell, its keyboard) run.
  tollivance_test::VirtualDisplay x(640, 480, tollivance_test::VirtualDisplay::Naming::KeptApart);
  ASSERT_TRUE(x.ready()) << x.why();
  sayGroup("Xvfb", x.pid());
  tollivance_test::Weston weston;
  if (weston.installed()) {
    ASSERT_TRUE(weston.ready()) << weston.why();
    ASSERT_TRUE(weston.settle());
    sayGroup("weston", weston.pid());
  }
  // The service, and the app on it at its login screen.
  ChildProcess service({TOLLIVANCE_SERVICE, "--port", "0", "--data", root + "/data"}, {}, true);
  ASSERT_TRUE(service.waitForOutput("/\n", 120)) << service.output();
  sayGroup("service", service.pid());
  const std::string& said = service.output();
  const std::string base = said.substr(said.find("http://"), said.find("/\n") + 1 - said.find("http://"));
  auto env = tollivance_test::appEnvironment(base, root + "/home");
  env.insert({{"-DISPLAY", ""}, {"-WAYLAND_DISPLAY", ""}});
  ChildProcess app({TOLLIVANCE_APP, "--automation"}, env, true, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("LoginViewController", 120)) << app.output();
  sayGroup("app", app.pid());
  // A program started by a thread that has ended since.
  std::unique_ptr<ChildProcess> sleeper;
  std::thread([&] { sleeper = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "1000"}); }).join();
  ASSERT_TRUE(sleeper->started());
  sayGroup("started-by-a-thread", sleeper->pid());
  // A child that runs code of the test's own, as the guards' tests fork.
  const pid_t forked = tollivance_test::forkTied([] {
    for (;;) ::pause();
  });
  ASSERT_GT(forked, 0);
  std::cout << "pid forked " << forked << "\n";
  // A wrapper's daemons: a session bus and a keyring, around a program (ctest's keyring tests).
  const std::string session = tollivance_test::programOnPath("dbus-run-session");
  std::unique_ptr<ChildProcess> wrapped;
  if (!session.empty() && !tollivance_test::programOnPath("gnome-keyring-daemon").empty()) {
    wrapped = std::make_unique<ChildProcess>(
        std::vector<std::string>{session, "--", tollivance_test::sourceDir() + "/tests/support/with-keyring",
                                 "/usr/bin/tail", "-f", "/dev/null"});
    ASSERT_TRUE(tollivance_test::waitWhile(
        [&] {
          for (pid_t pid : tollivance_test::processGroup(wrapped->pid()))
            if (tollivance_test::processStatus(pid, "Name") == "tail") return false;
          return true;
        },
        120))
        << "the keyring did not start";
    sayGroup("keyring", wrapped->pid());
  }
  std::cout << "started\n" << std::flush;
  for (;;) ::pause();
}

// A test program that is killed outright (ctest's bound, a hung run ended) leaves nothing of what
// it started running: not its children (an X server, a compositor, the service, the app, one
// started by a thread that has ended since, a forked one), nor what they started (the compositor's
// clients, a wrapper's session bus and keyring).
TEST(ChildProcesses, WhatATestProgramStartedEndsWithIt) {
  ChildProcess program({std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=ChildProcesses.StartsOneOfEachKindAndWaitsToBeKilled"},
                       {{kStartsOneOfEach, "1"}}, true);
  ASSERT_TRUE(program.waitForOutput("\nstarted\n", 600)) << program.output();
  struct Started {
    std::string what;
    pid_t pid;
    int proc;  // its /proc folder, which tells it from a later process of the same id
    bool child;
  };
  std::vector<Started> started;
  std::istringstream lines(program.output());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string word, what;
    pid_t pid = 0;
    if (!(fields >> word >> what >> pid) || word != "pid") continue;
    // What a child started may have been short-lived (Xvfb's keymap compiler); the child runs.
    const bool child = what.find("-group") == std::string::npos;
    const int proc = ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0 && !child) continue;
    ASSERT_GE(proc, 0) << what << " " << pid << " has ended already";
    started.push_back({what, pid, proc, child});
  }
  // Its state, '\0' once it has ended.
  auto state = [](const Started& s) {
    const int fd = ::openat(s.proc, "stat", O_RDONLY | O_CLOEXEC);
    char text[512];
    const ssize_t n = fd < 0 ? -1 : ::read(fd, text, sizeof text - 1);
    if (fd >= 0) ::close(fd);
    if (n <= 0) return '\0';
    const std::string stat(text, static_cast<std::size_t>(n));
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ? '\0' : stat[close + 2];
  };
  for (const auto& s : started)
    if (s.child) EXPECT_NE(state(s), '\0') << s.what << " " << s.pid << " ended before the program";
  EXPECT_GE(started.size(), 6u) << program.output();

  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  EXPECT_EQ(program.wait(60), -SIGKILL);
  for (const auto& s : started) {
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return state(s) != '\0'; }, 60))
        << s.what << " " << s.pid << " runs on after the program";
    ::close(s.proc);
  }
}

}  // namespace
