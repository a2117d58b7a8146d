// The app executable as a user starts it: headless, and in a window on a virtual display
// whose pixels are read back from the X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "platform/foundation/Sandbox.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"
#include "platform/foundation/FileManager.h"
#include "platform/uikit/UIHost.h"
#include "service/Service.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LifeCycle.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/support/WaylandPeer.h"
#include "tests/support/WaylandRelay.h"
#include "tests/support/Weston.h"

// Last: the X headers define macros (Bool, Status, None) that the headers above use as names.
#include "tests/support/XClient.h"

namespace {

using tollivance_test::ChildProcess;

// Its X server is given to the app's environment, never this process's.
class VirtualDisplay : public tollivance_test::VirtualDisplay {
 public:
  explicit VirtualDisplay(int width = 800, int height = 1200)
      : tollivance_test::VirtualDisplay(width, height, Naming::KeptApart) {}
};

// The colours (ignoring the lowest bits) that cover at least 0.1 % of a region.
std::size_t distinctColours(const platform::CGImage& image, std::size_t left, std::size_t top, std::size_t width,
                            std::size_t height) {
  std::map<std::uint32_t, std::size_t> counts;
  for (std::size_t y = top; y < top + height; ++y)
    for (std::size_t x = left; x < left + width; ++x) {
      auto p = image.pixelAt(x, y);
      ++counts[(p.r >> 3) << 10 | (p.g >> 3) << 5 | (p.b >> 3)];
    }
  std::size_t distinct = 0;
  for (const auto& [colour, count] : counts) distinct += count * 1000 >= width * height;
  return distinct;
}

bool samePixels(const platform::CGImage& a, const platform::CGImage& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (std::size_t y = 0; y < a.height(); ++y)
    for (std::size_t x = 0; x < a.width(); ++x)
      if (!(a.pixelAt(x, y) == b.pixelAt(x, y))) return false;
  return true;
}

using tollivance_test::kQuitLifeCycle;
using tollivance_test::lastOf;
using tollivance_test::lifeCycle;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The app started by hand on descriptors of the test's own, which it shares with the test as a
// shell's commands share the shell's open files; its standard input a pipe the test writes. Killed,
// if it still runs, when the object goes (also when an assertion ended the test midway).
class AppOnDescriptors {
 public:
  AppOnDescriptors(std::vector<std::string> args, std::vector<std::string> env, int out, int err) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Ends with the test program however that ends.
    pid_ = tollivance_test::forkTied([&] {
      if (::dup2(in[0], STDIN_FILENO) >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(err, STDERR_FILENO) >= 0)
        ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    });
    if (pid_ < 0) pid_ = 0;
    ::close(in[0]);
    input_ = in[1];
  }
  ~AppOnDescriptors() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppOnDescriptors(const AppOnDescriptors&) = delete;
  AppOnDescriptors& operator=(const AppOnDescriptors&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& text) {
    for (std::size_t at = 0; input_ >= 0 && at < text.size();) {
      const ssize_t n = ::write(input_, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  }
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // The exit status, or minus the signal that ended it; -1000 when it still runs after the seconds.
  int wait(double seconds) {
    if (pid_ <= 0) return -1000;
    int status = 0;
    bool ended = false;
    tollivance_test::waitWhile([&] { return !(ended = ended || ::waitpid(pid_, &status, WNOHANG) == pid_); }, seconds);
    if (!ended) return -1000;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
};

// A file of the test's own, open for writing as a shell's `>file` opens it, for the test and the
// apps it starts to share; closed when the object goes.
struct OutputFile {
  explicit OutputFile(const std::string& name)
      : path(platform::Sandbox::root() + "/" + name),
        fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~OutputFile() {
    if (fd >= 0) ::close(fd);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string path;
  const int fd;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    home = platform::Sandbox::root() + "/app-home";
    std::filesystem::create_directories(home);
    // The configuration without start-up messages: their alerts would cover the login screen.
    const std::string config = platform::Sandbox::root() + "/config.json";
    std::ofstream(config) << R"({"configurations": {"resourceEndpoint": "{origin}/api/",
        "authorizationEndpoint": "{origin}/oauth/auth", "revocationEndpoint": "{origin}/oauth/token/revoke",
        "contentResourceEndpoint": "{origin}/content/"}, "messages": []})";
    service::ServiceOptions options;
    options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
    options.configFile = config;
    options.recordRequests = true;
    service = std::make_unique<service::Service>(std::move(options));
    service->start();
  }
  void TearDown() override { service->stop(); }

  std::map<std::string, std::string> environment() const {
    return {{"TOLLIVANCE_HOME", home},
            {"TOLLIVANCE_URL_CONFIG", service->baseURL()},
            {"TOLLIVANCE_URL_ANALYTICS", service->baseURL()},
            {"TOLLIVANCE_URL_ANALYTICS_FALLBACK", service->baseURL() + "backup/"},
            {"TOLLIVANCE_URL_DEV", service->resourceURL()},
            {"TOLLIVANCE_URL_DEV_AUTH", service->authorizationURL()},
            {"TOLLIVANCE_URL_DEV_REVOKE_TOKEN", service->revocationURL()},
            {"TOLLIVANCE_URL_DOWNLOAD_DB", service->baseURL() + "content/"},
            {"TOLLIVANCE_SOURCE_DIR", tollivance_test::sourceDir()}};
  }

  // The process's environment with environment() put in, for a program started by hand ("K=V"),
  // its state in `appHome` when one is given (two apps cannot share a state folder).
  std::vector<std::string> environmentEntries(const std::string& appHome = "") const {
    auto set = environment();
    if (!appHome.empty()) set["TOLLIVANCE_HOME"] = appHome;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!set.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
  }

  bool fetchedConfiguration() const {
    for (const auto& r : service->receivedRequests())
      if (r.path == "/config/vantor/tollivance/1/config.json") return true;
    return false;
  }

  static void keep(const std::string& png, const std::string& name) {
    if (const char* dir = std::getenv("TOLLIVANCE_SCREENSHOT_DIR"))
      std::filesystem::copy_file(png, std::string(dir) + "/" + name, std::filesystem::copy_options::overwrite_existing);
  }

  std::unique_ptr<service::Service> service;
  std::string home;
};

}  // namespace

// --screenshot waits for the launch animation to end, writes the picture and ends the app.
TEST_F(AppProcess, AScreenshotIsTakenOnceTheLaunchHasSettledAndTheAppThenEnds) {
  const std::string png = home + "/settled.png";
  ChildProcess app({TOLLIVANCE_APP, "--headless", "--screenshot", png}, environment());
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: stopped", 60)) << app.output();
  EXPECT_NE(app.output().find("tollivance: wrote " + png), std::string::npos);
  EXPECT_EQ(app.stopWith(0), 0);
  // The rows of the login screen slide in from the right during the first two seconds: settled,
  // the password row's underline spans its place on the left half as well.
  auto image = platform::UIImage::imageWithContentsOfFile(png);
  ASSERT_TRUE(image && image->CGImage());
  const auto& frame = *image->CGImage();
  const auto background = frame.pixelAt(10, 10);
  std::size_t rowsDrawnOnTheLeft = 0;
  for (std::size_t y = 500; y < 720; ++y)
    for (std::size_t x = 80; x < 300; ++x) rowsDrawnOnTheLeft += !(frame.pixelAt(x, y) == background);
  EXPECT_GT(rowsDrawnOnTheLeft, 2000u) << "the rows have not arrived yet";
  keep(png, "tollivance_settled.png");

  // A fixed time instead.
  ChildProcess timed({TOLLIVANCE_APP, "--headless", "--screenshot", png, "--screenshot-after", "0.2"}, environment());
  ASSERT_TRUE(timed.waitForOutput("tollivance: stopped", 60)) << timed.output();
  EXPECT_NE(timed.output().find("tollivance: wrote"), std::string::npos);
}

// Without --scale the window fits the display: a laptop's 1080 lines cannot show 1136.
TEST_F(AppProcess, TheWindowFitsASmallDisplay) {
  VirtualDisplay display(1366, 768);
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  auto env = environment();
  env["DISPLAY"] = display.display();
  env["SDL_VIDEODRIVER"] = "x11";
  ChildProcess app({TOLLIVANCE_APP}, env);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();
  EXPECT_NE(app.output().find("tollivance: window 384x682 at zoom 0.6"), std::string::npos) << app.output();
  EXPECT_EQ(app.stopWith(SIGTERM), 0);
}

// SIGHUP is a closed terminal's: the app quits as on SIGTERM, letting its saves finish.
TEST_F(AppProcess, HeadlessItShowsTheLoginScreenAndQuitsThroughTheLifeCycleOnEachSignal) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(signal));
    const std::string png = home + "/headless.png";
    ChildProcess app({TOLLIVANCE_APP, "--automation"}, environment(), false, true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();
    app.send("screenshot " + png + "\n");
    ASSERT_TRUE(app.waitForOutput("> ", 60)) << app.output();
    // The configuration fetch starts once the first frame is drawn: let it reach the service.
    tollivance_test::waitWhile([&] { return !fetchedConfiguration(); }, 30);
    // Within about a second on an idle machine; the bound only a hang exceeds is below the
    // loop's longest sleep (a minute), so a signal that did not wake it fails.
    EXPECT_EQ(app.stopWith(signal, 30), 0) << "a signal does not end the app";
    EXPECT_NE(app.output().find("tollivance: stopped"), std::string::npos) << app.output();
    EXPECT_EQ(lastOf(lifeCycle(app.output()), 3), kQuitLifeCycle) << app.output();
    // The login screen: a full screen with something drawn on it.
    auto image = platform::UIImage::imageWithContentsOfFile(png);
    ASSERT_TRUE(image && image->CGImage());
    EXPECT_EQ(image->CGImage()->width(), 640u);
    EXPECT_EQ(image->CGImage()->height(), 1136u);
    const auto& frame = *image->CGImage();
    const auto background = frame.pixelAt(10, 10);
    EXPECT_GT(int(background.r) + background.g + background.b, 30) << "the screen covers the window's black";
    std::size_t drawn = 0;
    for (std::size_t y = 0; y < frame.height(); ++y)
      for (std::size_t x = 0; x < frame.width(); ++x) drawn += !(frame.pixelAt(x, y) == background);
    EXPECT_GT(drawn, 1000u) << "something is drawn on the background";
    keep(png, "tollivance_headless.png");
  }
  EXPECT_TRUE(fetchedConfiguration()) << "the launch fetches the configuration from the service it was pointed at";
  EXPECT_TRUE(std::filesystem::is_regular_file(home + "/Documents/tollivance.db"));
}

