// scripts/run as a user starts it: the real script in a tree of the test's own whose build folder is
// this build (already built: the script's build step is a stand-in that has nothing to do) and whose
// package check passes, with the real app and service; and the launcher it hands over to, started as the script
// starts it, where a moment of the run is held by a stand-in for the app or the service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/Launcher.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PendingSignal.h"
#include "tests/support/ForeignFolders.h"
#include "tests/support/PortHolder.h"
#include "tests/support/PortTaker.h"
#include "tests/support/TestSupport.h"
#include "tests/support/VirtualDisplay.h"
#include "tests/apps/InATerminal.h"

namespace {

namespace fs = std::filesystem;
using tollivance_test::ChildProcess;
using tollivance_test::InATerminal;
using tollivance_test::PortHolder;
using tollivance_test::terminalEnvironment;
using tollivance_test::typedIntoAShell;

// Whether the process has the signal pending (sent, not yet taken).
bool pending(pid_t pid, int signal) {
  return (tollivance_test::signalSet(pid, "ShdPnd") | tollivance_test::signalSet(pid, "SigPnd")) &
         tollivance_test::signalBit(signal);
}

// The app's analytics have begun (the session's launch record went out): from here on its quit
// records the page shown.
const char kAnalyticsBegun[] = "Tally: (Request  Applog)";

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
    // The packages are there (the build that made this test needed them). A check still going on
    // is had by a file in HOME.
    {
      std::ofstream setup(tree / "scripts" / "setup");
      setup << "#!/bin/sh\n"
               "if [ -e \"$HOME/setup-goes-on\" ]; then echo 'setup: checking' >&2; exec sleep 120; fi\n"
               "exit 0\n";
    }
    fs::permissions(tree / "scripts" / "setup", fs::perms(0755));
    fs::create_symlink(TOLLIVANCE_BUILD_DIR, tree / "build");
    // The build folder is this build, built before the test: the script's build has nothing to do,
    // and is left out (a build run from here would race any other build of the same folder; a
    // changed source would be built into it by each run at once).
    fs::create_directories(root / "path");
    {
      std::ofstream cmake(root / "path" / "cmake");
      cmake << "#!/bin/sh\n"
               "if [ \"$1\" = --build ]; then exit 0; fi\n"
               "echo \"cmake stand-in: unexpected $*\" >&2; exit 1\n";
    }
    fs::permissions(root / "path" / "cmake", fs::perms(0755));
    const char* path = std::getenv("PATH");
    // Nothing of the user's, no desktop: the app's window cannot be had.
    env = {{"HOME", root.string()},  {"TOLLIVANCE_SERVICE_DATA", (root / "service-data").string()},
           {"-DISPLAY", ""},         {"-WAYLAND_DISPLAY", ""},
           {"-SDL_VIDEODRIVER", ""}, {"-DBUS_SESSION_BUS_ADDRESS", ""},
           {"-BASH_ENV", ""},        {"PATH", (root / "path").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  // Runs scripts/run with the arguments and the environment (plus `extra`); its standard output and
  // error together. It leads a process group of its own, as a shell starts a command in a terminal
  // (for the whole group's Ctrl-C), which is ended with the test.
  std::unique_ptr<ChildProcess> run(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> command = {(tree / "scripts" / "run").string()};
    command.insert(command.end(), args.begin(), args.end());
    auto all = env;
    for (const auto& [name, value] : extra) all[name] = value;
    return std::make_unique<ChildProcess>(command, all, true);
  }

  // Starts scripts/run with --automation and sends it the commands; the run goes on (see answered).
  std::unique_ptr<ChildProcess> drive(const std::vector<std::string>& args, const std::vector<std::string>& commands,
                                      const std::map<std::string, std::string>& extra = {}) {
    std::vector<std::string> command = {(tree / "scripts" / "run").string()};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back("--automation");
    auto all = env;
    for (const auto& [name, value] : extra) all[name] = value;
    auto script = std::make_unique<ChildProcess>(command, all, true, true);
    for (const auto& line : commands) script->send(line + "\n");
    return script;
  }
  // Waits until the app has answered that many commands, each "ok".
  static ::testing::AssertionResult answered(ChildProcess& script, std::size_t count) {
    auto answers = [&] {
      std::size_t n = 0;
      const std::string& out = script.output();
      for (std::size_t at = out.find("> "); at != std::string::npos; at = out.find("> ", at + 1))
        if (at == 0 || out[at - 1] == '\n') ++n;
      return n;
    };
    tollivance_test::waitWhile([&] { return script.waitForOutput("\x01never", 0.1), answers() < count; }, 240);
    if (answers() < count || script.output().find("> error") != std::string::npos)
      return ::testing::AssertionFailure() << script.output();
    return ::testing::AssertionSuccess();
  }

  // Starts the launcher as scripts/run hands over to it (`--scripts-run`), with the app's arguments,
  // the folders of the run (TOLLIVANCE_HOME in `extra`, else HOME's) and, for "app" or "service" in
  // `standIns`, a shell script in place of that program (APP and SERVICE in it name the real ones).
  // `pendingSignal`: a signal that comes before the launcher's first instruction.
  std::unique_ptr<ChildProcess> launch(int port, const std::vector<std::string>& appArgs,
                                       const std::map<std::string, std::string>& standIns = {},
                                       const std::map<std::string, std::string>& extra = {}, int pendingSignal = 0,
                                       bool withStandardInput = false) {
    auto all = env;
    for (const auto& [name, value] : extra) all[name] = value;
    const std::string home = all.count("TOLLIVANCE_HOME") ? all["TOLLIVANCE_HOME"] : (root / ".tollivance").string();
    std::map<std::string, std::string> programs = {{"app", TOLLIVANCE_APP}, {"service", TOLLIVANCE_SERVICE}};
    for (const auto& [program, script] : standIns) {
      const fs::path file = root / ("stand-in-" + program + "-" + std::to_string(++standIns_));
      std::string text = "#!/bin/sh\nAPP='" + std::string(TOLLIVANCE_APP) + "'\nSERVICE='" + TOLLIVANCE_SERVICE + "'\n";
      std::ofstream(file) << text << script << "\n";
      fs::permissions(file, fs::perms(0755));
      programs[program] = file.string();
    }
    std::vector<std::string> command = {TOLLIVANCE_LAUNCHER,
                                        "--scripts-run",
                                        "--port",
                                        std::to_string(port),
                                        "--data",
                                        all["TOLLIVANCE_SERVICE_DATA"],
                                        "--home",
                                        home,
                                        "--service",
                                        programs["service"],
                                        "--app",
                                        programs["app"],
                                        "--"};
    command.insert(command.end(), appArgs.begin(), appArgs.end());
    if (pendingSignal) {
      command.insert(command.begin(), fs::read_symlink("/proc/self/exe").string());
      all["TOLLIVANCE_TEST_PENDING_SIGNAL"] = std::to_string(pendingSignal);
    }
    return std::make_unique<ChildProcess>(command, all, true, withStandardInput);
  }

  // Waits until the app's analytics have begun (see kAnalyticsBegun).
  static ::testing::AssertionResult analyticsBegun(const fs::path& home) {
    const fs::path log = home / "Library/Logs/tollivance.log";
    if (tollivance_test::waitWhile([&] { return readFile(log).find(kAnalyticsBegun) == std::string::npos; }, 120))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the analytics did not begin: " << readFile(log);
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root, tree;
  std::map<std::string, std::string> env;
  int standIns_ = 0;
};

const std::vector<std::string> kPaySlip = {"tap 工资自助查询", "wait-text 实发工资 30", "wait 1"};

}  // namespace

// An app that fails at once (--window without a display) is reported with its status and the end
// of its log, and the run fails too, with the service stopped: whether the app ends while the
// launcher waits for it or before the launcher looks (a stand-in in front of the app stops the
// launcher (SIGSTOP) and then runs the app, and the launcher goes on once the app has ended).
TEST_F(RunScript, AnAppThatEndsAtOnceIsReportedWithItsStatus) {
  for (const bool launcherHeld : {false, true}) {
    SCOPED_TRACE(launcherHeld ? "before the launcher looks" : "while the launcher waits");
    const fs::path home = root / (std::string("home-") + (launcherHeld ? "b" : "a"));
    const std::map<std::string, std::string> extra = {{"TOLLIVANCE_HOME", home.string()}};
    const PortHolder held;
    const int port = held.port();
    const std::vector<std::string> args = {"--automation", "--window"};
    std::unique_ptr<ChildProcess> script;
    if (launcherHeld) {
      script =
          launch(port, args,
                 {{"app", "echo 'moment: the launcher is stopped'\nkill -STOP $PPID\nexec \"$APP\" \"$@\""}}, extra);
      ASSERT_TRUE(script->started());
      ASSERT_TRUE(script->waitForOutput("moment: the launcher is stopped", 120)) << script->output();
      // Until the app has ended (its process waits for the launcher to reap it).
      pid_t app = 0;
      EXPECT_TRUE(tollivance_test::waitWhile(
          [&] {
            for (pid_t p : tollivance_test::processGroup(script->pid()))
              if (tollivance_test::processStatus(p, "PPid") == std::to_string(script->pid()) &&
                  tollivance_test::processStatus(p, "Name") == "tollivance")
                app = p;
            return app == 0 || tollivance_test::processStatus(app, "State")[0] != 'Z';
          },
          120));
      EXPECT_EQ(tollivance_test::processStatus(script->pid(), "State")[0], 'T') << "the launcher looked meanwhile";
      ASSERT_EQ(::kill(script->pid(), SIGCONT), 0);
    } else {
      script = run({"--port", std::to_string(port), "--automation", "--window"}, extra);
      ASSERT_TRUE(script->started());
    }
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

// An app whose display goes away under its window is reported as a failure with the line naming
// the display lost, also when its log goes on after that line (the stop that follows logs the
// analytics and the configuration: here a stand-in in front of the app adds such lines once it has
// ended). The log still holds everything; what followed the line is not shown.
TEST_F(RunScript, ADisplayLostUnderTheAppsWindowIsReportedWithItsLine) {
  int n = 0;
  for (const bool logsOn : {false, true}) {
    SCOPED_TRACE(logsOn ? "with 70 lines after it" : "as it ends");
    auto display = std::make_unique<tollivance_test::VirtualDisplay>(
        800, 1200, tollivance_test::VirtualDisplay::Naming::KeptApart);
    if (!display->ready()) GTEST_SKIP() << display->why();
    const std::string name = display->display();
    const fs::path home = root / ("home-" + std::to_string(++n));
    const std::map<std::string, std::string> extra = {
        {"DISPLAY", name}, {"SDL_VIDEODRIVER", "x11"}, {"TOLLIVANCE_HOME", home.string()}};
    const PortHolder port;
    std::unique_ptr<ChildProcess> script;
    if (logsOn) {
      script = launch(port.port(), {"--scale", "0.5"},
                      {{"app",
                        "status=0\n\"$APP\" \"$@\" || status=$?\n"
                        "for i in $(seq 1 70); do echo \"analytics: stored configuration line $i\" >&2; done\n"
                        "exit $status"}},
                      extra);
    } else {
      script = run({"--port", std::to_string(port.port()), "--scale", "0.5"}, extra);
    }
    ASSERT_TRUE(script->started());
    ASSERT_TRUE(script->waitForOutput("tollivance: showing LoginViewController in a window", 120)) << script->output();
    display.reset();
    EXPECT_EQ(script->wait(60), 1) << script->output();
    const std::string& output = script->output();
    const std::string lost = "tollivance: the display " + name + " was lost while the window was open";
    EXPECT_NE(output.find("scripts/run: the app ended with status 1"), std::string::npos) << output;
    EXPECT_NE(output.find("\n  " + lost), std::string::npos) << "the app's line: " << output;
    EXPECT_EQ(output.find("analytics: stored configuration"), std::string::npos) << output;
    const std::string log = readFile(home / "Library/Logs/tollivance.log");
    EXPECT_NE(log.find(lost), std::string::npos) << log;
    if (!logsOn) continue;
    EXPECT_NE(log.find("analytics: stored configuration line 70\n"), std::string::npos) << log;
  }
}

// The app's warning for a leftover SDL_VIDEODRIVER whose window nobody sees reaches the terminal,
// not only the log, and the app runs as asked.
TEST_F(RunScript, TheAppsWarningsReachTheTerminal) {
  const fs::path png = root / "unseen.png";
  const PortHolder port;
  auto script = run({"--port", std::to_string(port.port()), "--window", "--screenshot", png.string()},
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
    const PortHolder port;
    auto script = run({"--port", std::to_string(port.port()), "--headless"}, {{"TOLLIVANCE_HOME", folder.path}});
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

// A run on another port than the last, with the same folders: the app (its session, stored
// configuration and content database from the last run) reaches the service of this run alone:
// the pay slip shows, pictures come, and nothing asks at the last run's port, which another
// program holds now.
TEST_F(RunScript, OnAnotherPortTheAppReachesThatRunsServiceAlone) {
  const fs::path home = root / "app-home";
  const std::map<std::string, std::string> folders = {{"TOLLIVANCE_HOME", home.string()},
                                                      {"TOLLIVANCE_KEYCHAIN", "file"}};
  const PortHolder firstPort;
  const int first = firstPort.port();
  std::vector<std::string> login = tollivance_test::newUserLogsIn("工资自助查询");
  login.insert(login.end(), kPaySlip.begin(), kPaySlip.end());
  auto one = drive({"--port", std::to_string(first)}, login, folders);
  ASSERT_TRUE(answered(*one, login.size()));
  one->send("quit\n");
  ASSERT_EQ(one->wait(60), 0) << one->output();

  tollivance_test::PortTaker taker(first);
  ASSERT_TRUE(taker.listening());
  const fs::path cache = home / "Library/Caches/com.vantor.tollivance.ImgCache.default";
  auto cachedPictures = [&] {
    std::error_code ec;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator(cache, ec); !ec && it != fs::directory_iterator(); ++it) ++count;
    return count;
  };
  const std::size_t cachedBefore = cachedPictures();
  const PortHolder secondPort;
  const int second = secondPort.port();
  std::vector<std::string> again = {"wait-text 工资自助查询 30", "wait 1"};
  again.insert(again.end(), kPaySlip.begin(), kPaySlip.end());
  auto two = drive({"--port", std::to_string(second)}, again, folders);
  ASSERT_TRUE(answered(*two, again.size()));
  EXPECT_TRUE(tollivance_test::waitWhile([&] { return cachedPictures() <= cachedBefore; }, 60))
      << "the home screen's pictures come from this run's service";
  two->send("quit\n");
  ASSERT_EQ(two->wait(60), 0) << two->output();
  EXPECT_NE(two->output().find("scripts/run: service at http://127.0.0.1:" + std::to_string(second)), std::string::npos)
      << two->output();
  EXPECT_EQ(taker.connections(), 0) << "the app asked at the last run's port";
  // Every service address in the app's log of this run is this run's.
  std::set<int> ports;
  const std::string log = readFile(home / "Library/Logs/tollivance.log");
  static const std::regex address(R"(http://127\.0\.0\.1:([0-9]+))");
  for (std::sregex_iterator it(log.begin(), log.end(), address), end; it != end; ++it)
    ports.insert(std::stoi((*it)[1]));
  EXPECT_EQ(ports, std::set<int>{second});
}

// A second run beside a running one, on another port: with the same service data folder, state
// folder or both, it says which is in use (the service's with its port) and ends before it checks
// the packages, builds or renames a log. The first run goes on.
TEST_F(RunScript, ASecondRunOnAFolderInUseIsRefusedBeforeItTouchesAnythingAndTheFirstGoesOn) {
  const fs::path home = root / "app-home";
  const std::string data = (root / "service-data").string();
  const PortHolder held;
  const int port = held.port();
  auto first = drive({"--port", std::to_string(port)}, {"wait-text 知道了 30"},
                     {{"TOLLIVANCE_HOME", home.string()}, {"TOLLIVANCE_KEYCHAIN", "file"}});
  ASSERT_TRUE(answered(*first, 1));
  const fs::path appLog = home / "Library/Logs/tollivance.log";
  const fs::path serviceLog = home / "Library/Logs/tollivance-service.log";
  const std::string serviceLogBefore = readFile(serviceLog);

  const std::string serviceInUse =
      "scripts/run: a tollivance-service already runs on " + data + " (port " + std::to_string(port) + ")";
  const std::string appInUse = "scripts/run: a tollivance already runs with its state in " + home.string();
  struct Case {
    const char* shared;
    std::map<std::string, std::string> env;
    bool serviceSaid, appSaid;
  } cases[] = {
      {"both folders", {{"TOLLIVANCE_HOME", home.string()}}, true, true},
      {"the state folder",
       {{"TOLLIVANCE_HOME", home.string()}, {"TOLLIVANCE_SERVICE_DATA", (root / "other-data").string()}},
       false,
       true},
      {"the service's data folder", {{"TOLLIVANCE_HOME", (root / "other-home").string()}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared);
    const PortHolder secondPort;
    auto second = run({"--port", std::to_string(secondPort.port()), "--headless"}, c.env);
    ASSERT_TRUE(second->started());
    EXPECT_EQ(second->wait(60), 1) << second->output();
    const std::string& output = second->output();
    EXPECT_EQ(output.find(serviceInUse) != std::string::npos, c.serviceSaid) << output;
    EXPECT_EQ(output.find(appInUse) != std::string::npos, c.appSaid) << output;
    EXPECT_EQ(output.find("checking the Debian packages"), std::string::npos) << "refused first: " << output;
    EXPECT_FALSE(fs::exists(appLog.string() + ".1")) << "the running run's logs are not renamed";
    EXPECT_FALSE(fs::exists(serviceLog.string() + ".1"));
    EXPECT_EQ(readFile(serviceLog), serviceLogBefore);
    EXPECT_FALSE(fs::exists(root / "other-home" / "Library")) << "nothing is written for it either";
  }

  // The first run goes on: a new user logs in and reads a pay slip.
  std::vector<std::string> login = tollivance_test::newUserLogsIn("工资自助查询");
  login.erase(login.begin());  // the welcome note is shown already
  login.insert(login.end(), kPaySlip.begin(), kPaySlip.end());
  for (const auto& line : login) first->send(line + "\n");
  EXPECT_TRUE(answered(*first, 1 + login.size()));
  first->send("quit\n");
  EXPECT_EQ(first->wait(60), 0) << first->output();
}

// A port scripts/run cannot point the app at is refused by name before anything is done, with
// status 2: a value outside 1 to 65535, one that is no number, and none at all.
TEST_F(RunScript, APortOutside1To65535IsRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  auto notAPort = [](const std::string& port) {
    return "scripts/run: --port " + port + " is not a port: give one from 1 to 65535";
  };
  const std::string noNumber = "scripts/run: --port needs a number: give one from 1 to 65535";
  std::vector<Case> cases;
  for (const char* port : {"0", "000", "65536", "99999", "123456789012345678901234567890", "abc", "-1", "80x"})
    cases.push_back({{"--port", port, "--headless"}, notAPort(port)});
  cases.push_back({{"--port=abc", "--headless"}, notAPort("abc")});
  cases.push_back({{"--port=0", "--headless"}, notAPort("0")});
  cases.push_back({{"--headless", "--port"}, noNumber});
  cases.push_back({{"--port", "", "--headless"}, noNumber});
  cases.push_back({{"--port=", "--headless"}, noNumber});
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    SCOPED_TRACE(shown);
    auto script = run(c.args);
    ASSERT_TRUE(script->started());
    EXPECT_EQ(script->wait(60), 2) << script->output();
    EXPECT_NE(script->output().find(c.message), std::string::npos) << script->output();
    EXPECT_EQ(script->output().find("checking the Debian packages"), std::string::npos) << script->output();
  }
  EXPECT_FALSE(fs::exists(root / ".tollivance")) << "nothing is written";
}

// Ctrl-C (SIGINT to the whole process group: the script, the service, the app) at any moment of a
// run stops both programs and says so in one line, with status 130 and no shell error; an app that
// was started quits through its life cycle. The script's own moments are reached through the setup
// check and a function that BASH_ENV puts in front of a command the script calls; the launcher's
// through a signal that comes before its first instruction and stand-ins for the service (which
// never answers, and sends the Ctrl-C itself once started) and the app (whose start is held, before the real app is
// run, until the signal has come: it then starts with the signal on its way, and still quits through its life cycle,
// also when Ctrl-C came twice). An app that was started has ended before the line is said (the service is stopped after
// it).
TEST_F(RunScript, CtrlCAtAnyMomentStopsTheServiceAndTheAppAndSaysSo) {
  const std::string before = "scripts/run: stopped by Ctrl-C before the service was started";
  const std::string noApp = "scripts/run: stopped by Ctrl-C: the service has ended (the app was not started)";
  const std::string both = "scripts/run: stopped by Ctrl-C: the app and the service have ended";
  const fs::path gate = root / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string heldApp =
      "echo 'moment: the app is started'\nread -r line <'" + gate.string() + "'\nexec \"$APP\" \"$@\"";
  struct Case {
    const char* when;
    bool setupGoesOn = false;
    std::string bashEnv = "";
    bool launched = false;  // the launcher started as the script starts it
    int pendingSignal = 0;
    std::map<std::string, std::string> standIns = {};
    std::string reached = "";
    bool reachedInServiceLog = false;
    std::string said = "";
    int signals = 1;
  } cases[] = {
      {.when = "while it finds its folder",
       .bashEnv = "dirname() { exec sh -c \"echo 'moment: finding its folder' >&2; exec sleep 120\"; }",
       .reached = "moment: finding its folder",
       .said = before},
      {.when = "while the packages are checked", .setupGoesOn = true, .reached = "setup: checking", .said = before},
      {.when = "as the launcher takes over", .launched = true, .pendingSignal = SIGINT, .said = before},
      {.when = "right after the service is started",
       .launched = true,
       // Ctrl-C from the service itself: before the launcher's bound on its answer.
       .standIns = {{"service", "echo 'moment: the service is started'\nkill -INT 0\nexec sleep 120"}},
       .reached = "moment: the service is started",
       .reachedInServiceLog = true,
       .said = noApp,
       .signals = 0},
      {.when = "as the app starts",
       .launched = true,
       .standIns = {{"app", heldApp}},
       .reached = "moment: the app is started",
       .said = both},
      {.when = "twice as the app starts",
       .launched = true,
       .standIns = {{"app", heldApp}},
       .reached = "moment: the app is started",
       .said = both,
       .signals = 2},
      {.when = "while the app runs", .reached = "tollivance: showing LoginViewController headless", .said = both},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const fs::path home = root / ("home-" + std::to_string(++n));
    std::map<std::string, std::string> extra = {{"TOLLIVANCE_HOME", home.string()}};
    if (!c.bashEnv.empty()) {
      const fs::path file = root / ("moment-" + std::to_string(n) + ".bash");
      std::ofstream(file) << c.bashEnv << "\n";
      extra["BASH_ENV"] = file.string();
    }
    const fs::path goesOn = root / "setup-goes-on";
    if (c.setupGoesOn) std::ofstream{goesOn};
    const PortHolder port;
    auto script = c.launched ? launch(port.port(), {"--headless"}, c.standIns, extra, c.pendingSignal)
                             : run({"--port", std::to_string(port.port()), "--headless"}, extra);
    ASSERT_TRUE(script->started());
    const pid_t group = script->group();
    if (c.reachedInServiceLog) {
      const fs::path log = home / "Library/Logs/tollivance-service.log";
      ASSERT_TRUE(tollivance_test::waitWhile([&] { return readFile(log).find(c.reached) == std::string::npos; }, 120))
          << script->output();
    } else if (!c.reached.empty()) {
      ASSERT_TRUE(script->waitForOutput(c.reached, 120)) << script->output();
    }
    for (int i = 0; i < (c.pendingSignal ? 0 : c.signals); ++i) {
      // The one before taken first.
      EXPECT_TRUE(tollivance_test::waitWhile([&] { return pending(script->pid(), SIGINT); }, 60));
      ASSERT_EQ(::kill(-group, SIGINT), 0);
    }
    // Kept open until the end: the held start may come to read it only then.
    const int opened = ::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(::write(opened, "go\n", 3), 3);
    // A hang's bound only: a busy machine slows the app's start and stop.
    EXPECT_EQ(script->wait(300), 130) << script->output();
    ::close(opened);
    fs::remove(goesOn);
    const std::string& output = script->output();
    const std::size_t said = output.find(c.said + "\n");
    EXPECT_NE(said, std::string::npos) << output;
    if (c.said == both) {
      // Said once the app has ended: its lines come before.
      EXPECT_LT(output.find("tollivance: life cycle ended"), said)
          << "the app quit through its life cycle before the line: " << output << "\nthe app's log:\n"
          << readFile(home / "Library/Logs/tollivance.log");
    }
    std::size_t lines = 0;
    for (std::size_t at = output.find("stopped by"); at != std::string::npos; at = output.find("stopped by", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << output;
    EXPECT_EQ(output.find("No record of process"), std::string::npos) << output;
    EXPECT_EQ(output.find("status 143"), std::string::npos) << output;
    EXPECT_EQ(output.find("Terminated"), std::string::npos) << output;
    EXPECT_EQ(output.find("did not start"), std::string::npos) << output;
    // Nothing of the run is left: not the service, not the app (a command the signal ended may
    // still be going away).
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-group, 0) == 0; }, 60))
        << "a process of the run is still there";
    EXPECT_FALSE(listening(port.port())) << "the service still runs";
  }
}

// Closing the terminal that scripts/run runs in (the window closed: its hangup, SIGHUP), whether a
// shell in the terminal ran it (the shell passes the hangup on to the whole run: the script, the
// service, the app) or it is the terminal's own command (the hangup reaches the script alone):
// the app quits through its life cycle, letting its saves finish, the service, which the hangup
// leaves running, is stopped after it, and nothing of the run is left. What is said to the closed
// terminal meanwhile fails without cutting that short.
TEST_F(RunScript, ClosingItsTerminalQuitsTheAppThroughItsLifeCycleAndThenStopsTheService) {
  const std::string bash = tollivance_test::programOnPath("bash");
  ASSERT_FALSE(bash.empty());
  struct Case {
    const char* what;
    bool byAShell;
  } cases[] = {{"run by a shell in the terminal", true}, {"the terminal's own command", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = root / ("terminal-home-" + std::to_string(++n));
    const PortHolder port;
    const std::vector<std::string> run = {(tree / "scripts" / "run").string(), "--port", std::to_string(port.port()),
                                          "--headless"};
    auto all = env;
    all["TOLLIVANCE_HOME"] = home.string();
    all = terminalEnvironment(all);
    std::unique_ptr<InATerminal> terminal =
        c.byAShell ? typedIntoAShell(bash, all, run) : std::make_unique<InATerminal>(run, all);
    ASSERT_TRUE(terminal->started());
    ASSERT_TRUE(terminal->waitForOutput("tollivance: showing LoginViewController headless", 120)) << terminal->shown();
    // The page view that the check below reads is the analytics': once they have begun.
    ASSERT_TRUE(analyticsBegun(home));
    const pid_t service = terminal->running("tollivance-service");
    ASSERT_GT(service, 0) << terminal->shown();
    ASSERT_GT(terminal->running("tollivance"), 0) << terminal->shown();
    // The hangup leaves the service to the script, which stops it once the app has ended.
    const std::string serviceStatus = readFile("/proc/" + std::to_string(service) + "/status");
    const auto ignored = serviceStatus.find("\nSigIgn:");
    ASSERT_NE(ignored, std::string::npos);
    EXPECT_TRUE(std::stoull(serviceStatus.substr(ignored + 8), nullptr, 16) & (1ull << (SIGHUP - 1))) << serviceStatus;

    terminal->close();
    const int status = terminal->wait(120);
    if (!c.byAShell) {
      EXPECT_EQ(status, 129) << "as on SIGTERM, the signal's status";
    }
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return !terminal->session().empty(); }, 120))
        << "a process of the run is still there: " << terminal->described();
    EXPECT_FALSE(listening(port.port())) << "the service still runs";
    // The app's standard error is its log: there, as after a SIGTERM, the analytics' last page view,
    // which only its quit's life cycle records.
    const std::string log = readFile(home / "Library/Logs/tollivance.log");
    EXPECT_NE(log.find("Tally: (logPageView) LoginViewController "), std::string::npos) << log;
  }
}

namespace {

// The process of the group that runs the program of that name (0 when none).
pid_t runningIn(pid_t group, const std::string& program) {
  for (pid_t p : tollivance_test::processGroup(group))
    if (tollivance_test::processStatus(p, "Name") == program.substr(0, 15)) return p;
  return 0;
}

// The processes given, each with its command line, for a failure's message.
std::string describe(const std::vector<pid_t>& processes) {
  std::string text;
  for (pid_t p : processes) {
    std::string line = tollivance_test::readFile("/proc/" + std::to_string(p) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    text += "\n  " + std::to_string(p) + ": " + line;
  }
  return text;
}

// Whether another process holds the lock file (as the service and the app hold theirs while they
// run).
bool lockHeld(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace

// scripts/run killed outright (SIGKILL, the out-of-memory killer: no stop of its own runs) while the
// app runs, whether it leads a process group of its own without a terminal or a shell in a terminal
// ran it (the terminal stays open), and in the instant the app starts (the launcher started as the
// script starts it, with a stand-in in front of the app that holds its start until the launcher is
// gone: the app then starts without it): the app quits through its life cycle and the service stops
// all the same, within seconds, and nothing of the run is left: neither program, nothing else of
// the run's, and the port and the folders' locks are free for the next run. Once the app's analytics
// have begun, its quit records the page shown.
TEST_F(RunScript, AKilledScriptLeavesNothingRunningAndTheAppQuitsThroughItsLifeCycle) {
  const std::string bash = tollivance_test::programOnPath("bash");
  ASSERT_FALSE(bash.empty());
  struct Case {
    const char* what;
    bool inATerminal, heldStart;
  } cases[] = {{"in a process group of its own", false, false},
               {"run by a shell in a terminal", true, false},
               {"as the app starts", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = root / ("home-" + std::to_string(++n));
    const PortHolder port;
    const std::vector<std::string> args = {"--port", std::to_string(port.port()), "--headless"};
    std::map<std::string, std::string> extra = {{"TOLLIVANCE_HOME", home.string()}};
    const fs::path gate = root / ("gate-" + std::to_string(n));
    std::string reached = "tollivance: showing LoginViewController headless";
    std::unique_ptr<ChildProcess> script;
    std::unique_ptr<InATerminal> terminal;
    // The script leads the run's process group (a shell in a terminal starts a job so).
    pid_t group = 0;
    if (c.inATerminal) {
      auto all = env;
      for (const auto& [name, value] : extra) all[name] = value;
      std::vector<std::string> command = {(tree / "scripts" / "run").string()};
      command.insert(command.end(), args.begin(), args.end());
      terminal = typedIntoAShell(bash, terminalEnvironment(all), command);
      ASSERT_TRUE(terminal->started());
      ASSERT_TRUE(terminal->waitForOutput(reached, 120)) << terminal->shown();
      const pid_t app = terminal->running("tollivance");
      if (app > 0) group = ::getpgid(app);
      ASSERT_GT(group, 0) << terminal->described();
    } else if (c.heldStart) {
      ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
      reached = "moment: the app is started";
      script = launch(port.port(), {"--headless"},
                      {{"app", "echo '" + reached + "'\nread -r line <'" + gate.string() + "'\nexec \"$APP\" \"$@\""}},
                      extra);
      ASSERT_TRUE(script->started());
      ASSERT_TRUE(script->waitForOutput(reached, 120)) << script->output();
      group = script->pid();
    } else {
      script = run(args, extra);
      ASSERT_TRUE(script->started());
      ASSERT_TRUE(script->waitForOutput(reached, 120)) << script->output();
      group = script->pid();
    }
    if (!c.heldStart) {
      ASSERT_GT(runningIn(group, "tollivance"), 0);
      ASSERT_TRUE(analyticsBegun(home));
    }
    ASSERT_GT(runningIn(group, "tollivance-service"), 0);

    ASSERT_EQ(::kill(group, SIGKILL), 0);
    int opened = -1;
    if (c.heldStart) {
      // Once the launcher has ended (the test, its parent, has not reaped it yet).
      EXPECT_TRUE(
          tollivance_test::waitWhile([&] { return tollivance_test::processStatus(group, "State")[0] != 'Z'; }, 60));
      opened = ::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      EXPECT_EQ(::write(opened, "go\n", 3), 3);
    }
    const std::string quit = "tollivance: life cycle ended";
    if (c.inATerminal) {
      EXPECT_TRUE(terminal->waitForOutput(quit, 60)) << terminal->shown();
    } else {
      EXPECT_EQ(script->wait(120), -SIGKILL) << script->output();
      EXPECT_NE(script->output().find(quit), std::string::npos) << script->output();
    }
    if (opened >= 0) ::close(opened);
    // A hang's bound: the app's quit takes about a second.
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return !tollivance_test::processGroup(group).empty(); }, 60))
        << "a process of the run is still there:" << describe(tollivance_test::processGroup(group));
    EXPECT_FALSE(listening(port.port())) << "the service still runs";
    EXPECT_FALSE(lockHeld(root / "service-data/service.lock"));
    EXPECT_FALSE(lockHeld(home / "Library/tollivance.lock"));
    const std::string log = readFile(home / "Library/Logs/tollivance.log");
    if (c.heldStart) {
      // Started after its launcher had ended, it said why it stopped.
      EXPECT_NE(log.find("tollivance: its launcher (process " + std::to_string(group) +
                         ", TOLLIVANCE_LAUNCHER_PID) has ended: stopping"),
                std::string::npos)
          << log;
      continue;
    }
    // The analytics' last page view, which only the quit's life cycle records.
    EXPECT_NE(log.find("Tally: (logPageView) LoginViewController "), std::string::npos) << log;
  }
}

// scripts/run started by a path from another folder than its tree's, or through a link to it from
// elsewhere (~/bin/tollivance-run, by a relative or a full path to the script), finds its own files
// and its tree all the same, and runs as from the tree.
TEST_F(RunScript, ItRunsFromAnyFolderByAnyPath) {
  fs::create_directories(tree / "docs");
  fs::create_directories(root / "bin");
  fs::create_symlink("../tree/scripts/run", root / "bin" / "tollivance-run");
  fs::create_symlink(tree / "scripts" / "run", root / "bin" / "run-by-full-path");
  struct Case {
    fs::path from;
    std::string path;
  } cases[] = {{root, "tree/scripts/run"},
               {tree / "docs", "../scripts/run"},
               {tree / "scripts", "./run"},
               {tree / "docs", (root / "bin" / "tollivance-run").string()},
               {root / "bin", "./run-by-full-path"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + c.from.string());
    const fs::path png = root / ("shot-" + std::to_string(++n) + ".png");
    const PortHolder port;
    ChildProcess script({c.path, "--port", std::to_string(port.port()), "--headless", "--screenshot", png.string()},
                        env, true, false, c.from.string());
    ASSERT_TRUE(script.started());
    EXPECT_EQ(script.wait(120), 0) << script.output();
    EXPECT_NE(script.output().find("scripts/run: service at http://127.0.0.1:" + std::to_string(port.port())),
              std::string::npos)
        << script.output();
    EXPECT_TRUE(fs::is_regular_file(png)) << script.output();
    EXPECT_FALSE(listening(port.port())) << "the service still runs";
  }
}

// SIGTERM (to the script) or a hangup (to the whole group, as a closed terminal sends it) while the
// script finds its own files, long before it hands over to the launcher: it ends as one before the
// service's start does and says so, with status 143 (129). A dirname that BASH_ENV puts
// in front of the script's holds that moment until the signal has been sent.
TEST_F(RunScript, SIGTERMOrAHangupWhileItFindsItsFilesEndsItAndSaysSo) {
  struct Case {
    const char* name;
    int signal;
    bool toGroup;
    int status;
  } cases[] = {{"SIGTERM", SIGTERM, false, 143}, {"SIGHUP", SIGHUP, true, 129}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path sent = root / ("signal-sent-" + std::to_string(++n));
    ASSERT_EQ(::mkfifo(sent.c_str(), 0600), 0);
    const fs::path finding = root / ("finding-" + std::to_string(n) + ".bash");
    std::ofstream(finding) << "dirname() { echo 'moment: finding its files' >&2; read -r line <'" << sent.string()
                           << "'; command dirname \"$@\"; }\n";
    const PortHolder port;
    auto script = run({"--port", std::to_string(port.port()), "--headless"}, {{"BASH_ENV", finding.string()}});
    ASSERT_TRUE(script->started());
    ASSERT_TRUE(script->waitForOutput("moment: finding its files", 60)) << script->output();
    ASSERT_EQ(::kill(c.toGroup ? -script->group() : script->pid(), c.signal), 0);
    // Kept open until the end: the held dirname may come to read it only then.
    const int opened = ::open(sent.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(::write(opened, "sent\n", 5), 5);
    EXPECT_EQ(script->wait(60), c.status) << script->output();
    ::close(opened);
    const std::string& output = script->output();
    EXPECT_NE(output.find(std::string("scripts/run: stopped by ") + c.name + " before the service was started\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("checking the Debian packages"), std::string::npos) << output;
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-script->group(), 0) == 0; }, 60))
        << "a process of the run is still there";
  }
}

// A second hangup while the run stops the service after the app's quit (a closed terminal's comes
// from the shell there and again from the kernel) does not cut the stop short: the launcher takes
// it and waits on, the service is stopped, and the one line names the signal that stopped the run.
// The launcher is started as the script starts it, with a stand-in in front of the service that
// runs the real one and, asked to stop, holds that moment until the second hangup has been taken.
TEST_F(RunScript, ASecondHangupWhileTheServiceIsStoppedDoesNotCutTheStopShort) {
  struct Case {
    const char* name;
    int signal;
    bool toGroup;
    int status;
  } cases[] = {{"SIGTERM", SIGTERM, false, 143}, {"SIGHUP", SIGHUP, true, 129}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path gate = root / ("gate-" + std::to_string(++n));
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string heldStop = "trap 'echo \"moment: the service is being stopped\"; read -r line <\"" +
                                 gate.string() +
                                 "\"; kill -TERM $service; wait $service; exit 0' TERM\n"
                                 "\"$SERVICE\" \"$@\" &\nservice=$!\nwait $service";
    const fs::path home = root / ("home-" + std::to_string(n));
    const PortHolder port;
    auto script = launch(port.port(), {"--headless"}, {{"service", heldStop}}, {{"TOLLIVANCE_HOME", home.string()}});
    ASSERT_TRUE(script->started());
    const pid_t group = script->group();
    ASSERT_TRUE(script->waitForOutput("tollivance: showing LoginViewController headless", 120)) << script->output();
    ASSERT_EQ(::kill(c.toGroup ? -group : group, c.signal), 0);
    const fs::path serviceLog = home / "Library/Logs/tollivance-service.log";
    ASSERT_TRUE(tollivance_test::waitWhile(
        [&] { return readFile(serviceLog).find("moment: the service is being stopped") == std::string::npos; }, 120))
        << script->output();
    ASSERT_EQ(::kill(group, SIGHUP), 0);
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return pending(group, SIGHUP); }, 60)) << "the launcher took it";
    const std::string state = tollivance_test::processStatus(group, "State");
    EXPECT_TRUE(!state.empty() && state[0] != 'Z') << "the launcher ended on the second hangup";
    EXPECT_TRUE(listening(port.port())) << "the service was stopped before the stand-in let it";
    const int opened = ::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(::write(opened, "go\n", 3), 3);
    EXPECT_EQ(script->wait(120), c.status) << script->output();
    ::close(opened);
    const std::string& output = script->output();
    const std::size_t said =
        output.find(std::string("scripts/run: stopped by ") + c.name + ": the app and the service have ended\n");
    EXPECT_NE(said, std::string::npos) << output;
    EXPECT_LT(output.find("tollivance: life cycle ended"), said) << output;
    std::size_t lines = 0;
    for (std::size_t at = output.find("stopped by"); at != std::string::npos; at = output.find("stopped by", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << output;
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-group, 0) == 0; }, 60))
        << "a process of the run is still there:" << describe(tollivance_test::processGroup(group));
    EXPECT_FALSE(listening(port.port())) << "the service still runs";
  }
}

