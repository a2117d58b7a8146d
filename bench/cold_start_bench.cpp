// Cold start of the app: from process start to the first composited frame of the login screen,
// headless, on a fresh installation (no stored state: the seed database is copied first).
//
//   ColdStart/process   the tollivance executable started with --headless and an empty home
//                       folder, timed until it reports the first frame (its own figure, from
//                       main(), is the counter "app_ms"); it is then stopped with SIGTERM.
//   ColdStart/parts     the same steps in this process, each iteration in a fresh sandbox and
//                       fresh process state: bundle and defaults, stores (seed copy, content
//                       store with its likes table, REST store), the whole launch (stores,
//                       window, navigation stack, login screen), the first layout, the first
//                       composited frame. "parts_first" is the first run in this process (fonts
//                       and libraries cold, as in a new process); "parts" the steady runs after.
//   RawSQLite/open_read_row  opening the seed database and reading one row with SQLite alone.
//
// Target: the process cold start under 150 ms. TOLLIVANCE_APP names the executable (default:
// ../apps/tollivance next to this program).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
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

std::string appPath() {
  if (const char* env = std::getenv("TOLLIVANCE_APP"); env && *env) return env;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path().parent_path() / "apps" / "tollivance").string();
}

std::string freshFolder() {
  std::string folder = (std::filesystem::temp_directory_path() / "tollivance-cold-XXXXXX").string();
  if (!mkdtemp(folder.data())) return "";
  return folder;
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

void ColdStartProcess(benchmark::State& state) {
  const std::string app = appPath();
  if (!std::filesystem::exists(app)) {
    state.SkipWithError(("no executable at " + app + " (build the tollivance target)").c_str());
    return;
  }
  pointAtService();
  double appMs = 0;
  for (auto _ : state) {
    const std::string home = freshFolder();
    setenv("TOLLIVANCE_HOME", home.c_str(), 1);
    int out[2];
    if (pipe(out) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    std::vector<std::string> args = {app, "--headless"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, app.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(devnull);
    if (spawned != 0) {
      close(out[0]);
      state.SkipWithError("cannot start the executable");
      return;
    }
    std::string output;
    const std::string marker = "first frame after ";
    while (output.find(marker) == std::string::npos || output.find(" ms", output.find(marker)) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      char buffer[4096];
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    const double ms = msSince(start);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    const auto at = output.find(marker);
    if (at == std::string::npos || output.find("showing LoginViewController") == std::string::npos) {
      state.SkipWithError("the app did not report the login screen's first frame");
      return;
    }
    appMs += std::strtod(output.c_str() + at + marker.size(), nullptr);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["app_ms"] = benchmark::Counter(appMs, benchmark::Counter::kAvgIterations);
}

void ColdStartParts(benchmark::State& state) {
  RunLoop::setMainThread();
  pointAtService();
  double bundleMs = 0, storesMs = 0, launchMs = 0, layoutMs = 0, frameMs = 0, totalMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = freshFolder();
    Sandbox::setRoot(root);
    resetProcessState();
    // Stores alone, measured in a sandbox of their own so that the launch below starts afresh.
    {
      const std::string scratch = freshFolder();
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

BENCHMARK(ColdStartProcess)->Name("ColdStart/process")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
// The first run of the parts meets this process's fonts, text and image libraries cold.
BENCHMARK(ColdStartParts)->Name("ColdStart/parts_first")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ColdStartParts)->Name("ColdStart/parts")->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(RawSQLiteOpenReadRow)->Name("RawSQLite/open_read_row")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