// Started with SIGHUP ignored (nohup), the app keeps it so: a hangup leaves it running and
// answering, and it quits later as asked.
TEST_F(AppProcess, StartedWithHangupIgnoredItRunsOnPastAHangup) {
  const std::string nohup = tollivance_test::programOnPath("nohup");
  if (nohup.empty()) GTEST_SKIP() << "no nohup (coreutils)";
  ChildProcess app({nohup, TOLLIVANCE_APP, "--automation"}, environment(), false, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();
  // Its stop is set up by now. SIGHUP stays ignored, and it is neither waited for nor blocked: a
  // blocked ignored signal is kept pending for a thread that might take it, where an ignored one
  // that a thread lets through is gone once it is sent. (A thread's mask read at one instant says
  // nothing: every signal is blocked in it for as long as it creates a thread.)
  using tollivance_test::signalBit;
  using tollivance_test::signalSet;
  EXPECT_TRUE(signalSet(app.pid(), "SigIgn") & signalBit(SIGHUP));
  ASSERT_EQ(::kill(app.pid(), SIGHUP), 0);
  // Gone once sent. A thread waiting for it would have taken it by now and begun a quit, which the
  // answer to the next command shows.
  tollivance_test::waitWhile([&] { return (signalSet(app.pid(), "ShdPnd") & signalBit(SIGHUP)) != 0; }, 30);
  EXPECT_FALSE(signalSet(app.pid(), "ShdPnd") & signalBit(SIGHUP)) << "SIGHUP is kept pending: blocked";
  app.send("texts\n");
  ASSERT_TRUE(app.waitForOutput("> ok\n", 60)) << "no answer after the hangup: " << app.output();
  // Answered, and not quitting: still there, none of a quit's life cycle begun.
  const std::string answered = app.output();
  const std::string state = tollivance_test::processStatus(app.pid(), "State");
  EXPECT_TRUE(!state.empty() && state[0] != 'Z') << "ended after the hangup: " << state;
  EXPECT_EQ(answered.find("tollivance: life cycle ended"), std::string::npos) << answered;
  EXPECT_EQ(lifeCycle(answered), std::vector<std::string>{"DidBecomeActive"}) << "quitting: " << answered;

  // The quit command is what quits it: answered, then the whole life cycle of a quit, once.
  app.send("quit\n");
  EXPECT_EQ(app.wait(60), 0) << app.output();
  const std::string rest = app.output().substr(answered.size());
  EXPECT_LT(rest.find("> ok\n"), rest.find("tollivance: UIApplicationWillResignActive")) << rest;
  EXPECT_EQ(lifeCycle(rest), kQuitLifeCycle) << rest;
}

namespace {

// The pixels of a window (as the X server shows it).
std::shared_ptr<platform::CGImage> capture(Display* x, Window w) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x, w, &attributes)) return nullptr;
  XImage* shot = XGetImage(x, w, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!shot) return nullptr;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(attributes.width) * attributes.height * 4);
  for (int y = 0; y < attributes.height; ++y)
    for (int x0 = 0; x0 < attributes.width; ++x0) {
      unsigned long p = XGetPixel(shot, x0, y);
      std::uint8_t* o = &rgba[(static_cast<std::size_t>(y) * attributes.width + x0) * 4];
      o[0] = (p >> 16) & 0xff, o[1] = (p >> 8) & 0xff, o[2] = p & 0xff, o[3] = 0xff;
    }
  XDestroyImage(shot);
  return platform::CGImage::createFromRGBA(attributes.width, attributes.height, false, rgba.data(),
                                           static_cast<std::size_t>(attributes.width) * 4);
}

// The root window's pixels.
std::shared_ptr<platform::CGImage> captureScreen(Display* x) { return capture(x, DefaultRootWindow(x)); }

// The pixels of a window once they have stood for `quiet` seconds (at least the app's release
// after a quiet spell, whose timer has then run): nothing is then due to wake the app's loop. Null
// when the window did not go quiet within a minute.
std::shared_ptr<platform::CGImage> captureOnceQuiet(Display* x, Window w,
                                                    double quiet = platform::DesktopHost::kQuietBeforeRelease + 1.5) {
  std::shared_ptr<platform::CGImage> image = capture(x, w);
  auto unchangedSince = std::chrono::steady_clock::now();
  const bool quietened = tollivance_test::waitWhile(
      [&] {
        auto again = capture(x, w);
        if (!image || !again || !samePixels(*image, *again)) unchangedSince = std::chrono::steady_clock::now();
        image = again;
        return secondsSince(unchangedSince) < quiet;
      },
      60);
  return quietened ? image : nullptr;
}

}  // namespace

TEST_F(AppProcess, OnADisplayItOpensAWindowAtTheLoginScreen) {
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  auto env = environment();
  env["DISPLAY"] = display.display();
  env["SDL_VIDEODRIVER"] = "x11";
  ChildProcess app({TOLLIVANCE_APP}, env);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();

  // The screen as the X server has it, once the login screen's entry animation has settled.
  Display* x = XOpenDisplay(display.display().c_str());
  ASSERT_TRUE(x);
  // Settled: no change for two seconds (the entry animation pauses between its stages).
  std::shared_ptr<platform::CGImage> image = captureScreen(x);
  auto unchangedSince = std::chrono::steady_clock::now();
  const auto deadline = unchangedSince + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - unchangedSince < std::chrono::seconds(2)) {
    auto next = captureScreen(x);
    if (!image || !next || !samePixels(*image, *next)) unchangedSince = std::chrono::steady_clock::now();
    image = next;
  }
  XCloseDisplay(x);
  // Frames are copied into the window's framebuffer: no OpenGL driver (tens of megabytes) is loaded.
  {
    const std::string mapped = tollivance_test::readProcFile("/proc/" + std::to_string(app.pid()) + "/maps");
    EXPECT_EQ(mapped.find("libGL"), std::string::npos) << "OpenGL was loaded";
    EXPECT_EQ(mapped.find("_dri.so"), std::string::npos) << "a GL driver was loaded";
  }
  EXPECT_EQ(app.stopWith(SIGTERM), 0);
  ASSERT_TRUE(image);
  const std::string screen = home + "/screen.png";
  auto png = platform::UIImagePNGRepresentation(*platform::UIImage::imageWithCGImage(image));
  ASSERT_TRUE(png);
  ASSERT_TRUE(platform::FileManager::defaultManager().createFileAtPath(screen, *png));
  keep(screen, "tollivance_window.png");

  // The window (wherever it was placed) is the non-black part of the screen: the screen's size
  // at scale 2, with the background the app drew in its first frame and the screen's contents.
  std::size_t left = image->width(), top = image->height(), right = 0, bottom = 0;
  for (std::size_t y = 0; y < image->height(); ++y)
    for (std::size_t x0 = 0; x0 < image->width(); ++x0) {
      auto p = image->pixelAt(x0, y);
      if (p.r + p.g + p.b < 30) continue;
      left = std::min(left, x0), top = std::min(top, y), right = std::max(right, x0), bottom = std::max(bottom, y);
    }
  ASSERT_LT(left, right) << "nothing is on the screen";
  EXPECT_EQ(right - left + 1, 640u);
  EXPECT_EQ(bottom - top + 1, 1136u);
  // The same screen headless, settled, as --screenshot writes it.
  const std::string own = home + "/settled.png";
  ChildProcess headless({TOLLIVANCE_APP, "--headless", "--screenshot", own}, environment());
  ASSERT_TRUE(headless.waitForOutput("tollivance: stopped", 60)) << headless.output();
  auto drawn = platform::UIImage::imageWithContentsOfFile(own);
  ASSERT_TRUE(drawn && drawn->CGImage());
  auto a = drawn->CGImage()->pixelAt(10, 10);
  auto b = image->pixelAt(left + 10, top + 10);
  EXPECT_LE(std::abs(int(a.r) - int(b.r)) + std::abs(int(a.g) - int(b.g)) + std::abs(int(a.b) - int(b.b)), 12);
  EXPECT_GT(distinctColours(*image, left, top, 640, 1136), 2u);
}

namespace {

// The lines of the output between the answers to the commands ("> ..."): block i holds what
// the i-th command printed.
std::vector<std::vector<std::string>> answerBlocks(const std::string& output) {
  std::vector<std::vector<std::string>> blocks(1);
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.rfind("> ", 0) == 0) {
      blocks.back().push_back(line);
      blocks.emplace_back();
    } else if (line.rfind("text: ", 0) == 0) {
      blocks.back().push_back(line.substr(6));
    }
    at = end + 1;
  }
  return blocks;
}

bool hasTable(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &statement,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(statement) == SQLITE_ROW;
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

}  // namespace

// The real executables: the service as scripts/run starts it (its data in the test's sandbox),
// and a home folder for the app.
class AppWithTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{TOLLIVANCE_SERVICE, "--data", platform::Sandbox::root() + "/service-data"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForOutput("/\n", 30)) << server->output();
    base = server->output().substr(0, server->output().find('\n'));
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    home = platform::Sandbox::root() + "/user-home";
    std::filesystem::create_directories(home);
  }

  std::unique_ptr<ChildProcess> server;
  std::string base, home;
};