// The terminal's signals as the run's processes take them: the service ignores Ctrl-C, Ctrl-\ and
// the hangup (the launcher stops it once the app has quit), and Ctrl-\ (SIGQUIT to the whole group)
// is acted on by no process of the run: the launcher the script became, the app and the service run
// on, the app still reaches the service (a new user logs in), and the run ends as usual when the
// app quits.
TEST_F(RunScript, CtrlBackslashLeavesTheRunAsItWas) {
  const fs::path home = root / "app-home";
  const PortHolder port;
  auto script = drive({"--port", std::to_string(port.port())}, {"wait-text 知道了 30"},
                      {{"TOLLIVANCE_HOME", home.string()}, {"TOLLIVANCE_KEYCHAIN", "file"}});
  ASSERT_TRUE(answered(*script, 1));
  const pid_t group = script->group();
  const pid_t service = runningIn(group, "tollivance-service");
  ASSERT_GT(service, 0);
  const auto serviceIgnores = tollivance_test::signalSet(service, "SigIgn");
  for (int signal : {SIGHUP, SIGINT, SIGQUIT})
    EXPECT_TRUE(serviceIgnores & tollivance_test::signalBit(signal))
        << "the service acts on SIG" << ::sigabbrev_np(signal);

  // What runs for the whole run: the launcher the script became and the two programs.
  std::set<pid_t> running = {group, runningIn(group, "tollivance"), service};
  EXPECT_EQ(tollivance_test::processGroup(group).size(), 3u) << describe(tollivance_test::processGroup(group));
  EXPECT_EQ(running.count(0), 0u) << describe(tollivance_test::processGroup(group));
  for (pid_t p : running)
    EXPECT_TRUE(tollivance_test::signalSet(p, "SigIgn") & tollivance_test::signalBit(SIGQUIT))
        << tollivance_test::processStatus(p, "Name") << " acts on Ctrl-\\";

  ASSERT_EQ(::kill(-group, SIGQUIT), 0);
  std::vector<std::string> login = tollivance_test::newUserLogsIn("工资自助查询");
  login.erase(login.begin());  // the welcome note is shown already
  for (const auto& line : login) script->send(line + "\n");
  // Asserted: a quit sent to an app that has ended would end the test by SIGPIPE.
  ASSERT_TRUE(answered(*script, 1 + login.size()));
  for (pid_t p : running) {
    const std::string state = tollivance_test::processStatus(p, "State");
    ASSERT_TRUE(!state.empty() && state[0] != 'Z') << p << " has ended:" << describe({p});
  }
  script->send("quit\n");
  EXPECT_EQ(script->wait(60), 0) << script->output();
  EXPECT_EQ(script->output().find("the service ended"), std::string::npos) << script->output();
  EXPECT_EQ(script->output().find("Quit"), std::string::npos) << script->output();
  EXPECT_FALSE(listening(port.port())) << "the service still runs";
}

