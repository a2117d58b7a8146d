// The app in a window whose display goes away under it: the X server, or the Wayland compositor,
// ends while the window is open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LifeCycle.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/Weston.h"

namespace {

using tollivance_test::ChildProcess;

// The processor time a process has had so far (user and system), in seconds; -1 once it is gone.
double processorSeconds(pid_t pid) {
  const std::string stat = tollivance_test::processStat(pid);
  if (stat.empty()) return -1;
  std::istringstream fields(stat);
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time of the children this process has waited for, in seconds.
double waitedChildrenSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class LostDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::Sandbox::root();
    service =
        std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_SERVICE, "--data", root + "/service-data"},
                                       std::map<std::string, std::string>{});
    ASSERT_TRUE(service->started());
    ASSERT_TRUE(service->waitForOutput("/\n", 30)) << service->output();
    base = service->output().substr(0, service->output().find('\n'));
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  }
  void TearDown() override {
    if (service) service->stopWith(SIGTERM);
  }

  std::unique_ptr<ChildProcess> service;
  std::string root, base;
};

}  // namespace

// The X server or the Wayland compositor ending under the open window ends the app as a quit
// does (will resign active, did enter background, will terminate, the session's end saved), with
// a line that names the display lost and status 1: neither status 0 as if the user had closed the
// window nor Xlib's own exit, which skips the stop.
TEST_F(LostDisplay, TheAppStopsAsAQuitDoesSaysWhichDisplayWasLostAndFails) {
  struct Case {
    const char* name;
    bool wayland;
  } cases[] = {{"X", false}, {"Wayland", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto display = std::make_unique<tollivance_test::VirtualDisplay>(
        900, 1200, tollivance_test::VirtualDisplay::Naming::KeptApart);
    if (!display->ready()) GTEST_SKIP() << display->why();
    const std::string home = root + "/home-" + c.name;
    std::filesystem::create_directories(home);
    auto env = tollivance_test::appEnvironment(base, home);
    env["TOLLIVANCE_SOURCE_DIR"] = tollivance_test::sourceDir();
    std::unique_ptr<tollivance_test::Weston> weston;
    std::string lost;
    if (c.wayland) {
      // On the X display: Weston's X11 output comes with a seat.
      weston = std::make_unique<tollivance_test::Weston>(display->display(), 800, 800);
      if (!weston->installed()) GTEST_SKIP() << weston->why();
      ASSERT_TRUE(weston->ready()) << "Weston could not start: " << weston->why();
      env["-DISPLAY"] = "";
      env["-SDL_VIDEODRIVER"] = "";
      env["WAYLAND_DISPLAY"] = weston->socket();
      env["XDG_RUNTIME_DIR"] = weston->runtimeDir();
      lost = "tollivance: the Wayland display " + weston->socket() + " was lost while the window was open (";
    } else {
      env["DISPLAY"] = display->display();
      env["SDL_VIDEODRIVER"] = "x11";
      lost = "tollivance: the display " + display->display() +
             " was lost while the window was open (its X server closed the connection)\n";
    }
    ChildProcess app({TOLLIVANCE_APP, "--scale", "0.5"}, env, true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();
    if (weston) weston->stop();
    else display.reset();
    EXPECT_EQ(app.wait(30), 1) << app.output();
    const std::string& output = app.output();
    EXPECT_EQ(tollivance_test::lastOf(tollivance_test::lifeCycle(output), 3), tollivance_test::kQuitLifeCycle)
        << output;
    EXPECT_NE(output.find(lost), std::string::npos) << output;
    EXPECT_NE(output.find("tollivance: stopped"), std::string::npos) << output;
    // The session's end, which the stop saves for the next start to send.
    EXPECT_NE(
        tollivance_test::readFile(home + "/Library/Caches/.com.vantor.tollivance_tallyCache.plist").find("TATerminate"),
        std::string::npos)
        << output;
  }
}

// The X server ending under a window where nothing moves (the login screen once it is drawn, no
// timer due) ends the app at once: the broken connection wakes the main loop, which stops then,
// rather than at whatever next wakes it, and nothing spins on the dead socket meanwhile.
TEST_F(LostDisplay, AnXServerEndingUnderAnIdleWindowEndsTheAppAtOnceWithoutSpinning) {
  auto display =
      std::make_unique<tollivance_test::VirtualDisplay>(900, 1200, tollivance_test::VirtualDisplay::Naming::KeptApart);
  if (!display->ready()) GTEST_SKIP() << display->why();
  const std::string home = root + "/home";
  std::filesystem::create_directories(home);
  auto env = tollivance_test::appEnvironment(base, home);
  env["TOLLIVANCE_SOURCE_DIR"] = tollivance_test::sourceDir();
  env["DISPLAY"] = display->display();
  env["SDL_VIDEODRIVER"] = "x11";
  ChildProcess app({TOLLIVANCE_APP, "--scale", "0.5"}, env, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();
  // Idle: no processor time for 1.5 s on end (past the memory release a second after the last frame).
  double used = processorSeconds(app.pid());
  auto since = std::chrono::steady_clock::now();
  const auto limit = since + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(1500)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the window never went idle";
    app.waitForOutput("\x01never", 0.1);
    const double now = processorSeconds(app.pid());
    ASSERT_GE(now, 0) << app.output();
    if (now != used) {
      used = now;
      since = std::chrono::steady_clock::now();
    }
  }
  const auto lostAt = std::chrono::steady_clock::now();
  display.reset();
  // After the X server's own time is counted in.
  const double before = waitedChildrenSeconds();
  EXPECT_EQ(app.wait(30), 1) << app.output();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count();
  const double spent = waitedChildrenSeconds() - before - used;
  EXPECT_LT(took, 2.0 * tollivance_test::kSanitizerSlowdown) << app.output();
  EXPECT_LT(spent, 0.5 * tollivance_test::kSanitizerSlowdown) << "processor seconds from the loss to the end";
  EXPECT_NE(app.output().find("was lost while the window was open (its X server closed the connection)"),
            std::string::npos)
      << app.output();
  EXPECT_EQ(tollivance_test::lastOf(tollivance_test::lifeCycle(app.output()), 3), tollivance_test::kQuitLifeCycle)
      << app.output();
}