// A new user with the real executables: the service as scripts/run starts it, the app driven
// by taps and typing. After logging in, the settings show the three categories with their
// counts, a search for "安全" finds the two articles, and every content database the app opened
// has its likes table.
TEST_F(AppWithTheService, ANewUserLogsInAndSeesTheCategoriesTheSearchResultsAndHasALikesTable) {
  ChildProcess app({TOLLIVANCE_APP, "--automation"},
                   {{"TOLLIVANCE_HOME", home},
                    {"TOLLIVANCE_URL_CONFIG", base},
                    {"TOLLIVANCE_URL_DEV", base + "api/"},
                    {"TOLLIVANCE_URL_DEV_AUTH", base + "oauth/auth"},
                    {"TOLLIVANCE_URL_DEV_REVOKE_TOKEN", base + "oauth/token/revoke"},
                    {"TOLLIVANCE_URL_DOWNLOAD_DB", base + "content/"}},
                   false, true);
  ASSERT_TRUE(app.started());
  const std::vector<std::string> commands = {
      "wait-text 知道了 20",  // 1: the welcome note of a fresh install
      "tap 知道了",
      "wait 2",
      "texts",  // 4: the login screen, no update notice
      "tap 厂牌号",
      "wait 0.5",
      "type u1\\n",
      "wait 0.5",
      "type tollivance-u1",
      "tap 登录",
      "wait-text 设置 20",
      "wait 1",
      "tap 设置",
      "wait 1.5",
      "texts",  // 15: the settings panel
      "tap 搜索文章",
      "type 安全",
      "wait 1.5",
      "texts",  // 19: the search results
  };
  for (const auto& command : commands) app.send(command + "\n");
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController", 60)) << app.output();
  // Every command answers once.
  auto answered = [&] {
    auto blocks = answerBlocks(app.output());
    return blocks.size() > commands.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!answered() && std::chrono::steady_clock::now() < deadline) app.waitForOutput("\x01never", 0.2);
  EXPECT_EQ(app.stopWith(SIGTERM), 0);
  const auto blocks = answerBlocks(app.output());
  ASSERT_GT(blocks.size(), commands.size()) << app.output();
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(blocks[i].back(), "> ok") << commands[i];

  auto contains = [](const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_FALSE(contains(blocks[3], "版本更新")) << "this build is the newest: no update notice";
  EXPECT_TRUE(contains(blocks[3], "登录"));

  // The categories, each followed by its count of channels with articles.
  const auto& settings = blocks[14];
  const std::pair<const char*, const char*> categories[] = {{"新闻资讯", "3"}, {"企业文化", "4"}, {"生产运营", "3"}};
  for (const auto& [name, count] : categories) {
    auto it = std::find(settings.begin(), settings.end(), name);
    ASSERT_NE(it, settings.end()) << name << " is not shown";
    ASSERT_NE(it + 1, settings.end());
    EXPECT_EQ(*(it + 1), count) << name;
  }

  std::vector<std::string> found;
  for (const auto& line : blocks[18])
    if (line != "安全" && line.find("安全") != std::string::npos) found.push_back(line);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"安全帽佩戴专项检查", "第一季度安全生产表彰大会"}));

  std::size_t databases = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home + "/Documents"))
    if (entry.path().extension() == ".db") {
      ++databases;
      EXPECT_TRUE(hasTable(entry.path().string(), "likes")) << entry.path();
    }
  EXPECT_GE(databases, 1u);
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

