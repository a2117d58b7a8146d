// The app executable as a user starts it: headless, and in a window on a virtual display
// whose pixels are read back from the X server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"
#include "platform/foundation/FileManager.h"
#include "service/Service.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

// Last: the X headers define macros (Bool, Status, None) that the headers above use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

// A child process with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool started() const { return pid_ > 0; }

  // Reads output until it holds the text or the seconds have passed (or the output ended).
  bool waitForOutput(const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends the signal and waits for the exit: the exit status, or minus the signal that ended it.
  int stopWith(int signal) {
    kill(pid_, signal);
    waitForOutput("\x01never", 30);  // drains until the pipe closes
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string output_;
};

// An X server of its own on a free display number (Xvfb picks it).
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "800x1200x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
    close(fds[1]);
    // Xvfb writes the display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 20000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = 0;
  std::string display_;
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

TEST_F(AppProcess, HeadlessItShowsTheLoginScreenAndEndsCleanlyOnEitherSignal) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const std::string png = home + "/headless.png";
    Child app({TOLLIVANCE_APP, "--headless", "--screenshot", png}, environment());
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();
    EXPECT_EQ(app.stopWith(signal), 0);
    EXPECT_NE(app.output().find("tollivance: stopped"), std::string::npos) << app.output();
    // The first frame is the login screen as it starts: a full screen with something drawn on it.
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

namespace {

// The root window's pixels.
std::shared_ptr<platform::CGImage> captureScreen(Display* x) {
  Window root = DefaultRootWindow(x);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, root, &attributes);
  XImage* shot = XGetImage(x, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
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

}  // namespace

TEST_F(AppProcess, OnADisplayItOpensAWindowAtTheLoginScreen) {
  VirtualDisplay display;
  if (display.display().empty()) GTEST_SKIP() << "Xvfb could not start (scripts/setup installs it)";
  auto env = environment();
  env["DISPLAY"] = display.display();
  env["SDL_VIDEODRIVER"] = "x11";
  const std::string own = home + "/window-frame.png";
  Child app({TOLLIVANCE_APP, "--screenshot", own}, env);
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
  auto drawn = platform::UIImage::imageWithContentsOfFile(own);
  ASSERT_TRUE(drawn && drawn->CGImage());
  auto a = drawn->CGImage()->pixelAt(10, 10);
  auto b = image->pixelAt(left + 10, top + 10);
  EXPECT_LE(std::abs(int(a.r) - int(b.r)) + std::abs(int(a.g) - int(b.g)) + std::abs(int(a.b) - int(b.b)), 12);
  EXPECT_GT(distinctColours(*image, left, top, 640, 1136), 2u);
}