namespace {

// When the process started (field 22 of its /proc stat), as text ("" once it is gone).
std::string startOf(pid_t pid) {
  const std::string stat = tollivance_test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && (fields >> field); ++i) {
  }
  return field;
}

}  // namespace

// TOLLIVANCE_LAUNCHER_PID belongs to the launcher, which names itself there ("PID:START"). Started
// by hand with a value that names no launcher of theirs (their own process, a live process that is
// none of their parents, a value that would wrap to 1 in a process id, the bare id of their parent,
// garbage), the service and the app say so in one line and run on: the service answers and the app
// takes commands, each until asked to stop. A launcher that has ended (its process gone) stops them
// at once, with one line that says why: the app through its life cycle.
TEST_F(RunScript, TheLaunchersVariableNamingNoLauncherIsLeftAsideAndAnEndedLauncherStopsThePrograms) {
  const std::string sh = tollivance_test::programOnPath("sh");
  ASSERT_FALSE(sh.empty());
  ChildProcess unrelated({tollivance_test::programOnPath("sleep"), "600"});
  ASSERT_TRUE(unrelated.started());
  const std::string unrelatedValue = std::to_string(unrelated.pid()) + ":" + startOf(unrelated.pid());
  std::string endedValue;
  {
    ChildProcess ended({tollivance_test::programOnPath("sleep"), "600"});
    ASSERT_TRUE(ended.started());
    endedValue = std::to_string(ended.pid()) + ":" + startOf(ended.pid());
    ASSERT_EQ(ended.stopWith(SIGKILL), -SIGKILL);
  }
  struct Case {
    const char* what;
    std::string value;  // "" for the program's own process
    bool ended = false;
  } cases[] = {
      {"its own process", ""},
      {"a live process that is none of its parents", unrelatedValue},
      {"a value that wraps to 1", "4294967297:" + startOf(1)},
      {"a bare id that wraps to 1", "4294967297"},
      {"the bare id of its parent", std::to_string(::getpid())},
      {"garbage", "the launcher"},
      {"a signed id", "-5:" + startOf(1)},
      {"an ended launcher", endedValue, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const bool app : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (app ? ", the app" : ", the service"));
      const std::string program = app ? TOLLIVANCE_APP : TOLLIVANCE_SERVICE;
      const fs::path home = root / ("variable-home-" + std::to_string(++n));
      std::vector<std::string> command = {program};
      if (app) command.push_back("--automation");
      else command.insert(command.end(), {"--port", "0"});
      std::map<std::string, std::string> extra = {{"TOLLIVANCE_HOME", home.string()}};
      if (c.value.empty()) {
        // Named in the program's own process: the shell's, which the program then is.
        std::string words = "export TOLLIVANCE_LAUNCHER_PID=\"$$:$(cut -d' ' -f22 /proc/$$/stat)\"; exec";
        for (const auto& word : command) words += " '" + word + "'";
        command = {sh, "-c", words};
      } else {
        extra["TOLLIVANCE_LAUNCHER_PID"] = c.value;
      }
      ChildProcess started(command, extra, true, app);
      ASSERT_TRUE(started.started());
      const std::string name = app ? "tollivance" : "tollivance-service";
      if (c.ended) {
        EXPECT_EQ(started.wait(120), 0) << started.output();
        EXPECT_NE(started.output().find(name + ": its launcher (process " + c.value.substr(0, c.value.find(':')) +
                                        ", TOLLIVANCE_LAUNCHER_PID) has ended: stopping\n"),
                  std::string::npos)
            << started.output();
        if (app) {
          EXPECT_NE(started.output().find("tollivance: life cycle ended"), std::string::npos) << started.output();
        }
        continue;
      }
      if (app) {
        started.send("wait 0.2\n");
        ASSERT_TRUE(started.waitForOutput("> ok\n", 120)) << "it ran on: " << started.output();
        started.send("quit\n");
        EXPECT_EQ(started.wait(120), 0) << started.output();
      } else {
        ASSERT_TRUE(started.waitForOutput("revocation:", 120)) << started.output();
        const std::string marker = "http://127.0.0.1:";
        const int port = std::atoi(started.output().c_str() + started.output().find(marker) + marker.size());
        EXPECT_TRUE(listening(port)) << "it ran on: " << started.output();
        EXPECT_EQ(started.stopWith(SIGTERM, 120), 0) << started.output();
      }
      const std::string& output = started.output();
      const std::size_t said = output.find(name + ": TOLLIVANCE_LAUNCHER_PID=");
      EXPECT_NE(said, std::string::npos) << output;
      EXPECT_NE(output.find("names no launcher of this program", said), std::string::npos) << output;
      EXPECT_EQ(output.find("TOLLIVANCE_LAUNCHER_PID", output.find('\n', said)), std::string::npos)
          << "one line: " << output;
    }
  }
}