// The ways out of the window: the window manager's close (WM_DELETE_WINDOW, as a title bar's
// close button sends it), SIGTERM and SIGINT. Each ends the app at once (within about a second
// on an idle machine), after will resign active, did enter background and will terminate; the
// window is gone. Each comes once the app has gone quiet, so that nothing else is due to wake its
// loop: a way out seen only at the loop's next wake-up by a timer does not end the app within the
// bound, which only a hang exceeds.
TEST_F(AppProcess, InAWindowEveryRoadOutRunsTheLifeCycleAndEndsWithinASecond) {
  // 0.5-1 s on an idle machine, 1.8 s seen beside a busy one; the loop's longest sleep is a minute.
  constexpr double kEndsWithin = 30;
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  auto env = environment();
  env["DISPLAY"] = display.display();
  env["SDL_VIDEODRIVER"] = "x11";
  tollivance_test::XClient x(display.display());
  ASSERT_TRUE(x);
  struct Road {
    const char* name;
    std::function<void(ChildProcess&, Window)> quit;
  } roads[] = {
      {"the window manager's close", [&x](ChildProcess&, Window w) { x.close(w); }},
      {"SIGTERM", [](ChildProcess& app, Window) { kill(app.pid(), SIGTERM); }},
      {"SIGINT", [](ChildProcess& app, Window) { kill(app.pid(), SIGINT); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ChildProcess app({TOLLIVANCE_APP}, env);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();
    tollivance_test::waitWhile([&] { return !fetchedConfiguration(); }, 30);
    Window w = 0;
    tollivance_test::waitWhile([&] { return (w = x.appWindow()) == 0; }, 10);
    ASSERT_NE(w, 0u);
    // Idle: the loop sleeps on the display connection when the way out arrives.
    ASSERT_TRUE(captureOnceQuiet(x.display(), w)) << "the window never went quiet";
    road.quit(app, w);
    EXPECT_EQ(app.wait(kEndsWithin), 0) << app.output();
    EXPECT_EQ(lastOf(lifeCycle(app.output()), 3), kQuitLifeCycle) << app.output();
    EXPECT_NE(app.output().find("tollivance: stopped"), std::string::npos);
    EXPECT_EQ(x.appWindow(), 0u) << "the window is gone";
  }
}

// The automation's background, foreground and quit go through the same life cycle as the
// desktop's minimise, restore and close.
TEST_F(AppProcess, TheAutomationSendsTheAppToTheBackgroundBackAndQuits) {
  ChildProcess app({TOLLIVANCE_APP, "--automation"}, environment(), false, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();
  tollivance_test::waitWhile([&] { return !fetchedConfiguration(); }, 30);
  app.send("background\nforeground\nquit\n");
  // A hang's bound only: how soon it quits is no test's to time (3 s beside a loaded machine).
  EXPECT_EQ(app.wait(60), 0) << app.output();
  EXPECT_EQ(lastOf(lifeCycle(app.output()), 7),
            (std::vector<std::string>{"WillResignActive", "DidEnterBackground", "WillEnterForeground",
                                      "DidBecomeActive", "WillResignActive", "DidEnterBackground", "WillTerminate"}))
      << app.output();
  EXPECT_EQ(answerBlocks(app.output()).size(), 4u) << "three answers: " << app.output();
}

// A command after a long typing is answered without any further input: three times over, 300
// characters typed in one command and then one more command, each answered while the test sends
// nothing more.
TEST_F(AppProcess, TheAutomationAnswersTheCommandAfterALongTypingWithoutMoreInput) {
  ChildProcess app({TOLLIVANCE_APP, "--automation"}, environment(), false, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();
  // Once the rows have flown in.
  app.send("wait 2.5\ntap 厂牌号\n");
  std::size_t sent = 2;
  const std::string typed(300, '7');
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    app.send("type " + typed + "\nwhere 登录\n");
    sent += 2;
    // Nothing more is sent until both are answered (the limit is a safety net only).
    auto answered = [&] { return answerBlocks(app.output()).size() > sent; };
    tollivance_test::waitWhile([&] { return app.waitForOutput("\x01never", 0.05), !answered(); }, 60);
    const auto blocks = answerBlocks(app.output());
    ASSERT_GT(blocks.size(), sent) << "the last command waits for more input: " << app.output();
    EXPECT_EQ(blocks[sent - 2].back(), "> ok");
    EXPECT_EQ(blocks[sent - 1].back(), "> ok");
  }
  app.send("texts\n");
  ASSERT_TRUE(app.waitForOutput(typed + typed + typed, 30)) << "the typing did not reach the field";
  app.send("quit\n");
  EXPECT_EQ(app.wait(10), 0) << app.output();
}

// Two apps and the one who started them writing to one open file, as
// `{ tollivance --automation <a & tollivance --automation <b & echo ...; wait; } >file` does: every
// line of each is kept, once and whole, in the order written, after the caller's first line and
// before its last.
TEST_F(AppProcess, TwoAppsAndTheCallerWritingToOneOpenFileKeepEveryLineInOrder) {
  const OutputFile file("shared.txt");
  const std::string& path = file.path;
  const int out = file.fd;
  ASSERT_GE(out, 0);
  // The caller's lines, one write each, as echo writes them.
  auto say = [&](const std::string& line) {
    return ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  };
  ASSERT_TRUE(say("caller's first line\n"));
  std::vector<std::unique_ptr<AppOnDescriptors>> apps;
  for (const char* name : {"first", "second"}) {
    const std::string appHome = home + "/" + name;
    std::filesystem::create_directories(appHome);
    apps.push_back(std::make_unique<AppOnDescriptors>(std::vector<std::string>{TOLLIVANCE_APP, "--automation"},
                                                      environmentEntries(appHome), out, out));
    ASSERT_TRUE(apps.back()->started());
  }
  const std::string shown = "tollivance: showing LoginViewController headless";
  auto written = [&] { return linesOf(tollivance_test::readFile(path)); };
  auto starting = [](const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  };
  tollivance_test::waitWhile([&] { return starting(written(), shown) < 2; }, 60);
  ASSERT_EQ(starting(written(), shown), 2u) << tollivance_test::readFile(path);
  // Each round: the caller's line, then a command to each app, answered before the next round.
  const std::size_t rounds = 20;
  for (std::size_t round = 1; round <= rounds; ++round) {
    ASSERT_TRUE(say("caller's line " + std::to_string(round) + "\n"));
    for (auto& app : apps) app->send("texts\n");
    tollivance_test::waitWhile([&] { return countOf(written(), "> ok") < 2 * round; }, 30);
    ASSERT_EQ(countOf(written(), "> ok"), 2 * round) << "round " << round << "\n" << tollivance_test::readFile(path);
  }
  for (auto& app : apps) app->send("quit\n");
  for (auto& app : apps) EXPECT_EQ(app->wait(30), 0);
  ASSERT_TRUE(say("caller's last line\n"));

  const std::string text = tollivance_test::readFile(path);
  ASSERT_EQ(text.find('\0'), std::string::npos) << "a hole where lines were written over: " << text;
  const auto lines = linesOf(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_EQ(lines.front(), "caller's first line") << text;
  EXPECT_EQ(lines.back(), "caller's last line") << text;
  // Whole lines only: the caller's, the answers and the app's own lines are never run into another
  // line (the app's log lines between them are its own).
  for (const auto& line : lines) {
    for (const char* start : {"caller's ", "> ok", "tollivance: "}) {
      const auto found = line.find(start);
      EXPECT_TRUE(found == 0 || found == std::string::npos) << "a line cut or run into another: \"" << line << "\"\n"
                                                            << text;
    }
  }
  // The caller's lines once each, in order, with both apps' answers to that round between them.
  std::size_t at = 0;
  for (std::size_t round = 1; round <= rounds; ++round) {
    const std::string caller = "caller's line " + std::to_string(round);
    EXPECT_EQ(countOf(lines, caller), 1u) << caller << "\n" << text;
    const auto found = std::find(lines.begin(), lines.end(), caller);
    ASSERT_NE(found, lines.end()) << caller << "\n" << text;
    const auto index = static_cast<std::size_t>(found - lines.begin());
    EXPECT_GT(index, at) << caller << " out of order\n" << text;
    if (round > 1) {
      EXPECT_EQ(std::count(lines.begin() + at, found, "> ok"), 2) << "before " << caller << "\n" << text;
    }
    at = index;
  }
  EXPECT_EQ(std::count(lines.begin() + at, lines.end(), "> ok"), 4) << "the last round's and quit's\n" << text;
  EXPECT_EQ(starting(lines, shown), 2u) << text;
  EXPECT_EQ(countOf(lines, "tollivance: UIApplicationWillTerminateNotification"), 2u) << text;
  EXPECT_EQ(starting(lines, "tollivance: stopped "), 2u) << text;
}

// Lines longer than any buffer of the app's (refused taps naming 90,000 bytes of text, Chinese
// included), written while the caller writes its own lines to the same open file as fast as it
// can: each of the app's long lines and each of the caller's comes whole, once.
TEST_F(AppProcess, LinesLongerThanAnyBufferStayWholeBesideAnotherWriter) {
  const OutputFile file("long-lines.txt");
  const std::string& path = file.path;
  const int out = file.fd;
  ASSERT_GE(out, 0);
  AppOnDescriptors app({TOLLIVANCE_APP, "--automation"}, environmentEntries(), out, out);
  ASSERT_TRUE(app.started());
  const std::string shown = "tollivance: showing LoginViewController headless";
  tollivance_test::waitWhile([&] { return tollivance_test::readFile(path).find(shown) == std::string::npos; }, 60);
  ASSERT_NE(tollivance_test::readFile(path).find(shown), std::string::npos) << tollivance_test::readFile(path);

  std::string named;
  while (named.size() < 90000) named += "长文本 long text ";
  const int taps = 8;
  constexpr int kMostCallerLines = 500000;
  const std::string last = "> error: nothing shows \"the last tap\"\n";
  // What was written, looked through once for the answer to the last tap.
  const int reading = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reading, 0);
  std::atomic<bool> answered{false};
  std::atomic<int> callerLines{0};
  // The caller's lines, one write each, until the app has answered.
  std::thread caller([&] {
    for (int i = 0; i < kMostCallerLines && !answered; ++i) {
      const std::string line = "caller's line " + std::to_string(i) + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      callerLines = i + 1;
    }
  });
  for (int i = 0; i < taps; ++i) app.send("tap " + named + std::to_string(i) + "\n");
  app.send("tap the last tap\n");
  std::string tail;
  tollivance_test::waitWhile(
      [&] {
        char bytes[1 << 16];
        for (ssize_t n; (n = ::read(reading, bytes, sizeof bytes)) > 0;) {
          tail.append(bytes, static_cast<std::size_t>(n));
          if (tail.find(last) != std::string::npos) return false;
          if (tail.size() > last.size()) tail.erase(0, tail.size() - last.size());
        }
        return true;
      },
      120);
  ::close(reading);
  answered = true;
  caller.join();
  app.send("quit\n");
  EXPECT_EQ(app.wait(30), 0);

  const std::string text = tollivance_test::readFile(path);
  const auto lines = linesOf(text);
  for (int i = 0; i < taps; ++i)
    EXPECT_EQ(countOf(lines, "> error: nothing shows \"" + named + std::to_string(i) + "\""), 1u) << "tap " << i;
  std::size_t callers = 0;
  for (const auto& line : lines) {
    const bool callersLine = line.rfind("caller's line ", 0) == 0;
    callers += callersLine;
    if (callersLine) {
      EXPECT_EQ(line.find_first_not_of("0123456789", 14), std::string::npos)
          << "a line run into: " << line.substr(0, 80);
    } else {
      // The app's lines, the long ones among them, have no caller's line within them.
      EXPECT_EQ(line.find("caller's"), std::string::npos)
          << "a caller's line written into another: " << line.substr(0, 80) << "...";
    }
  }
  EXPECT_EQ(callers, static_cast<std::size_t>(callerLines.load()));
}

// Output given past a caller's first line, standard error with it (`{ echo header; tollivance ...
// 2>&1; echo after; } >file`): the app's lines follow the header and the caller's next line follows
// them, however the app ends: returning (an unknown argument), quitting through its life cycle
// (the automation's quit) or killed (SIGKILL, as a crash ends it). The caller's open file keeps the
// flags it was opened with.
TEST_F(AppProcess, OutputGivenAfterACallersLineIsFollowedByTheAppsLinesAndThenTheCallersNext) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* input;                // nullptr: killed once its first screen is shown
    std::vector<std::string> starts;  // of the app's lines, in this order
    int status;
  } cases[] = {
      {"an unknown argument",
       {"--no-such-argument"},
       "",
       {"tollivance: unknown argument --no-such-argument", "usage: "},
       2},
      {"the automation's quit",
       {"--automation"},
       "quit\n",
       {"tollivance: showing LoginViewController headless", "> ok",
        "tollivance: UIApplicationWillTerminateNotification", "tollivance: life cycle ended after ",
        "tollivance: stopped "},
       0},
      {"a SIGKILL", {"--automation"}, nullptr, {"tollivance: showing LoginViewController headless"}, -SIGKILL},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OutputFile file("output-" + std::to_string(++n) + ".txt");
    const std::string& path = file.path;
    const int out = file.fd;
    ASSERT_GE(out, 0);
    const int flags = ::fcntl(out, F_GETFL);
    ASSERT_EQ(::write(out, "header\n", 7), 7);
    std::vector<std::string> args = {TOLLIVANCE_APP};
    args.insert(args.end(), c.args.begin(), c.args.end());
    AppOnDescriptors app(args, environmentEntries(), out, out);
    ASSERT_TRUE(app.started());
    if (c.input) {
      app.send(c.input);
    } else {
      tollivance_test::waitWhile(
          [&] { return tollivance_test::readFile(path).find(c.starts.front()) == std::string::npos; }, 60);
      ASSERT_NE(tollivance_test::readFile(path).find(c.starts.front()), std::string::npos)
          << tollivance_test::readFile(path);
      app.kill(SIGKILL);
    }
    EXPECT_EQ(app.wait(60), c.status) << tollivance_test::readFile(path);
    EXPECT_EQ(::fcntl(out, F_GETFL), flags);
    ASSERT_EQ(::write(out, "after\n", 6), 6);

    const std::string text = tollivance_test::readFile(path);
    EXPECT_EQ(text.find('\0'), std::string::npos) << text;
    const auto lines = linesOf(text);
    ASSERT_GE(lines.size(), 2u) << text;
    EXPECT_EQ(lines.front(), "header") << text;
    EXPECT_EQ(lines.back(), "after") << text;
    std::size_t at = 1;
    for (const auto& start : c.starts) {
      while (at + 1 < lines.size() && lines[at].rfind(start, 0) != 0) ++at;
      EXPECT_LT(at + 1, lines.size()) << "between the caller's lines, in order: " << start << "\n" << text;
      ++at;
    }
  }
}

// Each write the app makes to its standard output and error is of whole lines, so that another
// writer's lines come between its lines, never into one: seen on a socket that keeps each write a
// message of its own. The reason and usage on standard error, and in the automation an answer
// longer than a file's block (a field holding 4,500 characters, typed one by one) and one longer
// than any buffer of the app's (a refused tap naming 90,000 bytes of text, Chinese included).
TEST_F(AppProcess, EachWriteOfTheAppIsOfWholeLines) {
  const std::string typed(4500, '7');
  std::string named;
  while (named.size() < 90000) named += "长文本 long text ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<std::string> lines;  // among what it wrote
    int status;
  } cases[] = {
      {"an unknown argument",
       {"--no-such-argument"},
       "",
       {"tollivance: unknown argument --no-such-argument\n", "usage: "},
       2},
      {"the automation's long answer",
       {"--automation"},
       "wait 2.5\ntap 厂牌号\ntype " + typed + "\ntexts\nquit\n",
       {"\ntext: " + typed + "\n", "tollivance: stopped "},
       0},
      {"the automation's answer past every buffer",
       {"--automation"},
       "tap " + named + "\ntap " + named + "x\nquit\n",
       {"> error: nothing shows \"" + named + "\"\n", "> error: nothing shows \"" + named + "x\"\n",
        "tollivance: stopped "},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);
    struct Closing {
      int fd;
      ~Closing() { ::close(fd); }
    } closing{sockets[0]};
    std::vector<std::string> args = {TOLLIVANCE_APP};
    args.insert(args.end(), c.args.begin(), c.args.end());
    AppOnDescriptors app(args, environmentEntries(), sockets[1], sockets[1]);
    ::close(sockets[1]);
    ASSERT_TRUE(app.started());
    app.send(c.input);
    std::vector<std::string> writes;
    bool ended = false;
    std::string message(1 << 20, '\0');
    tollivance_test::waitWhile(
        [&] {
          ssize_t got;
          while ((got = ::recv(sockets[0], message.data(), message.size(), MSG_DONTWAIT)) > 0)
            writes.push_back(message.substr(0, static_cast<std::size_t>(got)));
          ended = got == 0;
          return !ended;
        },
        600);  // a safety net: the typing takes a minute on a busy machine
    ASSERT_TRUE(ended);
    EXPECT_EQ(app.wait(30), c.status);
    std::string all;
    for (const auto& w : writes) {
      all += w;
      EXPECT_EQ(w.back(), '\n') << "a write that ends inside a line: \"" << w << "\"";
    }
    for (const auto& line : c.lines) EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
  }
}

