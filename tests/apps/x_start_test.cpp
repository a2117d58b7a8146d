// The app's start on an X display whose window manager takes the window's map request and never
// maps it (as one starting beside the app may): the start asks for the window again, then ends by
// itself, naming the display, and a signal during it ends the app at once through the life cycle,
// leaving its state folder free. A window manager that is slow but keeps working on the window is
// waited for, and one that lets the first map request go by shows the window asked for again. On an
// X server that turns the connection down the start names the reason, on one line, also when the
// server answers late; on one that sends a byte now and then it ends within its whole bound.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LifeCycle.h"
#include "tests/support/PortHolder.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/XRefusal.h"

// Last: the X headers define macros (Bool, Status, None) that the headers above use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using tollivance_test::ChildProcess;
using tollivance_test::kQuitLifeCycle;
using tollivance_test::kSanitizerSlowdown;
using tollivance_test::lastOf;
using tollivance_test::lifeCycle;
using tollivance_test::xRefusal;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A window manager that takes every window's map and configure requests and does nothing with
// them: the windows stay unmapped, and nothing is sent to their owners.
class WindowManagerThatNeverMaps {
 public:
  explicit WindowManagerThatNeverMaps(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
    if (!x_) return;
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureRedirectMask);
    XSync(x_, False);
  }
  ~WindowManagerThatNeverMaps() {
    if (x_) XCloseDisplay(x_);
  }
  WindowManagerThatNeverMaps(const WindowManagerThatNeverMaps&) = delete;
  WindowManagerThatNeverMaps& operator=(const WindowManagerThatNeverMaps&) = delete;

  bool ready() const { return x_ != nullptr; }

  // The window whose map request came next (and was swallowed), within the seconds; 0 for none.
  Window nextMapRequest(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      while (XPending(x_)) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == MapRequest) return event.xmaprequest.window;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      pollfd wanted{ConnectionNumber(x_), POLLIN, 0};
      poll(&wanted, 1, static_cast<int>(left));
    }
  }

  // The pointer one step further along, as a hand moves the mouse; false without libXtst.
  bool movePointer() {
    static auto motion = [] {
      void* xtest = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
      return xtest ? reinterpret_cast<int (*)(Display*, int, int, int, unsigned long)>(
                         dlsym(xtest, "XTestFakeMotionEvent"))
                   : nullptr;
    }();
    if (!motion) return false;
    step_ = (step_ + 1) % 100;
    motion(x_, DefaultScreen(x_), 100 + step_ * 4, 300, 0);
    XFlush(x_);
    return true;
  }

  // What a window manager at work on a window sets on it (its frame's extents), and its map.
  void markFrame(Window window) {
    const long extents[4] = {0, 0, 0, 0};
    XChangeProperty(x_, window, XInternAtom(x_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XFlush(x_);
  }
  void map(Window window) {
    XMapWindow(x_, window);
    XFlush(x_);
  }

  bool isMapped(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x_, window, &attributes) && attributes.map_state != IsUnmapped;
  }

 private:
  Display* x_;
  int step_ = 0;
};

class StuckXStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::Sandbox::root();
    if (!display.ready()) GTEST_SKIP() << display.why();
    wm = std::make_unique<WindowManagerThatNeverMaps>(display.display());
    ASSERT_TRUE(wm->ready());
  }

  // The app in its window on the display, its state in a folder of its own; started once its map
  // request reached the window manager and the window stayed unmapped (false when it did not
  // within a minute).
  bool startStuck(const std::string& name, std::unique_ptr<ChildProcess>* app) {
    homes[name] = root + "/" + name;
    auto env = tollivance_test::appEnvironment("http://127.0.0.1:1/", homes[name]);
    env["HOME"] = root;
    env["DISPLAY"] = display.display();
    env["-WAYLAND_DISPLAY"] = "";
    env["-SDL_VIDEODRIVER"] = "";
    env["-DBUS_SESSION_BUS_ADDRESS"] = "";
    *app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_APP, "--scale", "0.5"}, env, true);
    if (!(*app)->started()) return false;
    window = wm->nextMapRequest(60);
    return window != 0 && !wm->isMapped(window);
  }

  // Whether another process could take the state folder's lock now.
  bool stateFolderIsFree(const std::string& name) {
    const int fd = open((homes[name] + "/Library/tollivance.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  std::string root;
  tollivance_test::VirtualDisplay display{800, 1200, tollivance_test::VirtualDisplay::Naming::KeptApart};
  std::unique_ptr<WindowManagerThatNeverMaps> wm;
  std::map<std::string, std::string> homes;
  Window window = 0;
};

// An X server of the test's own on a loopback port it holds: it answers the start of every
// connection with `answer`, after `delay` or one byte every `gap`, and then says nothing more.
class AnsweringXServer {
 public:
  struct Pace {
    std::chrono::milliseconds delay{0}, gap{0};
  };
  AnsweringXServer(std::vector<std::uint8_t> answer, Pace pace) : answer_(std::move(answer)), pace_(pace) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_.port()));
    if (port_.port() <= 6000 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0)
      return;
    ready_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringXServer() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& talking : talking_) talking.join();
    close(listener_);
  }
  AnsweringXServer(const AnsweringXServer&) = delete;
  AnsweringXServer& operator=(const AnsweringXServer&) = delete;

  bool ready() const { return ready_; }
  // As DISPLAY names it: an X display's number is its port less 6000.
  std::string display() const { return "127.0.0.1:" + std::to_string(port_.port() - 6000); }

 private:
  void serve() {
    while (!done_) {
      pollfd wanted{listener_, POLLIN, 0};
      if (poll(&wanted, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0)
        talking_.emplace_back([this, client] {
          talk(client);
          close(client);
        });
    }
  }
  // Reads what the client sends (and drops it) for `time`; false once it closed the connection or
  // the server is let go.
  bool idle(int client, std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    char buffer[4096];
    do {
      pollfd readable{client, POLLIN, 0};
      if (poll(&readable, 1, 50) > 0 && recv(client, buffer, sizeof buffer, 0) <= 0) return false;
    } while (!done_ && Clock::now() < until);
    return !done_;
  }
  void talk(int client) {
    if (!idle(client, pace_.delay)) return;
    for (std::size_t at = 0; at < answer_.size();) {
      const std::size_t size = pace_.gap.count() > 0 ? 1 : answer_.size() - at;
      const ssize_t n = send(client, answer_.data() + at, size, MSG_NOSIGNAL);
      if (n <= 0 || !idle(client, pace_.gap)) return;
      at += static_cast<std::size_t>(n);
    }
    while (idle(client, std::chrono::seconds(1))) {
    }
  }

  std::vector<std::uint8_t> answer_;
  Pace pace_;
  tollivance_test::PortHolder port_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> talking_;  // one for each connection
};

// The app started with a window on `display`, its state in a folder of its own under the sandbox.
std::unique_ptr<ChildProcess> startOn(const std::string& display, const std::string& name) {
  const std::string root = platform::Sandbox::root();
  auto env = tollivance_test::appEnvironment("http://127.0.0.1:1/", root + "/" + name);
  env["HOME"] = root;
  env["DISPLAY"] = display;
  env["-WAYLAND_DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  env["-DBUS_SESSION_BUS_ADDRESS"] = "";
  return std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_APP, "--scale", "0.5"}, env, true);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// An X server that turns the connection down is named with its reason, on a line of its own and