// The logs stay where they were: in the state folder's Library/Logs, made the owner's alone
// (folder 0700, files 0600) whatever the umask, each run's new, the previous run's kept as *.log.1
// (the one before that gone).
TEST_F(RunScript, TheLogsAreTheOwnersAloneAndThePreviousRunsAreKeptAsLog1) {
  const fs::path home = root / "app-home";
  const fs::path logs = home / "Library/Logs";
  std::vector<int> ports;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("run " + std::to_string(n));
    const PortHolder port;
    ports.push_back(port.port());
    const fs::path png = root / ("shot-" + std::to_string(n) + ".png");
    auto script = run({"--port", std::to_string(port.port()), "--headless", "--screenshot", png.string()},
                      {{"TOLLIVANCE_HOME", home.string()}});
    ASSERT_TRUE(script->started());
    ASSERT_EQ(script->wait(120), 0) << script->output();
  }
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto address = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/\n"; };
  for (const char* name : {"tollivance.log", "tollivance-service.log"}) {
    SCOPED_TRACE(name);
    for (const fs::path& file : {logs / name, logs / (std::string(name) + ".1")})
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
          << file;
    EXPECT_FALSE(fs::exists(logs / (std::string(name) + ".2")));
  }
  const std::string service = readFile(logs / "tollivance-service.log");
  const std::string before = readFile(logs / "tollivance-service.log.1");
  EXPECT_NE(service.find(address(ports[2])), std::string::npos) << service;
  EXPECT_EQ(service.find(address(ports[1])), std::string::npos) << service;
  EXPECT_NE(before.find(address(ports[1])), std::string::npos) << before;
  EXPECT_EQ(before.find(address(ports[0])), std::string::npos) << before;
  const std::string app = readFile(logs / "tollivance.log");
  EXPECT_NE(app.find("127.0.0.1:" + std::to_string(ports[2])), std::string::npos) << app;
  EXPECT_EQ(readFile(logs / "tollivance.log.1").find("127.0.0.1:" + std::to_string(ports[2])), std::string::npos);
}