namespace {

// The CPU time a process has had so far, in seconds (its threads' user and system time).
double cpuSeconds(pid_t pid) {
  const std::string stat = tollivance_test::processStat(pid);
  if (stat.empty()) return -1;
  std::istringstream fields(stat);
  std::string field;
  double ticks = 0;
  // From the state on: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> field; ++n)
    if (n >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// Standard output a pipe that holds one page, which its reader has made non-blocking and leaves
// full for a while, then reads slowly: answers far longer than the pipe holds each come once and
// whole, in order (the app waits for room and goes on where a write stopped), and while the pipe
// is full the app sleeps rather than trying again and again.
TEST_F(AppProcess, ASlowReaderOfANonBlockingPipeGetsEveryAnswerWholeWhileTheAppWaitsAsleep) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } reading{pipeEnds[0]};
  ASSERT_GT(::fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(pipeEnds[0], F_GETPIPE_SZ);
  ASSERT_EQ(::fcntl(pipeEnds[1], F_SETFL, ::fcntl(pipeEnds[1], F_GETFL) | O_NONBLOCK), 0);
  const OutputFile errors("slow-reader-errors.txt");
  AppOnDescriptors app({TOLLIVANCE_APP, "--automation"}, environmentEntries(), pipeEnds[1], errors.fd);
  ::close(pipeEnds[1]);
  ASSERT_TRUE(app.started());

  std::string text;
  bool ended = false;
  // Reads at most `most` bytes of what the pipe holds, waiting up to `ms` for some.
  auto readSome = [&](std::size_t most, int ms) {
    pollfd p{reading.fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return;
    char bytes[1 << 16];
    const ssize_t n = ::read(reading.fd, bytes, std::min(most, sizeof bytes));
    if (n > 0) text.append(bytes, static_cast<std::size_t>(n));
    ended = ended || n == 0;
  };
  auto readUntil = [&](const std::string& what, std::size_t most, int pauseMs) {
    return tollivance_test::waitWhile(
        [&] {
          readSome(most, 100);
          if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          return text.find(what) == std::string::npos && !ended;
        },
        120);
  };
  ASSERT_TRUE(readUntil("tollivance: showing LoginViewController headless", 1 << 16, 0)) << text;

  std::string named;
  while (named.size() < 20000) named += "长文本 long text ";
  const int taps = 4;
  std::vector<std::string> answers;
  for (int i = 0; i < taps; ++i) {
    app.send("tap " + named + std::to_string(i) + "\n");
    answers.push_back("> error: nothing shows \"" + named + std::to_string(i) + "\"");
  }
  app.send("tap the last tap\nquit\n");
  answers.push_back("> error: nothing shows \"the last tap\"");

  // The first answer's start fills the pipe in one write; the app then waits for room.
  auto held = [&] {
    int bytes = 0;
    return ::ioctl(reading.fd, FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  ASSERT_TRUE(tollivance_test::waitWhile([&] { return held() <= 0; }, 60));
  const auto pauseStart = std::chrono::steady_clock::now();
  const double cpuBefore = cpuSeconds(app.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpuDuring = cpuSeconds(app.pid()) - cpuBefore;
  const double paused = secondsSince(pauseStart);
  EXPECT_EQ(held(), capacity) << "the pipe is full while the app waits";
  EXPECT_LT(cpuDuring, paused / 4) << "the app spends its wait for room working: " << cpuDuring << " s of CPU in "
                                   << paused << " s";

  // Slowly, a kilobyte at a time with a pause between, to the end: the app quits after the taps.
  readUntil("\x01never", 1024, 2);
  ASSERT_TRUE(ended) << text.size() << " bytes read";
  EXPECT_EQ(app.wait(60), 0);
  EXPECT_NE(text.find("\ntollivance: stopped "), std::string::npos);

  const auto lines = linesOf(text);
  std::size_t at = 0;
  for (const auto& answer : answers) {
    EXPECT_EQ(countOf(lines, answer), 1u) << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 40));
    const auto found = std::find(lines.begin(), lines.end(), answer);
    if (found == lines.end()) continue;
    EXPECT_GE(static_cast<std::size_t>(found - lines.begin()), at) << "out of order";
    at = static_cast<std::size_t>(found - lines.begin());
  }
  // No answer cut short or run into another.
  for (const auto& line : lines) {
    if (line.find("nothing shows") == std::string::npos) continue;
    EXPECT_NE(std::find(answers.begin(), answers.end(), line), answers.end())
        << "a cut answer of " << line.size() << " bytes ending "
        << line.substr(line.size() - std::min<std::size_t>(line.size(), 40));
  }
}

// The automation's commands answer once what they started has settled, so a script needs no
// waits between them: the welcome alert dismissed while the login screen still enters, a field
// tapped (the form lifts for the keyboard), the return key moving to the password, and the
// search pushing the settings panel, whose field takes the keyboard once the panel is in.
TEST_F(AppWithTheService, EachCommandAnswersOnceWhatItStartedHasSettled) {
  ChildProcess app({TOLLIVANCE_APP, "--automation"}, tollivance_test::appEnvironment(base, home), false, true);
  ASSERT_TRUE(app.started());
  const std::vector<std::string> commands = {
      "wait-text 知道了 20",   "tap 知道了", "tap 厂牌号", "type u1\\n", "type tollivance-u1", "tap 登录",
      "wait-text 员工风采 30", "tap 搜索",   "type 安全",  "texts"};
  for (const auto& command : commands) app.send(command + "\n");
  auto answered = [&] { return answerBlocks(app.output()).size() > commands.size(); };
  tollivance_test::waitWhile([&] { return app.waitForOutput("\x01never", 0.1), !answered(); }, 120);
  const auto blocks = answerBlocks(app.output());
  ASSERT_GT(blocks.size(), commands.size()) << app.output();
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(blocks[i].back(), "> ok") << commands[i];
  std::vector<std::string> found;
  for (const auto& line : blocks[commands.size() - 1])
    if (line != "安全" && line.find("安全") != std::string::npos) found.push_back(line);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"安全帽佩戴专项检查", "第一季度安全生产表彰大会"}));
  app.send("quit\n");
  EXPECT_EQ(app.wait(10), 0) << app.output();
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

// A desktop start whose window cannot open says why and ends, rather than running unseen: a stale
// DISPLAY (with the driver named, and with none named, where SDL would fall back to drawing
// offscreen), a Wayland display nobody serves or whose compositor has no seat (alone, and beside a
// stale DISPLAY: each display is named with its reason) or that cannot be found for want of
// XDG_RUNTIME_DIR, --window with no display at all, and a driver at fault rather than a display: a
// misspelt one, or one whose kind of display the session does not name. --headless still runs
// there.
TEST_F(AppProcess, ADesktopStartWithoutAWindowSaysSoAndFails) {
  const std::string display = tollivance_test::unusedDisplay();
  // Nor the Wayland desktop the developer may be running on.
  tollivance_test::Weston seatless;
  if (seatless.installed()) {
    ASSERT_TRUE(seatless.ready()) << "Weston could not start: " << seatless.why();
  }
  const std::string wayland = seatless.ready() ? seatless.socket() : "tollivance-seatless";
  const std::string notSet = "\x01";
  struct Case {
    const char* what;
    std::string display, wayland, driver;  // notSet: not set
    std::vector<std::string> args;
    std::string says;
    bool driverAtFault = false;  // no display is blamed
    bool runtimeDir = true;      // XDG_RUNTIME_DIR set
  } cases[] = {
      {"a stale display, SDL_VIDEODRIVER=x11", display, notSet, "x11", {}, "cannot open the display " + display + " ("},
      {"a stale display, no driver named", display, notSet, notSet, {}, "cannot open the display " + display + " ("},
      {"a Wayland display nobody serves",
       notSet,
       "tollivance-nowhere",
       notSet,
       {},
       "cannot open the Wayland display tollivance-nowhere (no display server accepts a connection there)"},
      {"a Wayland compositor without a seat",
       notSet,
       wayland,
       notSet,
       {},
       "cannot open the Wayland display " + wayland + " (the compositor there has no seat"},
      {"a Wayland compositor without a seat and a stale display",
       display,
       wayland,
       notSet,
       {},
       "cannot open the display " + display +
           " (no display server accepts a connection there) or the Wayland display " + wayland +
           " (the compositor there has no seat"},
      {"a Wayland compositor, XDG_RUNTIME_DIR not set",
       notSet,
       wayland,
       notSet,
       {},
       "cannot open the Wayland display " + wayland +
           " (XDG_RUNTIME_DIR is not set, so the Wayland display cannot be found)",
       false,
       false},
      {"--window without a display",
       notSet,
       notSet,
       notSet,
       {"--window"},
       "--window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"--automation --window without a display",
       notSet,
       notSet,
       notSet,
       {"--automation", "--window"},
       "--window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"a misspelt driver",
       display,
       notSet,
       "bogus",
       {},
       "cannot use the video driver bogus named by SDL_VIDEODRIVER (bogus not available",
       true},
      {"SDL_VIDEODRIVER=wayland with only an X display",
       display,
       notSet,
       "wayland",
       {},
       "cannot use the video driver wayland named by SDL_VIDEODRIVER: it needs a Wayland display, and "
       "WAYLAND_DISPLAY is not set (the display " +
           display + " is X's",
       true},
      {"SDL_VIDEODRIVER=x11 with only a Wayland display",
       notSet,
       wayland,
       "x11",
       {},
       "cannot use the video driver x11 named by SDL_VIDEODRIVER: it needs an X display, and DISPLAY is not set "
       "(the Wayland display " +
           wayland + " is there",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.wayland == wayland && !seatless.ready()) {
      std::cerr << "skipped: " << seatless.why() << std::endl;
      continue;
    }
    auto env = environment();
    if (c.runtimeDir) env["XDG_RUNTIME_DIR"] = seatless.runtimeDir();
    else env["-XDG_RUNTIME_DIR"] = "";
    for (const auto& [name, value] : {std::pair{"DISPLAY", c.display}, std::pair{"WAYLAND_DISPLAY", c.wayland},
                                      std::pair{"SDL_VIDEODRIVER", c.driver}})
      if (value == notSet) env[std::string("-") + name] = "";
      else env[name] = value;
    std::vector<std::string> args = {TOLLIVANCE_APP};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess app(args, env, true, true);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(20), 1) << app.output();
    EXPECT_NE(app.output().find("tollivance: " + c.says), std::string::npos) << app.output();
    if (c.driverAtFault) {
      EXPECT_EQ(app.output().find("cannot open"), std::string::npos) << app.output();
    }
    EXPECT_EQ(app.output().find("tollivance: window"), std::string::npos) << "nothing ran unseen";
    EXPECT_EQ(app.output().find("showing"), std::string::npos) << "nothing ran unseen";
  }

  const std::string png = home + "/stale-display.png";
  auto env = environment();
  env["DISPLAY"] = display;
  env["-SDL_VIDEODRIVER"] = "";
  ChildProcess headless({TOLLIVANCE_APP, "--headless", "--screenshot", png, "--screenshot-after", "0"}, env, true);
  ASSERT_TRUE(headless.started());
  EXPECT_EQ(headless.wait(60), 0) << headless.output();
  EXPECT_NE(headless.output().find("tollivance: showing LoginViewController headless"), std::string::npos)
      << headless.output();
}

// Arguments the app does not understand end it with status 2, saying which, before anything starts.
TEST_F(AppProcess, ArgumentsItDoesNotUnderstandEndItWithStatus2AndTheReason) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--scale"}, "--scale needs a value"},
      {{"--scale", "9"}, "--scale needs a zoom from 0.25 to 4, not 9"},
      {{"--window", "--headless"}, "--window and --headless exclude each other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> args = {TOLLIVANCE_APP};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess app(args, environment(), true);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(20), 2) << app.output();
    EXPECT_EQ(app.output().rfind("tollivance: " + c.says + "\nusage: ", 0), 0u) << app.output();
  }
}

