// SDL's video start connects to the desktop's session bus (for input methods and the screen saver)
// once per process, the first time: a program of its own, so that this start is the first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIViewController.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/Weston.h"

using namespace platform;

namespace {

// The process's connections to the Unix socket at `path`.
int connectionsTo(const std::string& path) {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent* entry = readdir(dir)) {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
        path == peer.sun_path)
      ++count;
  }
  closedir(dir);
  return count;
}

std::shared_ptr<UIWindow> plainWindow() {
  auto window = UIWindow::create(CGRectMake(0, 0, 320, 568));
  window->setRootViewController(std::make_shared<UIViewController>());
  window->makeKeyAndVisible();
  return window;
}

}  // namespace

// The window's end ends SDL's connection to the session bus, as SDL ends it when it quits, rather
// than leaving it to the process's end; a window opened afterwards connects again.
TEST(DesktopHostSessionBus, TheConnectionEndsWithTheWindow) {
  tollivance_test::VirtualDisplay display;
  if (!display.ready()) GTEST_SKIP() << display.why();
  const std::string daemon = tollivance_test::programOnPath("dbus-daemon");
  if (daemon.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  // A session bus of the test's own.
  tollivance_test::RuntimeDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  const std::string bus = runtime.path() + "/bus";
  tollivance_test::ChildProcess server({daemon, "--session", "--nofork", "--address=unix:path=" + bus});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(tollivance_test::waitWhile([&] { return !std::filesystem::exists(bus); }, 20)) << server.output();
  const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string before = was ? was : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);

  for (int window = 1; window <= 2; ++window) {
    SCOPED_TRACE("window " + std::to_string(window));
    std::string error;
    auto host = DesktopHost::create(plainWindow(), 0.5, &error);
    ASSERT_TRUE(host) << error;
    EXPECT_EQ(connectionsTo(bus), 1);
    host.reset();
    EXPECT_EQ(connectionsTo(bus), 0);
  }
  if (was) setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