// What the launcher and the programs read of a process (apps/Launcher.h): its state, parent and
// start, as /proc says them, also for a name with spaces and parentheses; a process that has ended
// and waits to be reaped shows as such, and one gone from /proc is gone (no value, nothing thrown).
TEST(LauncherProcessStat, ReadsWhatProcSaysAndAProcessGoneIsGone) {
  const fs::path odd = fs::path(platform::Sandbox::root()) / "a (b) c";
  fs::create_symlink(tollivance_test::programOnPath("sleep"), odd);
  ChildProcess child({odd.string(), "600"});
  ASSERT_TRUE(child.started());
  const auto stat = launcher::readProcessStat(child.pid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(std::to_string(stat->start), startOf(child.pid()));
  EXPECT_EQ(launcher::valueNaming(child.pid()), std::to_string(child.pid()) + ":" + startOf(child.pid()));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_TRUE(tollivance_test::waitWhile(
      [&] {
        const auto ended = launcher::readProcessStat(child.pid());
        return ended && ended->state != 'Z';
      },
      60));
  const pid_t pid = child.pid();
  EXPECT_EQ(child.wait(60), -SIGKILL);
  EXPECT_FALSE(launcher::readProcessStat(pid).has_value());
  EXPECT_EQ(launcher::valueNaming(pid), "");
}

// A service that does not start (it ends at once, or never answers) fails the run with status 1,
// its log's end shown and nothing left running; one that ends while the app runs is said at once,
// with its status and its log's end, and the run goes on until the app quits. The launcher is started
// as the script starts it, with a stand-in for the service in the first two cases.
TEST_F(RunScript, AServiceThatDoesNotStartOrEndsIsSaidWithTheEndOfItsLog) {
  const std::string endOfLog =
      "scripts/run: the end of " + (root / ".tollivance/Library/Logs/tollivance-service.log").string() + ":\n";
  struct Case {
    const char* what;
    std::string standIn;
    std::string said;
  } cases[] = {
      {"it ends at once", "echo 'service: the data folder cannot be read'\nexit 3",
       "scripts/run: the service did not start\n"},
      {"it never answers", "echo 'service: starting'\nexec sleep 120",
       "scripts/run: the service did not answer within 10 s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const PortHolder port;
    auto script = launch(port.port(), {"--headless"}, {{"service", c.standIn}});
    ASSERT_TRUE(script->started());
    EXPECT_EQ(script->wait(120), 1) << script->output();
    const std::string& output = script->output();
    const std::size_t said = output.find(c.said);
    EXPECT_NE(said, std::string::npos) << output;
    EXPECT_NE(output.find(endOfLog + "  service: ", said), std::string::npos) << output;
    EXPECT_EQ(output.find("starting the app"), std::string::npos) << output;
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-script->group(), 0) == 0; }, 60))
        << "a process of the run is still there:" << describe(tollivance_test::processGroup(script->group()));
  }

  SCOPED_TRACE("it ends while the app runs");
  const PortHolder port;
  auto script = drive({"--port", std::to_string(port.port())}, {"wait 0.1"});
  ASSERT_TRUE(answered(*script, 1));
  const pid_t service = runningIn(script->group(), "tollivance-service");
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_TRUE(script->waitForOutput(endOfLog, 120)) << script->output();
  EXPECT_NE(script->output().find("scripts/run: the service ended (status 137) while the app runs: the app cannot "
                                  "reach it\n" +
                                  endOfLog),
            std::string::npos)
      << script->output();
  script->send("quit\n");
  EXPECT_EQ(script->wait(60), 0) << script->output();
}