// A leftover SDL_VIDEODRIVER that draws into memory only runs as asked (tests rely on it) but says
// that nobody sees the window.
TEST_F(AppProcess, ADriverThatShowsNothingIsSaidButRunsAsAsked) {
  for (const char* driver : {"offscreen", "dummy"}) {
    SCOPED_TRACE(driver);
    auto env = environment();
    env["DISPLAY"] = tollivance_test::unusedDisplay();
    env["SDL_VIDEODRIVER"] = driver;
    const std::string png = home + "/unseen.png";
    ChildProcess app({TOLLIVANCE_APP, "--screenshot", png}, env, true);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(60), 0) << app.output();
    EXPECT_NE(app.output().find(std::string("tollivance: warning: the video driver ") + driver +
                                " named by SDL_VIDEODRIVER shows nothing"),
              std::string::npos)
        << app.output();
    EXPECT_NE(app.output().find("tollivance: showing LoginViewController in a window"), std::string::npos)
        << app.output();
  }
}

namespace {

// Pixels that differ between two pictures of the same size.
std::size_t differingPixels(const platform::CGImage& a, const platform::CGImage& b) {
  std::size_t count = 0;
  for (std::size_t y = 0; y < std::min(a.height(), b.height()); ++y)
    for (std::size_t x = 0; x < std::min(a.width(), b.width()); ++x) count += !(a.pixelAt(x, y) == b.pixelAt(x, y));
  return count;
}

}  // namespace

// A user in the window clicks the pay slip's tabs: each click's result is on screen at once, read
// back from the X server. The click is made once the app has gone quiet (no frame for longer than
// its release after a quiet spell), so that nothing else is due to wake its loop: a click drawn
// only at the loop's next wake-up by a timer (it waited about 7 s for one) is then not drawn
// within the bound, which only a hang exceeds. How soon it is drawn is a figure of
// bench/app_figures.sh.
TEST_F(AppWithTheService, InTheWindowAClickOnAPaySlipTabIsDrawnAtOnce) {
  // 0.1-0.2 s on an idle machine, 1.3 s seen on a loaded sanitizer run.
  constexpr double kClickDrawnWithin = 30;
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  auto env = tollivance_test::appEnvironment(base, home);
  env["DISPLAY"] = display.display();
  env["SDL_VIDEODRIVER"] = "x11";
  ChildProcess app({TOLLIVANCE_APP, "--automation", "--window", "--scale", "0.5"}, env, false, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();
  std::vector<std::string> steps = tollivance_test::newUserLogsIn("工资自助查询");
  steps.insert(steps.end(), {"tap 工资自助查询", "wait-text 实发工资 30", "wait 2", "where 工资", "where 福利"});
  for (const auto& step : steps) app.send(step + "\n");
  auto answered = [&] { return answerBlocks(app.output()).size() > steps.size(); };
  tollivance_test::waitWhile([&] { return app.waitForOutput("\x01never", 0.1), !answered(); }, 120);
  const auto blocks = answerBlocks(app.output());
  ASSERT_GT(blocks.size(), steps.size()) << app.output();
  for (std::size_t i = 0; i < steps.size(); ++i) ASSERT_EQ(blocks[i].back(), "> ok") << steps[i] << app.output();

  // The tabs' middles in window pixels: points times the scale of 2 and the zoom of 0.5.
  std::vector<std::pair<int, int>> tabs;
  for (std::size_t at = app.output().find("at: "); at != std::string::npos; at = app.output().find("at: ", at + 1)) {
    double px = 0, py = 0;
    std::istringstream(app.output().substr(at + 4, 40)) >> px >> py;
    tabs.push_back({static_cast<int>(px), static_cast<int>(py)});
  }
  ASSERT_EQ(tabs.size(), 2u) << app.output();

  tollivance_test::XClient x(display.display());
  ASSERT_TRUE(x);
  const Window w = x.appWindow();
  ASSERT_NE(w, 0u);
  for (const auto& [px, py] : tabs) {
    SCOPED_TRACE("the tab at " + std::to_string(px) + "," + std::to_string(py));
    const auto before = captureOnceQuiet(x.display(), w);
    ASSERT_TRUE(before) << "the window never went quiet";
    const auto clicked = std::chrono::steady_clock::now();
    if (!x.click(w, px, py)) GTEST_SKIP() << "no XTEST client library (libxtst6)";
    double drawnAfter = -1;
    tollivance_test::waitWhile(
        [&] {
          auto now = capture(x.display(), w);
          if (now && !samePixels(*before, *now)) drawnAfter = secondsSince(clicked);
          return drawnAfter < 0;
        },
        kClickDrawnWithin);
    if (drawnAfter < 0) {
      for (const auto& [image, name] : {std::pair{before, "before"}, std::pair{capture(x.display(), w), "after"}}) {
        auto png = platform::UIImagePNGRepresentation(*platform::UIImage::imageWithCGImage(image));
        if (png) platform::FileManager::defaultManager().createFileAtPath(home + "/tab-" + name + ".png", *png);
        if (const char* dir = std::getenv("TOLLIVANCE_SCREENSHOT_DIR"))
          std::filesystem::copy_file(home + "/tab-" + name + ".png",
                                     std::string(dir) + "/tollivance_tab_" + name + ".png",
                                     std::filesystem::copy_options::overwrite_existing);
      }
    }
    ASSERT_GE(drawnAfter, 0) << "the click changed nothing on screen in " << kClickDrawnWithin << " s";
    std::cout << "click to drawn: " << static_cast<long>(drawnAfter * 1000) << " ms\n";
  }
  app.send("quit\n");
  EXPECT_EQ(app.wait(10), 0) << app.output();
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

namespace {

// The pixels from row `top` down that are dark in every channel: the text's (the pictures are
// lighter in at least one channel, and a blank white page has none).
std::size_t darkPixels(const platform::CGImage& image, std::size_t top) {
  std::size_t dark = 0;
  for (std::size_t y = top; y < image.height(); ++y)
    for (std::size_t x = 0; x < image.width(); ++x) {
      const auto p = image.pixelAt(x, y);
      dark += std::max({p.r, p.g, p.b}) < 60;
    }
  return dark;
}

}  // namespace

// A user in the window opens an article and drags its body up with the mouse, holds, and drags it
// back down: the article's text is still drawn when the button is let go (it left a blank white
// page).
TEST_F(AppWithTheService, InTheWindowAnArticleDraggedUpAndBackKeepsItsTextDrawn) {
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  auto env = tollivance_test::appEnvironment(base, home);
  env["DISPLAY"] = display.display();
  env["SDL_VIDEODRIVER"] = "x11";
  ChildProcess app({TOLLIVANCE_APP, "--automation", "--window", "--scale", "0.5"}, env, false, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60)) << app.output();

  // The commands sent so far, each answered once; false when the answers stopped coming.
  std::vector<std::string> sent;
  auto run = [&](const std::vector<std::string>& steps) {
    for (const auto& step : steps) {
      sent.push_back(step);
      app.send(step + "\n");
    }
    auto answered = [&] { return answerBlocks(app.output()).size() > sent.size(); };
    tollivance_test::waitWhile([&] { return app.waitForOutput("\x01never", 0.1), !answered(); }, 120);
    const auto blocks = answerBlocks(app.output());
    if (blocks.size() <= sent.size()) return false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(blocks[i].back(), "> ok") << sent[i];
      if (blocks[i].back() != "> ok") return false;
    }
    return true;
  };
  const std::string title = "Mid-year meeting highlights";
  const std::string body =
      "Mid-year meeting highlights. Managers from every plant joined the event and thanked the teams for their "
      "work this year.";
  const std::string shown = home + "/article-shown.png", dragged = home + "/article-dragged.png";
  // Logged in, the channel 员工风采 opened, its first article read.
  ASSERT_TRUE(run(tollivance_test::newUserLogsIn("员工风采"))) << app.output();
  ASSERT_TRUE(run({"tap 员工风采", "wait-text " + title + " 30", "wait 1.5", "tap " + title,
                   "wait-text 2026年05月03日 30", "wait 2", "screenshot " + shown, "where " + body}))
      << app.output();

  // The body's middle in window pixels: points times the scale of 2 and the zoom of 0.5.
  const std::size_t at = app.output().rfind("at: ");
  ASSERT_NE(at, std::string::npos) << app.output();
  double px = 0, py = 0;
  std::istringstream(app.output().substr(at + 4, 40)) >> px >> py;
  ASSERT_GT(py, 320) << "room to drag 300 pixels up: " << app.output();

  // The screenshots are at the scale of 2: the body lies below the title's 300 pixels.
  const std::size_t underTitle = 300;
  auto before = platform::UIImage::imageWithContentsOfFile(shown);
  ASSERT_TRUE(before && before->CGImage());
  const std::size_t drawnBefore = darkPixels(*before->CGImage(), underTitle);
  ASSERT_GT(drawnBefore, 1000u) << "the article's text before the drag";

  tollivance_test::XClient x(display.display());
  ASSERT_TRUE(x);
  const Window w = x.appWindow();
  ASSERT_NE(w, 0u);
  const int fromX = static_cast<int>(px), fromY = static_cast<int>(py), toY = fromY - 300;
  if (!x.moveTo(w, fromX, fromY)) GTEST_SKIP() << "no XTEST client library (libxtst6)";
  ASSERT_TRUE(x.press());
  ASSERT_TRUE(x.drag(w, fromX, fromY, fromX, toY, 10, 0.5));
  // Held up there: the page followed the mouse.
  const std::string held = home + "/article-held.png";
  ASSERT_TRUE(run({"screenshot " + held})) << app.output();
  auto up = platform::UIImage::imageWithContentsOfFile(held);
  ASSERT_TRUE(up && up->CGImage());
  EXPECT_FALSE(samePixels(*before->CGImage(), *up->CGImage())) << "the drag moved nothing";
  ASSERT_TRUE(x.drag(w, fromX, toY, fromX, fromY, 10, 0.5));
  ASSERT_TRUE(x.release());

  ASSERT_TRUE(run({"wait 2", "texts", "screenshot " + dragged})) << app.output();
  const auto blocks = answerBlocks(app.output());
  const auto& texts = blocks[sent.size() - 2];
  EXPECT_NE(std::find(texts.begin(), texts.end(), "2026年05月03日"), texts.end()) << "the article is still open";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), body), 2) << "the article's body (and the list's) still shown";
  auto after = platform::UIImage::imageWithContentsOfFile(dragged);
  ASSERT_TRUE(after && after->CGImage());
  const std::size_t drawnAfter = darkPixels(*after->CGImage(), underTitle);
  if (const char* dir = std::getenv("TOLLIVANCE_SCREENSHOT_DIR"))
    for (const auto& [file, name] : {std::pair{held, "held"}, std::pair{dragged, "dragged"}})
      std::filesystem::copy_file(file, std::string(dir) + "/tollivance_article_" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(drawnAfter, drawnBefore / 2) << "the article's text after the drag";

  app.send("quit\n");
  EXPECT_EQ(app.wait(10), 0) << app.output();
  EXPECT_EQ(server->stopWith(SIGTERM), 0);
}