// nothing else of it printed: a 64 KB reason (with what a terminal would act on) is cut to 200
// bytes; one from a server that answers only after 4 s (as on a loaded machine) is named too; one
// with C1 controls and bytes that are no UTF-8 reaches the terminal as valid UTF-8 without them.
TEST(RefusedXStart, TheReasonIsNamedOnALineOfItsOwn) {
  using std::chrono::milliseconds;
  const std::string x190(190, 'x');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> answer;
    milliseconds delay;
    std::string reason;
  } cases[] = {
      {"64 KB", xRefusal(2, "\x1b]0;owned\x07" + std::string(65520, 'x')), milliseconds(0), " ]0;owned " + x190 + "…"},
      {"late", xRefusal(0, "Invalid MIT-MAGIC-COOKIE-1 key"), milliseconds(4000), "Invalid MIT-MAGIC-COOKIE-1 key"},
      {"C1 and broken bytes",
       xRefusal(0,
                "Refused\xc2\x9b"
                "2J by \x9b"
                "2J\xe9t\xe9 host"),
       milliseconds(0),
       "Refused 2J by \xef\xbf\xbd"
       "2J\xef\xbf\xbdt\xef\xbf\xbd host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweringXServer server(c.answer, {c.delay});
    ASSERT_TRUE(server.ready());
    auto app = startOn(server.display(), "refused");
    ASSERT_TRUE(app->started());
    EXPECT_EQ(app->wait(60), 1) << app->output();
    const std::string said = "tollivance: cannot open the display " + server.display() +
                             " (the display server there refused the connection, saying: " + c.reason +
                             "); start with --headless to run without a window\n";
    EXPECT_NE(app->output().find(said), std::string::npos) << app->output();
    EXPECT_EQ(app->output().find('\x1b'), std::string::npos) << "nothing a terminal acts on";
    EXPECT_EQ(occurrences(app->output(), c.reason.substr(1, 8)), 1u) << "nothing else of the reason";
  }
}

// An X server that sends the answer to a connection's start a byte now and then, too slowly for it
// ever to come whole (every 0.5 s, every 5 s: each renews the wait for something to come): the start
// ends within its whole 30 s, saying that the server kept sending too slowly.
TEST(TricklingXStart, EndsWithinItsWholeBound) {
  // A success whose 4 KB of what follows never come whole.
  std::vector<std::uint8_t> answer(8 + 4000, 0);
  answer[0] = 1;
  answer[2] = 11;
  const std::uint16_t units = 1000;
  std::memcpy(answer.data() + 6, &units, sizeof units);
  const std::chrono::milliseconds gaps[] = {std::chrono::milliseconds(500), std::chrono::milliseconds(5000)};
  std::vector<std::unique_ptr<AnsweringXServer>> servers;
  std::vector<std::unique_ptr<ChildProcess>> apps;
  const auto started = Clock::now();
  for (const auto gap : gaps) {
    servers.push_back(std::make_unique<AnsweringXServer>(answer, AnsweringXServer::Pace{{}, gap}));
    ASSERT_TRUE(servers.back()->ready());
    apps.push_back(startOn(servers.back()->display(), "trickled-" + std::to_string(gap.count())));
    ASSERT_TRUE(apps.back()->started());
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    SCOPED_TRACE(gaps[i].count());
    EXPECT_EQ(apps[i]->wait(60 * kSanitizerSlowdown), 1) << apps[i]->output();
    EXPECT_LT(secondsSince(started), 30 + 15 * kSanitizerSlowdown) << apps[i]->output();
    // Within 30 s, or once for 10 s nothing was seen coming (a byte that SDL's start read before the
    // watch looked is not seen): both say so.
    const std::string said = "tollivance: cannot open the display " + servers[i]->display() +
                             " (the start is stuck: the display server there kept sending, but too slowly: the "
                             "window did not appear";
    EXPECT_NE(apps[i]->output().find(said), std::string::npos) << apps[i]->output();
  }
}

