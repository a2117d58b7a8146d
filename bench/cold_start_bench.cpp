// Cold start of the app: from process start to the first frame of the login screen, on a fresh
// installation (no stored state: the seed database is copied first), against a trivial program on
// the same libraries in the same run (bench/cold_start_reference.cpp: a Cairo surface, one Pango
// line, a PNG; in a window also an SDL2 window showing it).
//
//   ColdStart/headless/app        tollivance --headless with an empty home folder, timed until it
//                                 reports the first frame; then stopped with SIGTERM
//   ColdStart/headless/reference  cold_start_reference, timed the same way
//   ColdStart/window/app          tollivance --scale 0.5 in a window on $DISPLAY (an Xvfb of its
//                                 own when there is none), until the first frame is presented
//   ColdStart/window/reference    cold_start_reference_window, the same
//   ColdStart/parts               the launch's steps in this process (fresh sandbox and process
//                                 state each time; libraries and fonts warm): bundle and defaults,
//                                 stores, launch, first layout, first composited frame
//   RawSQLite/open_read_row       opening the seed database and reading one row with SQLite alone
//
// Counters: "faults" (minor page faults of the started process up to its end), "self_ms" (the
// first-frame time the process reports from its own main()). Repetitions are interleaved; the
// ratios printed at the end are between medians. Target: the app at most 1.5x the reference.
// TOLLIVANCE_APP names the executable (default: ../apps/tollivance next to this program).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/models/AppModels.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppSettings.h"
#include "bench/InterleavedMain.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIWindow.h"
#include "service/Service.h"

extern char** environ;

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::filesystem::path benchFolder() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

std::string appPath() {
  if (const char* env = std::getenv("TOLLIVANCE_APP"); env && *env) return env;
  return (benchFolder().parent_path() / "apps" / "tollivance").string();
}

std::string referencePath(bool window) {
  return (benchFolder() / (window ? "cold_start_reference_window" : "cold_start_reference")).string();
}

// The local service the configuration fetch goes to (it runs after the first frame).
service::Service& localService() {
  static service::Service* server = [] {
    service::ServiceOptions options;
    options.recordRequests = false;
    auto* s = new service::Service(options);
    s->start();
    return s;
  }();
  return *server;
}

void pointAtService() {
  auto& s = localService();
  setenv("TOLLIVANCE_URL_CONFIG", s.baseURL().c_str(), 1);
  setenv("TOLLIVANCE_URL_DEV", s.resourceURL().c_str(), 1);
  setenv("TOLLIVANCE_URL_DEV_AUTH", s.authorizationURL().c_str(), 1);
  setenv("TOLLIVANCE_URL_DEV_REVOKE_TOKEN", s.revocationURL().c_str(), 1);
}