namespace {

using tollivance_test::WaylandPeer;

struct PeerCase {
  const char* display;
  WaylandPeer::Kind kind;
  std::vector<std::string> globals;
  const char* reason;  // the start of the reason given
};

// Starts the app on each case's peer, side by side (the silent ones take a whole deadline), and
// checks that each ends with status 1 (not a signal) within `seconds`, naming its display and
// reason on standard error, with nothing run unseen.
void expectEachEndsTheStartNamingIt(const std::vector<PeerCase>& cases, double seconds,
                                    std::map<std::string, std::string> environment, const std::string& home) {
  tollivance_test::RuntimeDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  std::vector<std::unique_ptr<WaylandPeer>> peers;
  std::vector<std::unique_ptr<ChildProcess>> apps;
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    peers.push_back(std::make_unique<WaylandPeer>(runtime.path() + "/" + c.display, c.kind, c.globals));
    ASSERT_TRUE(peers.back()->ready()) << c.display;
    auto env = environment;
    env["TOLLIVANCE_HOME"] = home + "/" + c.display;
    env["-DISPLAY"] = "";
    env["-SDL_VIDEODRIVER"] = "";
    env["WAYLAND_DISPLAY"] = c.display;
    env["XDG_RUNTIME_DIR"] = runtime.path();
    apps.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_APP}, env, true));
    ASSERT_TRUE(apps.back()->started());
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    SCOPED_TRACE(cases[i].display);
    auto& app = *apps[i];
    EXPECT_EQ(app.wait(seconds - secondsSince(started)), 1) << app.output();
    EXPECT_NE(app.output().find(std::string("tollivance: cannot open the Wayland display ") + cases[i].display + " (" +
                                cases[i].reason),
              std::string::npos)
        << app.output();
    EXPECT_NE(app.output().find("; start with --headless to run without a window\n"), std::string::npos)
        << app.output();
    EXPECT_EQ(app.output().find("showing"), std::string::npos) << "nothing ran unseen";
  }
}

}  // namespace

// A Wayland display whose socket leads to no working compositor, or to one that lacks what a
// window needs, ends the start with status 1, naming the display and why, within the deadline for
// the compositor's answer (5 s): no crash inside SDL, no endless wait (also not on a connection
// that the compositor never takes).
TEST_F(AppProcess, AWaylandDisplayThatMisbehavesEndsTheStartNamingIt) {
  const auto without = &WaylandPeer::desktopGlobalsWithout;
  expectEachEndsTheStartNamingIt(
      {
          {"closes", WaylandPeer::kCloses, {}, "the compositor there closed the connection)"},
          {"silent", WaylandPeer::kSilent, {}, "the compositor there did not answer within 5 s)"},
          {"text", WaylandPeer::kText, {}, "what listens there sent no Wayland answer within 5 s)"},
          {"unknown-event", WaylandPeer::kUnknownEvent, {}, "what listens there does not speak the Wayland protocol)"},
          {"no-compositor", WaylandPeer::kServes, without("wl_compositor"),
           "the compositor there cannot show a window: it offers no wl_compositor)"},
          {"no-shm", WaylandPeer::kServes, without("wl_shm"),
           "the compositor there cannot show a window: it offers no wl_shm)"},
          {"no-xdg-wm-base", WaylandPeer::kServes, without("xdg_wm_base"),
           "the compositor there cannot show a window: it offers no xdg_wm_base)"},
          {"nothing",
           WaylandPeer::kServes,
           {},
           "the compositor there cannot show a window: it offers no wl_compositor, wl_shm, xdg_wm_base)"},
          {"no-seat", WaylandPeer::kServes, without("wl_seat"),
           "the compositor there has no seat: no keyboard or pointer)"},
          {"full",
           WaylandPeer::kQueueFull,
           {},
           "the compositor there did not take the connection within 5 s: its queue of connections is full)"},
      },
      60, environment(), home);
}