// Nothing comes for the window once the window manager took it: 3 s later the window is asked for
// again (a new map request, once), and 10 s after that the start ends with status 1, naming the
// display and why, and the next start finds the state folder free. The pointer moving meanwhile
// (which SDL hears of) is nothing for the window.
TEST_F(StuckXStart, AWindowThatIsNeverShownEndsTheStartNamingTheDisplay) {
  std::unique_ptr<ChildProcess> app;
  ASSERT_TRUE(startStuck("unshown", &app)) << (app ? app->output() : "");
  const auto requested = Clock::now();
  const std::string said = "tollivance: cannot open the display " + display.display() +
                           " (the start is stuck: the window did not appear, and for 10 s nothing came from the "
                           "display server there for it: no window manager showed it); start with --headless to "
                           "run without a window\n";
  int askedAgain = 0;
  while (!app->waitForOutput(said, 0.1) && secondsSince(requested) < 25) {
    if (!wm->movePointer()) GTEST_SKIP() << "no XTEST client library (libxtst6)";
    for (Window again; (again = wm->nextMapRequest(0)) != 0;) askedAgain += again == window;
  }
  EXPECT_EQ(app->wait(5), 1) << app->output();
  EXPECT_GT(secondsSince(requested), 11.5) << app->output();
  EXPECT_LT(secondsSince(requested), 16) << app->output();
  EXPECT_EQ(askedAgain, 1);
  EXPECT_NE(app->output().find(said), std::string::npos) << app->output();
  EXPECT_EQ(app->output().find("showing"), std::string::npos) << "nothing ran unseen";
  EXPECT_TRUE(stateFolderIsFree("unshown"));
}

// A window manager that lets the first map request of every window go by (as one that is itself
// starting beside the app may) and maps those asked for again: the window opens at the login screen.
TEST_F(StuckXStart, AWindowManagerThatMissedTheFirstMapRequestShowsTheWindowAskedForAgain) {
  std::unique_ptr<ChildProcess> app;
  ASSERT_TRUE(startStuck("missed", &app)) << (app ? app->output() : "");
  std::set<Window> missed{window};
  const std::string shown = "tollivance: showing LoginViewController in a window";
  const auto requested = Clock::now();
  while (!app->waitForOutput(shown, 0.1) && secondsSince(requested) < 60) {
    ASSERT_EQ(app->output().find("cannot open"), std::string::npos) << app->output();
    for (Window asked; (asked = wm->nextMapRequest(0.1)) != 0;)
      if (!missed.insert(asked).second) wm->map(asked);
  }
  EXPECT_NE(app->output().find(shown), std::string::npos) << app->output();
  EXPECT_EQ(app->stopWith(SIGTERM, 30), 0) << app->output();
}

// A window manager that takes its time, working on the window every second and showing it only
// past the 10 s, is waited for: the window opens at the login screen.
TEST_F(StuckXStart, ASlowWindowManagerThatKeepsWorkingOnTheWindowIsWaitedFor) {
  std::unique_ptr<ChildProcess> app;
  ASSERT_TRUE(startStuck("slow", &app)) << (app ? app->output() : "");
  const auto requested = Clock::now();
  while (secondsSince(requested) < 12) {
    wm->markFrame(window);
    ASSERT_FALSE(app->waitForOutput("cannot open", 1.0)) << app->output();
  }
  wm->map(window);
  EXPECT_TRUE(app->waitForOutput("tollivance: showing LoginViewController in a window", 30)) << app->output();
  EXPECT_EQ(app->stopWith(SIGTERM, 30), 0) << app->output();
}

// SIGTERM, or Ctrl-C's SIGINT, while the app waits for its window to be shown ends it within a
// second, as a phone would end the app (the launch has run), with status 0.
TEST_F(StuckXStart, ASignalDuringTheStartEndsTheAppWithinASecondThroughTheLifeCycle) {
  for (const auto& [name, signal] : {std::pair{"sigterm", SIGTERM}, std::pair{"sigint", SIGINT}}) {
    SCOPED_TRACE(name);
    std::unique_ptr<ChildProcess> app;
    ASSERT_TRUE(startStuck(name, &app)) << (app ? app->output() : "");
    kill(app->pid(), signal);
    // Within about a second on an idle machine. Not a speed bound: a stop that waited for the start
    // to time out says "cannot open" (the stuck start's end) and ends with status 1.
    EXPECT_EQ(app->wait(30), 0) << app->output();
    EXPECT_EQ(lastOf(lifeCycle(app->output()), 3), kQuitLifeCycle) << app->output();
    EXPECT_NE(app->output().find("tollivance: stopped "), std::string::npos) << app->output();
    EXPECT_EQ(app->output().find("cannot open"), std::string::npos) << app->output();
    EXPECT_TRUE(stateFolderIsFree(name));
  }
}