// A display for the window runs: $DISPLAY, or an Xvfb started here (stopped when the program ends).
bool haveDisplay() {
  static const bool have = [] {
    if (const char* display = std::getenv("DISPLAY"); display && *display) return true;
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1366x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    static pid_t xvfb = 0;
    const int spawned = posix_spawnp(&xvfb, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    char c = 0;
    while (spawned == 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (spawned != 0 || number.empty()) return false;
    std::atexit([] {
      kill(xvfb, SIGTERM);
      waitpid(xvfb, nullptr, 0);
    });
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }();
  if (have) setenv("SDL_VIDEODRIVER", "x11", 1);
  return have;
}

struct Started {
  double ms = -1;      // to the first-frame line, seen from here
  double selfMs = -1;  // as the process reports it
  long faults = 0;
  std::string output;
};

// Starts `args`, reads its output until the first-frame line, stops it with SIGTERM.
Started startUntilFirstFrame(const std::vector<std::string>& args) {
  Started result;
  int out[2];
  if (pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  const std::string marker = "first frame after ";
  auto complete = [&] {
    const auto at = result.output.find(marker);
    return at != std::string::npos && result.output.find(" ms", at) != std::string::npos;
  };
  while (!complete()) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  const double ms = msSince(start);
  kill(pid, SIGTERM);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  close(out[0]);
  if (complete()) {
    result.ms = ms;
    result.selfMs = std::strtod(result.output.c_str() + result.output.find(marker) + marker.size(), nullptr);
    result.faults = usage.ru_minflt + usage.ru_majflt;
  }
  return result;
}

void ColdStart(benchmark::State& state, bool app, bool window) {
  if (window && !haveDisplay()) {
    state.SkipWithError("no display (set DISPLAY or install Xvfb)");
    return;
  }
  const std::string program = app ? appPath() : referencePath(window);
  if (!std::filesystem::exists(program)) {
    state.SkipWithError(("no executable at " + program).c_str());
    return;
  }
  if (app) pointAtService();
  double selfMs = 0, faults = 0;
  for (auto _ : state) {
    const std::string home = bench::scratchFolder("tollivance-cold");
    std::vector<std::string> args = {program};
    if (app) {
      setenv("TOLLIVANCE_HOME", home.c_str(), 1);
      args.push_back(window ? "--scale" : "--headless");
      if (window) args.push_back("0.5");
    } else {
      args.push_back(home + "/frame.png");
    }
    const Started started = startUntilFirstFrame(args);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    const bool right =
        started.ms >= 0 && (!app || started.output.find("showing LoginViewController") != std::string::npos);
    if (!right || (window && started.output.find("in a window") == std::string::npos)) {
      state.SkipWithError("no first frame of the login screen reported");
      return;
    }
    selfMs += started.selfMs;
    faults += static_cast<double>(started.faults);
    state.SetIterationTime(started.ms / 1000);
  }
  using C = benchmark::Counter;
  state.counters["self_ms"] = C(selfMs, C::kAvgIterations);
  state.counters["faults"] = C(faults, C::kAvgIterations);
}

void ColdStartParts(benchmark::State& state) {
  RunLoop::setMainThread();
  pointAtService();
  double bundleMs = 0, storesMs = 0, launchMs = 0, layoutMs = 0, frameMs = 0, totalMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = bench::scratchFolder("tollivance-cold");
    Sandbox::setRoot(root);
    resetProcessState();
    // Stores alone, measured in a sandbox of their own so that the launch below starts afresh.
    {
      const std::string scratch = bench::scratchFolder("tollivance-cold");
      Sandbox::setRoot(scratch);
      registerAppModels();
      UserDefaults::standardUserDefaults().registerDefaults(
          Dictionary{{kResourceEndpointKey, Value(AppSettings::resourceURL())},
                     {kAuthorizationEndpointKey, Value(AppSettings::authorizationURL())},
                     {kRevocationEndpointKey, Value(AppSettings::revocationURL())}});
      auto delegate = AppDelegate::create();
      const auto start = Clock::now();
      delegate->setupRestStore();
      delegate->openContentDatabase(kSeedDatabaseFileName);
      storesMs += msSince(start);
      Sandbox::setRoot(root);
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    }
    resetProcessState();
    state.ResumeTiming();

    const auto start = Clock::now();
    Bundle::mainBundle().infoDictionary();
    UserDefaults::standardUserDefaults().objectForKey(kCheckLoginKey);
    AppSettings::resourceURL();
    registerAppModels();
    bundleMs += msSince(start);

    auto t = Clock::now();
    auto application = UIApplication::sharedApplication();
    auto delegate = AppDelegate::create();
    application->setDelegate(delegate);
    application->launch();
    launchMs += msSince(t);

    auto window = application->keyWindow();
    t = Clock::now();
    window->layoutIfNeeded();
    layoutMs += msSince(t);

    t = Clock::now();
    auto frame = UIHostFrame(*window);
    benchmark::DoNotOptimize(frame);
    frameMs += msSince(t);
    totalMs += msSince(start);

    state.PauseTiming();
    // Let the configuration road end before the state goes.
    auto first = delegate->restStore();
    runMainUntil([&] { return delegate->restStore() != first; }, 5);
    application->setDelegate(nullptr);
    resetProcessState();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    state.ResumeTiming();
  }
  using C = benchmark::Counter;
  state.counters["bundle_defaults_ms"] = C(bundleMs, C::kAvgIterations);
  state.counters["stores_ms"] = C(storesMs, C::kAvgIterations);
  state.counters["launch_ms"] = C(launchMs, C::kAvgIterations);
  state.counters["first_layout_ms"] = C(layoutMs, C::kAvgIterations);
  state.counters["first_frame_ms"] = C(frameMs, C::kAvgIterations);
  state.counters["total_ms"] = C(totalMs, C::kAvgIterations);
}

void RawSQLiteOpenReadRow(benchmark::State& state) {
  const std::string seed = AppSettings::seedDatabasePath();
  if (seed.empty()) {
    state.SkipWithError("the seed database was not built");
    return;
  }
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(seed.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name FROM channels LIMIT 1", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(statement, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
}

}  // namespace

BENCHMARK_CAPTURE(ColdStart, headless_app, true, false)
    ->Name("ColdStart/headless/app")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(ColdStart, headless_reference, false, false)
    ->Name("ColdStart/headless/reference")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(ColdStart, window_app, true, true)
    ->Name("ColdStart/window/app")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(ColdStart, window_reference, false, true)
    ->Name("ColdStart/window/reference")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(ColdStartParts)->Name("ColdStart/parts")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RawSQLiteOpenReadRow)->Name("RawSQLite/open_read_row")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  for (const char* where : {"headless", "window"}) {
    const std::string app = std::string("ColdStart/") + where + "/app";
    const std::string reference = std::string("ColdStart/") + where + "/reference";
    if (reporter.has(app) && reporter.has(reference))
      std::printf("%s: app %.1f ms, reference %.1f ms, %.2fx (medians)\n", where, reporter.real(app),
                  reporter.real(reference), reporter.ratio(app, reference));
  }
  return 0;
}