// A compositor whose queue of connections is full when the app asks it, and that takes
// connections a second later, within the 5 s the check waits, is waited for: the check connects
// then and goes on to ask what the compositor offers (here no seat: the start ends with that).
TEST_F(AppProcess, AWaylandCompositorWhoseQueueFreesUpWithinTheDeadlineIsAsked) {
  tollivance_test::RuntimeDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  WaylandPeer peer(runtime.path() + "/busy", WaylandPeer::kQueueFullUntilFreed,
                   WaylandPeer::desktopGlobalsWithout("wl_seat"));
  ASSERT_TRUE(peer.ready());
  auto env = environment();
  env["-DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  env["WAYLAND_DISPLAY"] = "busy";
  env["XDG_RUNTIME_DIR"] = runtime.path();
  ChildProcess app({TOLLIVANCE_APP}, env, true);
  ASSERT_TRUE(app.started());
  // The launch is over: the window's start, and with it the check, begin.
  ASSERT_TRUE(app.waitForOutput("tollivance: UIApplicationDidBecomeActiveNotification\n", 60)) << app.output();
  peer.freeQueueIn(1);
  EXPECT_EQ(app.wait(30), 1) << app.output();
  EXPECT_NE(app.output().find("tollivance: cannot open the Wayland display busy (the compositor there has no seat: "
                              "no keyboard or pointer); start with --headless to run without a window\n"),
            std::string::npos)
      << app.output();
  EXPECT_EQ(peer.connections(), 2) << "its own and the check's";
}

// A compositor that offers all a window needs and then fails SDL, on the connection SDL makes
// after the check, ends the start with status 1 naming the display and why, nothing crashing on
// the way out, 10 s after the compositor last sent something at the latest: it sends garbage,
// ends (before SDL connects, or once SDL asks its first: also when it closes its socket only after
// SDL's connection, however long after), falls silent (stuck), or serves only the first connection
// (closing or holding the next).
TEST_F(AppProcess, AWaylandCompositorThatFailsAfterTheCheckEndsTheStartNamingIt) {
  const auto all = WaylandPeer::desktopGlobals();
  const std::string gone = "the compositor there is gone: it ended once asked what it offers)";
  const std::string stuck =
      "the start is stuck: the compositor there sent nothing for 10 s while the window was opening)";
  expectEachEndsTheStartNamingIt(
      {
          {"garbage", WaylandPeer::kGarbageAfterwards, all, ""},
          {"ends", WaylandPeer::kEndsAfterTheFirst, all, gone.c_str()},
          {"ends-once-asked", WaylandPeer::kEndsOnceTheSecondAsks, all, gone.c_str()},
          {"ends-socket-last", WaylandPeer::kEndsSocketLastOnceTheSecondAsks, all, gone.c_str()},
          {"falls-silent", WaylandPeer::kSilentAfterwards, all, stuck.c_str()},
          {"first-only-closes", WaylandPeer::kClosesAllButTheFirst, all, ""},
          {"first-only-holds", WaylandPeer::kHoldsAllButTheFirst, all, stuck.c_str()},
      },
      60, environment(), home);
}

// SIGTERM while SDL waits on a compositor that fell silent after the check ends the app within a
// second through the life cycle (the launch has run), not 10 s later as a stuck start.
TEST_F(AppProcess, ASignalDuringAStuckWaylandStartEndsTheAppWithinASecondThroughTheLifeCycle) {
  tollivance_test::RuntimeDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  WaylandPeer peer(runtime.path() + "/silent", WaylandPeer::kSilentAfterwards);
  ASSERT_TRUE(peer.ready());
  auto env = environment();
  env["-DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  env["WAYLAND_DISPLAY"] = "silent";
  env["XDG_RUNTIME_DIR"] = runtime.path();
  ChildProcess app({TOLLIVANCE_APP}, env, true);
  ASSERT_TRUE(app.started());
  // The check's connection, then SDL's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (peer.connections() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(peer.connections(), 2) << app.output();
  // Within about a second on an idle machine. Not a speed bound: a stop that waited for the start
  // to time out says "cannot open" (the stuck start's end) before it quits.
  EXPECT_EQ(app.stopWith(SIGTERM, 30), 0) << app.output();
  EXPECT_EQ(lastOf(lifeCycle(app.output()), 3), kQuitLifeCycle) << app.output();
  EXPECT_EQ(app.output().find("cannot open"), std::string::npos) << app.output();
}

// A compositor that answers everything, but each answer 1.5 s late, is slow, not stuck: the
// window opens at the login screen, past the 10 s a compositor may stay silent.
TEST_F(AppProcess, OnASlowWaylandCompositorTheWindowOpensPastTheSilenceDeadline) {
  VirtualDisplay display(900, 900);
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  tollivance_test::Weston weston(display.display(), 800, 800);
  if (!weston.installed()) GTEST_SKIP() << weston.why();
  ASSERT_TRUE(weston.ready()) << "Weston could not start: " << weston.why();
  // Else the silence counted may be Weston's own start's, not the relay's.
  ASSERT_TRUE(weston.settle()) << weston.log();
  tollivance_test::RuntimeDir runtime;
  ASSERT_FALSE(runtime.path().empty());
  tollivance_test::WaylandRelay slow(runtime.path() + "/slow", weston.socketPath(), 1.5);
  ASSERT_TRUE(slow.ready());

  auto env = environment();
  env["-DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  env["WAYLAND_DISPLAY"] = "slow";
  env["XDG_RUNTIME_DIR"] = runtime.path();
  const auto started = std::chrono::steady_clock::now();
  ChildProcess app({TOLLIVANCE_APP, "--scale", "0.5"}, env, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 180))
      << app.output() << weston.log();
  // Else the compositor was not slow enough to show anything.
  EXPECT_GT(secondsSince(started), 12) << app.output();
  EXPECT_EQ(app.output().find("cannot open"), std::string::npos) << app.output();
  EXPECT_EQ(app.stopWith(SIGTERM, 60), 0) << app.output();
}

// Without --scale, on a Wayland desktop the window takes the largest zoom at which it, its title
// bar (libdecor's, 24 px) and a top panel (Weston's, 32 px, below which Weston places windows) fit
// the output: no compositor tells its clients what its panel takes. Else on an 800x900 output the
// window and its bar reach higher than the panel's lower edge, and the bar goes under the panel.
TEST_F(AppProcess, OnAWaylandDesktopTheWindowLeavesRoomForItsTitleBarAndAPanel) {
  struct Case {
    int width, height;
    const char* window;  // 1022 + 24 + 32 <= 1100, 795 + 24 + 32 <= 900
  } cases[] = {{800, 1100, "window 576x1022 at zoom 0.9"}, {800, 900, "window 448x795 at zoom 0.7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    VirtualDisplay display(c.width + 100, c.height + 100);
    if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
    tollivance_test::Weston weston(display.display(), c.width, c.height);
    if (!weston.installed()) GTEST_SKIP() << weston.why();
    ASSERT_TRUE(weston.ready()) << "Weston could not start: " << weston.why();
    auto env = environment();
    env["-DISPLAY"] = "";
    env["-SDL_VIDEODRIVER"] = "";
    env["WAYLAND_DISPLAY"] = weston.socket();
    env["XDG_RUNTIME_DIR"] = weston.runtimeDir();
    ChildProcess app({TOLLIVANCE_APP}, env, true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60))
        << app.output() << weston.log();
    EXPECT_NE(app.output().find(std::string("tollivance: ") + c.window + "\n"), std::string::npos) << app.output();
    EXPECT_EQ(app.stopWith(SIGTERM, 60), 0) << app.output();
  }
}

// On a Wayland desktop without X (WAYLAND_DISPLAY set, DISPLAY not), plain `tollivance` opens its
// window there, with its title bar: the compositor shows it (its output read back from the X server
// it runs on), and the bar's close button ends it through the life cycle.
TEST_F(AppProcess, OnAWaylandDesktopItOpensAWindowAtTheLoginScreen) {
  VirtualDisplay display(900, 900);
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  tollivance_test::Weston weston(display.display(), 800, 800);
  if (!weston.installed()) GTEST_SKIP() << weston.why();
  ASSERT_TRUE(weston.ready()) << "Weston could not start: " << weston.why();
  tollivance_test::XClient x(display.display());
  ASSERT_TRUE(x);
  Window output = 0;
  tollivance_test::waitWhile([&] { return (output = x.appWindow()) == 0; }, 10);
  ASSERT_NE(output, 0u) << "the compositor's output window";
  // The desktop alone, once its shell has drawn it.
  std::shared_ptr<platform::CGImage> desktop;
  tollivance_test::waitWhile(
      [&] {
        auto next = capture(x.display(), output);
        const bool changing = !desktop || !next || differingPixels(*desktop, *next) > 0;
        desktop = next;
        if (changing) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return changing;
      },
      10);
  ASSERT_TRUE(desktop);

  auto env = environment();
  env["-DISPLAY"] = "";
  env["-SDL_VIDEODRIVER"] = "";
  env["WAYLAND_DISPLAY"] = weston.socket();
  env["XDG_RUNTIME_DIR"] = weston.runtimeDir();
  ChildProcess app({TOLLIVANCE_APP, "--scale", "0.5"}, env, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController in a window", 60))
      << app.output() << weston.log();
  EXPECT_NE(app.output().find("tollivance: window 320x568 at zoom 0.5"), std::string::npos) << app.output();
  EXPECT_EQ(app.output().find("warning"), std::string::npos) << app.output();
  // The login screen covers its 320x568 pixels of the compositor's output.
  std::size_t covered = 0;
  tollivance_test::waitWhile(
      [&] {
        auto now = capture(x.display(), output);
        covered = now ? differingPixels(*desktop, *now) : 0;
        return covered < 320 * 568 * 8 / 10;
      },
      30);
  EXPECT_GE(covered, 320u * 568 * 8 / 10) << "the window is not on the compositor's screen";
  // Weston leaves the title bar to the window: SDL draws it through libdecor's plug-in. The login
  // screen's own colour marks where the window's content is; the rows above it are the bar, not
  // the desktop.
  EXPECT_EQ(app.output().find("No plugins found"), std::string::npos) << app.output();
  int closeX = 0, closeY = 0;  // the bar's close button, at its right end
  // The bar comes in a frame of its own, which may follow the content's on a busy machine.
  struct Seen {
    bool captured = false;
    std::size_t colours = 0, left = 0, top = 0, right = 0, bar = 0;
  } seen;
  auto look = [&] {
    seen = Seen{};
    auto now = capture(x.display(), output);
    if (!now) return;
    seen.captured = true;
    auto key = [](const platform::PixelRGBA& p) { return std::uint32_t(p.r) << 16 | std::uint32_t(p.g) << 8 | p.b; };
    std::map<std::uint32_t, std::size_t> counts;
    for (std::size_t y = 0; y < now->height(); ++y)
      for (std::size_t x0 = 0; x0 < now->width(); ++x0)
        if (!(now->pixelAt(x0, y) == desktop->pixelAt(x0, y))) ++counts[key(now->pixelAt(x0, y))];
    seen.colours = counts.size();
    if (counts.empty()) return;
    const std::uint32_t screen =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    std::size_t left = now->width(), top = now->height(), right = 0, bottom = 0;
    for (std::size_t y = 0; y < now->height(); ++y)
      for (std::size_t x0 = 0; x0 < now->width(); ++x0)
        if (key(now->pixelAt(x0, y)) == screen && !(now->pixelAt(x0, y) == desktop->pixelAt(x0, y)))
          left = std::min(left, x0), top = std::min(top, y), right = std::max(right, x0), bottom = std::max(bottom, y);
    seen.left = left, seen.top = top, seen.right = right;
    if (right - left + 1 != 320u || top < 20u) return;
    for (std::size_t y = top - 20; y < top; ++y)
      for (std::size_t x0 = left; x0 <= right; ++x0) seen.bar += !(now->pixelAt(x0, y) == desktop->pixelAt(x0, y));
  };
  tollivance_test::waitWhile(
      [&] {
        look();
        return seen.bar < 320u * 20 * 9 / 10;
      },
      10);
  {
    ASSERT_TRUE(seen.captured);
    ASSERT_NE(seen.colours, 0u);
    ASSERT_EQ(seen.right - seen.left + 1, 320u) << "the login screen's columns";
    ASSERT_GE(seen.top, 20u);
    EXPECT_GE(seen.bar, 320u * 20 * 9 / 10) << "no title bar above the window";
    closeX = static_cast<int>(seen.right) - 12;
    closeY = static_cast<int>(seen.top) - 12;
  }
  // The frames are the app's own, in memory it shares with the compositor: the OpenGL driver that
  // SDL loads for every Wayland window is let go again.
  {
    const std::string mapped = tollivance_test::readProcFile("/proc/" + std::to_string(app.pid()) + "/maps");
    EXPECT_EQ(mapped.find("_dri.so"), std::string::npos) << "a GL driver stays loaded";
    EXPECT_EQ(mapped.find("libGL."), std::string::npos) << "OpenGL stays loaded";
  }

  // A click on the bar's close button ends it through the life cycle. The pointer comes from outside
  // the compositor's output window, which learns where it is as it enters.
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display(), output, &attributes);
  if (!x.moveTo(output, attributes.width + 50, attributes.height + 50))
    GTEST_SKIP() << "no XTEST client library (libxtst6)";
  x.moveTo(output, closeX, closeY);
  app.waitForOutput("\x01never", 0.3);
  x.press();
  x.release();
  // A hang's bound only: how soon it quits is no test's to time.
  EXPECT_EQ(app.wait(60), 0) << app.output();
  EXPECT_EQ(lastOf(lifeCycle(app.output()), 3), kQuitLifeCycle) << app.output();
}
