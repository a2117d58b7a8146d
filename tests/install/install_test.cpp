// The program as a package installs it: cmake --install into a temporary prefix, then the
// installed app started the way the desktop entry starts it, with nothing pointing it at the
// build or source tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/foundation/Sandbox.h"
#include "service/Service.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PendingSignal.h"
#include "tests/support/PortHolder.h"
#include "tests/support/PortTaker.h"
#include "tests/support/TestSupport.h"
#include "tests/apps/InATerminal.h"

namespace {

namespace fs = std::filesystem;
using tollivance_test::ChildProcess;

// The app's analytics have begun (the session's launch record went out): from here on its quit
// records the page shown.
::testing::AssertionResult analyticsBegun(const fs::path& home) {
  const fs::path log = home / "Library/Logs/tollivance.log";
  if (tollivance_test::waitWhile(
          [&] { return tollivance_test::readFile(log).find("Tally: (Request  Applog)") == std::string::npos; }, 120))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the analytics did not begin: " << tollivance_test::readFile(log);
}

using tollivance_test::readFile;

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> desktopEntry(const fs::path& path) {
  std::map<std::string, std::string> keys;
  std::istringstream in(readFile(path));
  std::string line, group;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      group = line;
      continue;
    }
    const auto eq = line.find('=');
    if (group == "[Desktop Entry]" && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

class InstalledProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "tollivance-prefix-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    prefix_ = tmpl;
    ChildProcess install({TOLLIVANCE_CMAKE_COMMAND, "--install", TOLLIVANCE_BINARY_DIR, "--prefix", prefix_}, {}, true);
    ASSERT_TRUE(install.started());
    installStatus_ = install.wait(600);
    installLog_ = install.output();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!prefix_.empty()) fs::remove_all(prefix_, ec);
  }
  void SetUp() override { ASSERT_EQ(installStatus_, 0) << installLog_; }

  static fs::path prefix() { return prefix_; }
  // A user's session as the desktop menu starts it: the installed programs on the PATH, no display,
  // no session bus, and nothing of the build tree or of a service address set by hand.
  static std::map<std::string, std::string> menuUserEnvironment(const fs::path& user, const fs::path& home) {
    std::map<std::string, std::string> env = {{"HOME", user.string()},
                                              {"TOLLIVANCE_HOME", home.string()},
                                              {"XDG_DATA_HOME", (user / "data").string()},
                                              {"PATH", (prefix() / "bin").string() + ":/usr/bin:/bin"},
                                              {"TOLLIVANCE_KEYCHAIN", "file"},
                                              {"-DISPLAY", ""},
                                              {"-WAYLAND_DISPLAY", ""},
                                              {"-DBUS_SESSION_BUS_ADDRESS", ""},
                                              {"-TOLLIVANCE_SOURCE_DIR", ""},
                                              {"-TOLLIVANCE_BUNDLE", ""},
                                              {"-TOLLIVANCE_FONTS_CONF", ""}};
    for (const char* key : {"TOLLIVANCE_URL_DEV", "TOLLIVANCE_URL_DEV_AUTH", "TOLLIVANCE_URL_DEV_REVOKE_TOKEN",
                            "TOLLIVANCE_URL_DOWNLOAD_DB", "TOLLIVANCE_URL_CONFIG", "TOLLIVANCE_URL_ANALYTICS",
                            "TOLLIVANCE_URL_ANALYTICS_FALLBACK"})
      env[std::string("-") + key] = "";
    return env;
  }
  // The installed launcher in a tree of its own at `at`, as <prefix>/bin beside the installed
  // share: each program in `standIns` is the shell script given (it may run the installed one),
  // the others are the installed ones.
  static fs::path launcherTree(const fs::path& at, const std::map<std::string, std::string>& standIns) {
    fs::create_directories(at / "bin");
    fs::copy_file(prefix() / "bin/tollivance-desktop", at / "bin/tollivance-desktop");
    fs::create_directory_symlink(prefix() / "share", at / "share");
    for (const char* program : {"tollivance", "tollivance-service"}) {
      const auto standIn = standIns.find(program);
      if (standIn == standIns.end()) {
        fs::create_symlink(prefix() / "bin" / program, at / "bin" / program);
        continue;
      }
      writeFile(at / "bin" / program, "#!/bin/sh\n" + standIn->second + "\n");
      fs::permissions(at / "bin" / program, fs::perms(0755));
    }
    return at / "bin/tollivance-desktop";
  }
  static inline std::string prefix_;
  static inline int installStatus_ = -1;
  static inline std::string installLog_;
};

TEST_F(InstalledProgram, ProgramsBundleDesktopEntryAndIconAreInTheirPlaces) {
  for (const char* program : {"bin/tollivance", "bin/tollivance-service", "bin/tollivance-desktop"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / program)) << program;
    EXPECT_NE(fs::status(prefix() / program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  const fs::path bundle = prefix() / "share/tollivance";
  for (const char* file : {"Info.plist", "tollivance.db", "fonts/fonts.conf", "layouts/LoginViewController.json",
                           "btn1@2x.png", "service/seed.json", "service/config.json", "service/tollivance.sql"})
    EXPECT_TRUE(fs::is_regular_file(bundle / file)) << file;
  // The launcher is a program of its own: no shell functions of a launcher's are installed.
  EXPECT_FALSE(fs::exists(bundle / "launch.sh"));
  EXPECT_FALSE(fs::exists(bundle / "seed")) << "the SQL the seed database is built from stays in the source";

  const fs::path entryPath = prefix() / "share/applications/com.vantor.tollivance.desktop";
  ASSERT_TRUE(fs::is_regular_file(entryPath));
  auto entry = desktopEntry(entryPath);
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "Tollivance");
  // The menu starts the app with a local service of its own (see apps/tollivance-desktop.cpp).
  EXPECT_EQ(entry["Exec"], "tollivance-desktop");
  EXPECT_TRUE(fs::is_regular_file(prefix() / "bin" / entry["Exec"]));
  EXPECT_EQ(entry["Terminal"], "false");
  EXPECT_FALSE(entry["Categories"].empty());
  EXPECT_EQ(entry["Categories"].back(), ';');
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/icons/hicolor/scalable/apps" / (entry["Icon"] + ".svg")))
      << entry["Icon"];
}

TEST_F(InstalledProgram, TheInstalledAppStartsHeadlessAtTheLoginScreenAgainstTheConfiguredService) {
  // A service on an ephemeral port stands in for the configured one: the installed bundle's
  // Info.plist is pointed at it, as a site would configure a package.
  service::ServiceOptions options;
  options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
  options.recordRequests = true;
  service::Service service(std::move(options));
  service.start();
  const fs::path plist = prefix() / "share/tollivance/Info.plist";
  std::string info = readFile(plist);
  const std::string shipped = "http://127.0.0.1:8080/";
  ASSERT_NE(info.find(shipped), std::string::npos);
  for (std::size_t at; (at = info.find(shipped)) != std::string::npos;)
    info.replace(at, shipped.size(), service.baseURL());
  writeFile(plist, info);

  // Started from the prefix with no setting pointing at the build or source tree.
  const fs::path program = prefix() / "bin/tollivance";
  const fs::path home = prefix() / "home";
  fs::create_directories(home);
  std::map<std::string, std::string> env = {{"TOLLIVANCE_HOME", home.string()},
                                            {"PATH", (prefix() / "bin").string() + ":/usr/bin:/bin"},
                                            {"-DISPLAY", ""},
                                            {"-TOLLIVANCE_SOURCE_DIR", ""},
                                            {"-TOLLIVANCE_BUNDLE", ""},
                                            {"-TOLLIVANCE_FONTS_CONF", ""}};
  for (const char* key : {"TOLLIVANCE_URL_DEV", "TOLLIVANCE_URL_DEV_AUTH", "TOLLIVANCE_URL_DEV_REVOKE_TOKEN",
                          "TOLLIVANCE_URL_DOWNLOAD_DB", "TOLLIVANCE_URL_CONFIG"})
    env[std::string("-") + key] = "";
  ChildProcess app({program.string(), "--headless"}, env, true);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();

  // Everything it loaded of its own came from the prefix: libraries (in a shared build) and the
  // seed database copied from the installed bundle.
  const std::string maps = readFile("/proc/" + std::to_string(app.pid()) + "/maps");
  EXPECT_EQ(maps.find(TOLLIVANCE_BINARY_DIR "/"), std::string::npos) << "nothing mapped from the build tree";

  // The configuration fetch starts once the first frame is drawn: wait for it before stopping.
  auto fetchedConfiguration = [&] {
    for (const auto& r : service.receivedRequests())
      if (r.path.rfind("/config/", 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(tollivance_test::waitWhile([&] { return !fetchedConfiguration(); }, 30))
      << "the installed Info.plist names the service the app asked";

  EXPECT_EQ(app.stopWith(SIGTERM), 0) << app.output();
  EXPECT_EQ(app.output().find("no resources/fonts/fonts.conf"), std::string::npos) << app.output();
  // The content database the app keeps: the copy of the installed seed database until the first
  // download is stored, then the downloaded one (named as the service's answer names it), to which
  // the first install switches at once, removing the copy. Either may be the case at the stop, and at
  // no moment is neither there.
  const bool seedCopy = fs::is_regular_file(home / "Documents/tollivance.db");
  const bool downloaded = fs::is_regular_file(home / "Documents/tollivance-v1.db");
  EXPECT_TRUE(seedCopy || downloaded) << "no content database in Documents";
  service.stop();
}

bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The menu entry on a machine with nothing else set up: the launcher starts the local service on
// a free port with its data under the user's XDG data folder, the app talks to it (a fresh
// install's welcome note comes from the service's configuration), and quitting the app stops
// the service.
TEST_F(InstalledProgram, TheDesktopEntryStartsTheAppWithAServiceOfItsOwnAndStopsItAfter) {
  const std::string exec = desktopEntry(prefix() / "share/applications/com.vantor.tollivance.desktop")["Exec"];
  const fs::path user = prefix() / "desktop-user";
  fs::create_directories(user / "tmp");
  std::map<std::string, std::string> env = {{"HOME", user.string()},
                                            {"TOLLIVANCE_HOME", (user / "app").string()},
                                            {"XDG_DATA_HOME", (user / "data").string()},
                                            {"TMPDIR", (user / "tmp").string()},
                                            {"PATH", (prefix() / "bin").string() + ":/usr/bin:/bin"},
                                            {"-DISPLAY", ""},
                                            {"-TOLLIVANCE_SOURCE_DIR", ""},
                                            {"-TOLLIVANCE_BUNDLE", ""},
                                            {"-TOLLIVANCE_FONTS_CONF", ""}};
  fs::create_directories(user / "app");
  for (const char* key : {"TOLLIVANCE_URL_DEV", "TOLLIVANCE_URL_DEV_AUTH", "TOLLIVANCE_URL_DEV_REVOKE_TOKEN",
                          "TOLLIVANCE_URL_DOWNLOAD_DB", "TOLLIVANCE_URL_CONFIG", "TOLLIVANCE_URL_ANALYTICS",
                          "TOLLIVANCE_URL_ANALYTICS_FALLBACK"})
    env[std::string("-") + key] = "";
  // SIGHUP as a closed terminal sends it: to the whole group (the launcher, the service, the app).
  for (const char* road : {"quit", "SIGTERM", "SIGHUP"}) {
    SCOPED_TRACE(road);
    ChildProcess app({(prefix() / "bin" / exec).string(), "--automation"}, env, true, true);
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.waitForOutput("tollivance-desktop: service http://127.0.0.1:", 30)) << app.output();
    ASSERT_TRUE(app.waitForOutput("tollivance: showing LoginViewController headless", 60)) << app.output();
    const std::string marker = "service http://127.0.0.1:";
    const int port = std::atoi(app.output().c_str() + app.output().find(marker) + marker.size());
    ASSERT_GT(port, 0);
    EXPECT_TRUE(acceptsConnections(port));
    if (std::string(road) == "quit") {
      app.send("wait-text 知道了 30\nquit\n");
      EXPECT_EQ(app.wait(30), 0) << app.output();
      // The app's own log lines may come between the two answers.
      std::size_t answers = 0;
      for (std::size_t at = app.output().find("> ok\n"); at != std::string::npos;
           at = app.output().find("> ok\n", at + 1))
        ++answers;
      EXPECT_EQ(answers, 2u) << "the welcome note of the service came\n" << app.output();
      EXPECT_EQ(app.output().find("> error"), std::string::npos) << app.output();
    } else {
      const bool hangup = std::string(road) == "SIGHUP";
      app.send("wait 1\n");
      ASSERT_TRUE(app.waitForOutput("> ok", 30)) << app.output();
      if (hangup) {
        ASSERT_EQ(::kill(-app.group(), SIGHUP), 0);
      }
      EXPECT_EQ(hangup ? app.wait(30) : app.stopWith(SIGTERM), hangup ? 129 : 143) << app.output();
      EXPECT_NE(app.output().find(std::string("tollivance-desktop: stopped by ") + road +
                                  ": the app and the service have ended\n"),
                std::string::npos)
          << app.output();
    }
    EXPECT_NE(app.output().find("tollivance: UIApplicationWillTerminateNotification"), std::string::npos);
    EXPECT_FALSE(acceptsConnections(port)) << "the service was stopped with the app";
  }
  EXPECT_TRUE(fs::is_directory(user / "data/tollivance/service"));
  EXPECT_FALSE(fs::is_empty(user / "data/tollivance/service")) << "the service keeps its data there";
  EXPECT_TRUE(fs::is_empty(user / "tmp")) << "the launcher's temporary log is gone";
}

// A user who comes back. Started from the menu again, the launcher gives the service the port of the
// last start, and the app (its session, stored configuration and content database from the first
// start) shows the pay slip. When another program has taken that port meanwhile, the service runs
// on a free one and the app reaches it there alone: the pay slip shows, pictures come, and nothing
// asks at the old port. The port is one the test holds, named as the last start's before the first
// (no other program is given it between the starts).
TEST_F(InstalledProgram, TheMenuEntryStartedAgainReachesItsServiceAlsoWhenAnotherProgramTookItsPort) {
  const fs::path user = prefix() / "returning-user";
  const fs::path home = user / "app";
  fs::create_directories(home);
  std::map<std::string, std::string> env = menuUserEnvironment(user, home);
  const tollivance_test::PortHolder held;
  ASSERT_GT(held.port(), 0);
  const fs::path data = user / "data/tollivance/service";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  writeFile(data / "service.lock", std::to_string(held.port()) + "\n");

  // One start from the menu, driven through the commands (each answered "ok"), then quit; the
  // service's port, and what was printed.
  struct Start {
    int port = 0;
    std::string output;
  };
  auto start = [&](const std::vector<std::string>& commands, const std::function<void()>& whileRunning = {}) {
    Start made;
    ChildProcess app({(prefix() / "bin/tollivance-desktop").string(), "--automation"}, env, true, true);
    EXPECT_TRUE(app.started());
    const std::string marker = "tollivance-desktop: service http://127.0.0.1:";
    if (!app.waitForOutput(marker, 60)) {
      ADD_FAILURE() << app.output();
      return made;
    }
    made.port = std::atoi(app.output().c_str() + app.output().find(marker) + marker.size());
    for (const auto& command : commands) app.send(command + "\n");
    auto answers = [&] {
      std::size_t count = 0;
      const std::string& out = app.output();
      for (std::size_t at = out.find("> "); at != std::string::npos; at = out.find("> ", at + 1))
        if (at == 0 || out[at - 1] == '\n') ++count;
      return count;
    };
    tollivance_test::waitWhile([&] { return app.waitForOutput("\x01never", 0.1), answers() < commands.size(); }, 240);
    EXPECT_EQ(answers(), commands.size()) << app.output();
    EXPECT_EQ(app.output().find("> error"), std::string::npos) << app.output();
    if (whileRunning) whileRunning();
    app.send("quit\n");
    EXPECT_EQ(app.wait(60), 0) << app.output();
    made.output = app.output();
    return made;
  };
  // Every service address the app's log of the last start names, by port.
  auto portsInTheAppsLog = [&] {
    std::set<int> ports;
    const std::string log = readFile(home / "Library/Logs/tollivance.log");
    static const std::regex address(R"(http://127\.0\.0\.1:([0-9]+))");
    for (std::sregex_iterator it(log.begin(), log.end(), address), end; it != end; ++it)
      ports.insert(std::stoi((*it)[1]));
    return ports;
  };
  auto cachedPictures = [&] {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(home / "Library/Caches/com.vantor.tollivance.ImgCache.default", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++count;
    return count;
  };
  const std::vector<std::string> paySlip = {"tap 工资自助查询", "wait-text 实发工资 30", "wait 1"};

  std::vector<std::string> first = tollivance_test::newUserLogsIn("工资自助查询");
  first.insert(first.end(), paySlip.begin(), paySlip.end());
  const Start one = start(first);
  ASSERT_EQ(one.port, held.port());

  std::vector<std::string> again = {"wait-text 工资自助查询 30", "wait 1"};
  again.insert(again.end(), paySlip.begin(), paySlip.end());
  const Start two = start(again);
  EXPECT_EQ(two.port, one.port) << "the port of the last start is kept while it is free";
  EXPECT_EQ(portsInTheAppsLog(), std::set<int>{two.port});

  tollivance_test::PortTaker taker(one.port);
  ASSERT_TRUE(taker.listening());
  const std::size_t cachedBefore = cachedPictures();
  const Start three = start(again, [&] {
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return cachedPictures() <= cachedBefore; }, 60))
        << "the home screen's pictures come from the service where it is now";
  });
  ASSERT_GT(three.port, 0);
  EXPECT_NE(three.port, one.port);
  EXPECT_NE(three.output.find("port " + std::to_string(one.port) + " of the last start is taken by another program"),
            std::string::npos)
      << three.output;
  EXPECT_EQ(taker.connections(), 0) << "the app asked at the old port";
  EXPECT_EQ(portsInTheAppsLog(), std::set<int>{three.port});
}

// A second start from the menu while the first runs is refused by the launcher before it touches
// the logs: the running session's logs are not renamed to *.log.1, are the same files, and keep
// what they had (the programs would refuse the second start too, but only after the rename). With
// the same folders it meets the service's lock first; with a service data folder of its own (another
// XDG_DATA_HOME) it meets the app's, and starts no service there.
TEST_F(InstalledProgram, ASecondStartFromTheMenuLeavesTheRunningOnesLogsAlone) {
  const fs::path user = prefix() / "twice-started-user";
  const fs::path logs = user / "app/Library/Logs";
  fs::create_directories(user / "app");
  std::map<std::string, std::string> env = menuUserEnvironment(user, user / "app");
  const fs::path launcher = prefix() / "bin/tollivance-desktop";

  ChildProcess first({launcher.string(), "--automation"}, env, true, true);
  ASSERT_TRUE(first.started());
  // Ended through the launcher, which stops its service, also when an assertion ends the test.
  struct Stop {
    ChildProcess& launched;
    ~Stop() {
      if (launched.started()) launched.stopWith(SIGTERM);
    }
  } stop{first};
  ASSERT_TRUE(first.waitForOutput("tollivance-desktop: service http://127.0.0.1:", 60)) << first.output();
  ASSERT_TRUE(first.waitForOutput("tollivance: showing LoginViewController headless", 60)) << first.output();
  const std::string marker = "service http://127.0.0.1:";
  const int port = std::atoi(first.output().c_str() + first.output().find(marker) + marker.size());
  struct Log {
    fs::path path;
    ino_t inode = 0;
    std::string text;
  };
  std::vector<Log> running;
  for (const char* name : {"tollivance.log", "tollivance-service.log"}) {
    struct stat info {};
    const fs::path path = logs / name;
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    running.push_back({path, info.st_ino, readFile(path)});
  }
  EXPECT_NE(running[1].text.find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
      << "the running service wrote its address in its log";

  const fs::path otherData = user / "other-data";
  struct Case {
    const char* shared;
    std::map<std::string, std::string> env;
    std::string said;
  } cases[] = {
      {"both folders", env,
       "tollivance-desktop: a tollivance-service already runs on " + (user / "data/tollivance/service").string() +
           " (port " + std::to_string(port) + ")\n"},
      {"the state folder", env,
       "tollivance-desktop: a tollivance already runs with its state in " + (user / "app").string() + "\n"},
  };
  cases[1].env["XDG_DATA_HOME"] = otherData.string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared);
    ChildProcess second({launcher.string(), "--automation"}, c.env, true, true);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(60), 1) << second.output();
    EXPECT_NE(second.output().find(c.said), std::string::npos) << second.output();
    EXPECT_FALSE(fs::exists(otherData)) << "nothing is written for the second start";

    for (const Log& log : running) {
      SCOPED_TRACE(log.path.filename().string());
      EXPECT_FALSE(fs::exists(log.path.string() + ".1")) << "the running session's log was renamed";
      struct stat info {};
      ASSERT_EQ(::stat(log.path.c_str(), &info), 0);
      EXPECT_EQ(info.st_ino, log.inode) << "the running session's log is another file now";
      EXPECT_EQ(readFile(log.path).substr(0, log.text.size()), log.text) << "what it had is kept";
    }
  }

  // The first goes on, and its service still answers.
  EXPECT_TRUE(acceptsConnections(port));
  first.send("wait-text 知道了 30\nquit\n");
  EXPECT_EQ(first.wait(60), 0) << first.output();
  EXPECT_FALSE(acceptsConnections(port));
}

// SIGINT, SIGTERM or SIGHUP at any moment of a start from the menu stops what has started (the app
// through its life cycle, the service) and says so in one line, with status 130 (143, 129) and no
// error of a shell's. SIGINT and SIGHUP go to the whole process group (the launcher started in a
// terminal: Ctrl-C, the terminal closed), SIGTERM to the launcher alone (a user's kill). The moments
// are held from outside: a signal that comes before the launcher's first instruction (it then
// finds its folders and starts nothing), a service that never answers (and sends the signal itself
// once started, before the launcher's bound on its answer), and an app whose start is
// held before the installed app is run until the signal has come (the app then starts with the
// signal on its way, at the moment it would end a program that handles it no other way, and still
// quits through its life cycle).
TEST_F(InstalledProgram, TheMenuEntryStoppedAtAnyMomentStopsWhatHasStartedAndSaysSo) {
  const std::string both = ": the app and the service have ended\n";
  struct Case {
    const char* when;
    int signal;
    bool pending = false;
    std::map<std::string, std::string> standIns = {};
    bool fromStandIn = false;  // the stand-in sends the signal
    std::string reached = "";
    bool reachedInServiceLog = false;
    std::string said = "";
  } cases[] = {
      {.when = "as it starts",
       .signal = SIGTERM,
       .pending = true,
       .said = "stopped by SIGTERM before the service was started\n"},
      {.when = "as it starts, by Ctrl-C",
       .signal = SIGINT,
       .pending = true,
       .said = "stopped by SIGINT before the service was started\n"},
      {.when = "as it starts, by a closed terminal's hangup",
       .signal = SIGHUP,
       .pending = true,
       .said = "stopped by SIGHUP before the service was started\n"},
      {.when = "while the service starts",
       .signal = SIGTERM,
       // Sent by the service itself (as a user's kill of the launcher): before the launcher's bound
       // on its answer.
       .standIns = {{"tollivance-service", "echo 'moment: the service'\nkill -TERM $PPID\nexec sleep 120"}},
       .fromStandIn = true,
       .reached = "moment: the service",
       .reachedInServiceLog = true,
       .said = "stopped by SIGTERM: the service has ended (the app was not started)\n"},
      {.when = "as the app starts",
       .signal = SIGTERM,
       .reached = "moment: the app",
       .said = "stopped by SIGTERM" + both},
      {.when = "as the app starts, by Ctrl-C",
       .signal = SIGINT,
       .reached = "moment: the app",
       .said = "stopped by SIGINT" + both},
      {.when = "as the app starts, by a closed terminal's hangup",
       .signal = SIGHUP,
       .reached = "moment: the app",
       .said = "stopped by SIGHUP" + both},
      {.when = "while the app runs",
       .signal = SIGINT,
       .reached = "tollivance: showing LoginViewController headless",
       .said = "stopped by SIGINT" + both},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.when);
    const fs::path user = prefix() / ("stopped-user-" + std::to_string(++n));
    fs::create_directories(user / "app");
    std::map<std::string, std::string> env = menuUserEnvironment(user, user / "app");
    // Written to once the signal is sent (and kept open meanwhile: a stand-in may come to read it
    // only then).
    const fs::path signalSent = user / "signal-sent";
    ASSERT_EQ(::mkfifo(signalSent.c_str(), 0600), 0);
    if (c.reached == "moment: the app")
      c.standIns["tollivance"] = "echo 'moment: the app'\nread -r line <'" + signalSent.string() + "'\nexec '" +
                                 (prefix() / "bin/tollivance").string() + "' \"$@\"";
    const fs::path launcher = launcherTree(user / "tree", c.standIns);
    std::vector<std::string> command = {launcher.string()};
    if (c.pending) {
      command.insert(command.begin(), fs::read_symlink("/proc/self/exe").string());
      env["TOLLIVANCE_TEST_PENDING_SIGNAL"] = std::to_string(c.signal);
    }
    // The leader of a process group of its own, as a shell starts a command in a terminal.
    ChildProcess run(command, env, true);
    ASSERT_TRUE(run.started());
    const pid_t group = run.group();
    if (c.reachedInServiceLog) {
      const fs::path log = user / "app/Library/Logs/tollivance-service.log";
      EXPECT_TRUE(tollivance_test::waitWhile([&] { return readFile(log).find(c.reached) == std::string::npos; }, 60))
          << run.output();
    } else if (!c.reached.empty()) {
      ASSERT_TRUE(run.waitForOutput(c.reached, 60)) << run.output();
    }
    if (!c.pending && !c.fromStandIn) {
      ASSERT_EQ(::kill(c.signal == SIGTERM ? group : -group, c.signal), 0);
    }
    const int sent = ::open(signalSent.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(sent, 0);
    EXPECT_EQ(::write(sent, "sent\n", 5), 5);
    EXPECT_EQ(run.wait(120), 128 + c.signal) << run.output();
    ::close(sent);
    const std::string& output = run.output();
    EXPECT_NE(("\n" + output).find("\ntollivance-desktop: " + c.said), std::string::npos) << output;
    if (c.said.find(both) != std::string::npos) {
      EXPECT_NE(output.find("tollivance: life cycle ended"), std::string::npos)
          << "the app quit through its life cycle: " << output;
    }
    std::size_t lines = 0;
    for (std::size_t at = output.find("stopped by"); at != std::string::npos; at = output.find("stopped by", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << output;
    EXPECT_EQ(output.find("the app ended"), std::string::npos) << output;
    EXPECT_EQ(output.find("did not start"), std::string::npos) << output;
    EXPECT_EQ(output.find("Terminated"), std::string::npos) << output;
    // A shell's own errors name the script and a line.
    EXPECT_FALSE(std::regex_search(output, std::regex("tollivance-desktop: [0-9]+: "))) << output;
    // Nothing of the start is left: not the service, not the app (a command the signal ended may
    // still be going away).
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-group, 0) == 0; }, 60))
        << "a process of the start is still there";
  }
}

// The launcher killed outright while the app runs (SIGKILL, the out-of-memory killer: no stop of its
// own runs): the app quits through its life cycle (recording the page shown, once its analytics
// have begun) and the service stops all the same, within seconds, and nothing of the start is left:
// the port is free and a start from the menu on the same folders goes as usual.
TEST_F(InstalledProgram, AKilledLauncherLeavesNothingRunningAndTheAppQuitsThroughItsLifeCycle) {
  const fs::path user = prefix() / "killed-launcher-user";
  fs::create_directories(user / "app");
  const std::map<std::string, std::string> env = menuUserEnvironment(user, user / "app");
  const fs::path launcher = prefix() / "bin/tollivance-desktop";
  ChildProcess run({launcher.string()}, env, true);
  ASSERT_TRUE(run.started());
  const pid_t group = run.group();
  ASSERT_TRUE(run.waitForOutput("tollivance: showing LoginViewController headless", 60)) << run.output();
  const std::string marker = "service http://127.0.0.1:";
  const int port = std::atoi(run.output().c_str() + run.output().find(marker) + marker.size());
  ASSERT_GT(port, 0);
  // The page view that the check below reads is the analytics': once they have begun.
  ASSERT_TRUE(analyticsBegun(user / "app"));

  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  EXPECT_EQ(run.wait(120), -SIGKILL) << run.output();
  EXPECT_NE(run.output().find("tollivance: life cycle ended"), std::string::npos) << run.output();
  // A hang's bound: the app's quit takes about a second.
  EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-group, 0) == 0; }, 60))
      << "a process of the start is still there";
  EXPECT_FALSE(acceptsConnections(port)) << "the service still runs";
  // The analytics' last page view, which only the quit's life cycle records.
  const std::string log = readFile(user / "app/Library/Logs/tollivance.log");
  EXPECT_NE(log.find("Tally: (logPageView) LoginViewController "), std::string::npos) << log;

  ChildProcess again({launcher.string(), "--automation"}, env, true, true);
  ASSERT_TRUE(again.started());
  again.send("wait-text 知道了 30\nquit\n");
  EXPECT_EQ(again.wait(60), 0) << again.output();
}

// The terminal's signals as the started programs take them, when the launcher runs in a terminal:
// the service ignores Ctrl-C, Ctrl-\ and the hangup (the launcher stops it once the app has quit),
// and Ctrl-\ (SIGQUIT to the whole group) is acted on by none of the launcher, the app and the
// service: they run on, the app still reaches the service, and the start ends as usual when the app
// quits.
TEST_F(InstalledProgram, CtrlBackslashLeavesTheStartAsItWas) {
  const fs::path user = prefix() / "ctrl-backslash-user";
  fs::create_directories(user / "app");
  ChildProcess run({(prefix() / "bin/tollivance-desktop").string(), "--automation"},
                   menuUserEnvironment(user, user / "app"), true, true);
  ASSERT_TRUE(run.started());
  const pid_t group = run.group();
  ASSERT_TRUE(run.waitForOutput("tollivance: showing LoginViewController headless", 60)) << run.output();
  const std::string marker = "service http://127.0.0.1:";
  const int port = std::atoi(run.output().c_str() + run.output().find(marker) + marker.size());
  pid_t app = 0, service = 0;
  for (pid_t p : tollivance_test::processGroup(group)) {
    const std::string name = tollivance_test::processStatus(p, "Name");
    if (name == "tollivance") app = p;
    if (name == "tollivance-serv") service = p;
  }
  ASSERT_GT(app, 0);
  ASSERT_GT(service, 0);
  const auto serviceIgnores = tollivance_test::signalSet(service, "SigIgn");
  for (int signal : {SIGHUP, SIGINT, SIGQUIT})
    EXPECT_TRUE(serviceIgnores & tollivance_test::signalBit(signal))
        << "the service acts on SIG" << ::sigabbrev_np(signal);
  for (pid_t p : {group, app, service})
    EXPECT_TRUE(tollivance_test::signalSet(p, "SigIgn") & tollivance_test::signalBit(SIGQUIT))
        << tollivance_test::processStatus(p, "Name") << " acts on Ctrl-\\";

  ASSERT_EQ(::kill(-group, SIGQUIT), 0);
  run.send("wait-text 知道了 30\n");
  // Asserted: a quit sent to an app that has ended would end the test by SIGPIPE.
  ASSERT_TRUE(run.waitForOutput("> ok\n", 60)) << run.output();
  for (pid_t p : {group, app, service}) {
    const std::string state = tollivance_test::processStatus(p, "State");
    ASSERT_TRUE(!state.empty() && state[0] != 'Z') << p << " has ended: " << run.output();
  }
  EXPECT_TRUE(acceptsConnections(port));
  run.send("quit\n");
  EXPECT_EQ(run.wait(60), 0) << run.output();
  EXPECT_FALSE(acceptsConnections(port));
}

// Closing the terminal that the installed launcher runs in (its hangup), whether a shell in the
// terminal ran it (the shell passes the hangup on to the whole start) or it is the terminal's own
// command (the hangup reaches the launcher alone): the app quits through its life cycle, the
// service, which the hangup leaves running, is stopped after it, and nothing of the start is left.
TEST_F(InstalledProgram, ClosingItsTerminalQuitsTheAppThroughItsLifeCycleAndThenStopsTheService) {
  const std::string bash = tollivance_test::programOnPath("bash");
  ASSERT_FALSE(bash.empty());
  int n = 0;
  for (const bool byAShell : {true, false}) {
    SCOPED_TRACE(byAShell ? "run by a shell in the terminal" : "the terminal's own command");
    const fs::path user = prefix() / ("terminal-user-" + std::to_string(++n));
    fs::create_directories(user / "app");
    const auto env = tollivance_test::terminalEnvironment(menuUserEnvironment(user, user / "app"));
    const std::vector<std::string> command = {(prefix() / "bin/tollivance-desktop").string()};
    auto terminal = byAShell ? tollivance_test::typedIntoAShell(bash, env, command)
                             : std::make_unique<tollivance_test::InATerminal>(command, env);
    ASSERT_TRUE(terminal->started());
    ASSERT_TRUE(terminal->waitForOutput("tollivance: showing LoginViewController headless", 120)) << terminal->shown();
    const std::string marker = "service http://127.0.0.1:";
    const std::size_t at = terminal->shown().find(marker);
    ASSERT_NE(at, std::string::npos) << terminal->shown();
    const int port = std::atoi(terminal->shown().c_str() + at + marker.size());
    ASSERT_TRUE(analyticsBegun(user / "app"));
    const pid_t service = terminal->running("tollivance-service");
    ASSERT_GT(service, 0) << terminal->described();
    EXPECT_TRUE(tollivance_test::signalSet(service, "SigIgn") & tollivance_test::signalBit(SIGHUP))
        << "the hangup leaves the service to the launcher";

    terminal->close();
    const int status = terminal->wait(120);
    if (!byAShell) {
      EXPECT_EQ(status, 129) << "as on SIGTERM, the signal's status";
    }
    EXPECT_TRUE(tollivance_test::waitWhile([&] { return !terminal->session().empty(); }, 120))
        << "a process of the start is still there: " << terminal->described();
    EXPECT_FALSE(acceptsConnections(port)) << "the service still runs";
    const std::string log = readFile(user / "app/Library/Logs/tollivance.log");
    EXPECT_NE(log.find("Tally: (logPageView) LoginViewController "), std::string::npos) << log;
  }
}

// An app that fails says why on its standard error ("tollivance: ..."), and its stop logs on after
// that (the analytics, the configuration): the launcher says the app's own lines, not the end of
// the log. Here the installed app fails at once (--window with no display) and a stand-in in
// front of it adds 70 such lines after it has ended; the log keeps them.
TEST_F(InstalledProgram, AnAppThatFailsIsReportedWithTheLinesItWroteOnWhyWhateverFollowsInItsLog) {
  const fs::path user = prefix() / "failing-user";
  fs::create_directories(user / "app");
  const fs::path launcher =
      launcherTree(user / "tree", {{"tollivance", "status=0\n'" + (prefix() / "bin/tollivance").string() +
                                                      "' \"$@\" || status=$?\n"
                                                      "for i in $(seq 1 70); do\n"
                                                      "  echo \"analytics: stored configuration line $i\" >&2\n"
                                                      "done\n"
                                                      "exit $status"}});
  ChildProcess run({launcher.string(), "--window"}, menuUserEnvironment(user, user / "app"), true);
  ASSERT_TRUE(run.started());
  const int status = run.wait(60);
  EXPECT_NE(status, 0) << run.output();
  const std::string& output = run.output();
  const std::string why = "tollivance: --window needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set";
  EXPECT_NE(output.find("tollivance-desktop: the app ended with status " + std::to_string(status) + "\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("\n  " + why + "\n"), std::string::npos) << "the app's line: " << output;
  EXPECT_EQ(output.find("analytics: stored configuration"), std::string::npos) << output;
  const std::string log = readFile(user / "app/Library/Logs/tollivance.log");
  EXPECT_NE(log.find(why), std::string::npos) << log;
  EXPECT_NE(log.find("analytics: stored configuration line 70\n"), std::string::npos) << log;
}

// A service that does not start from the menu (here one that ends at once) is said with the end of its
// log, and the launcher ends with status 1, starting no app and leaving nothing running.
TEST_F(InstalledProgram, AServiceThatDoesNotStartIsSaidWithTheEndOfItsLog) {
  const fs::path user = prefix() / "failing-service-user";
  fs::create_directories(user / "app");
  const fs::path launcher =
      launcherTree(user / "tree", {{"tollivance-service", "echo 'service: the data folder cannot be read'\nexit 3"}});
  ChildProcess run({launcher.string()}, menuUserEnvironment(user, user / "app"), true);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.wait(60), 1) << run.output();
  const std::string log = (user / "app/Library/Logs/tollivance-service.log").string();
  EXPECT_NE(run.output().find("tollivance-desktop: the local service did not start (" + log +
                              "):\nservice: the data folder cannot be read\n"),
            std::string::npos)
      << run.output();
  EXPECT_EQ(run.output().find("tollivance: "), std::string::npos) << "no app was started: " << run.output();
  EXPECT_TRUE(tollivance_test::waitWhile([&] { return ::kill(-run.group(), 0) == 0; }, 60))
      << "a process of the start is still there";
}

// The lines a program printed, run to the end.
std::string outputOf(const std::vector<std::string>& args, int* status = nullptr) {
  ChildProcess child(args, {}, true);
  const int rc = child.wait(600);
  if (status) *status = rc;
  return child.output();
}

std::string onPath(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"})
    if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return std::string(dir) + "/" + name;
  return "";
}

// The package names a Depends field lists (alternatives included, versions dropped).
std::set<std::string> dependedOn(const std::string& field) {
  std::set<std::string> names;
  static const std::regex name(R"((?:^|[,|])\s*([a-z0-9][a-z0-9+.-]*))");
  for (std::sregex_iterator it(field.begin(), field.end(), name), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

// The NUL-ended strings of a file that are library file names with a version ("libfoo.so.1").
std::set<std::string> sonameStrings(const fs::path& file) {
  static const std::regex soname(R"(lib[A-Za-z0-9_+-]+(\.[A-Za-z0-9_+-]+)*\.so\.[0-9]+)");
  std::set<std::string> found;
  const std::string bytes = readFile(file);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i < bytes.size() && bytes[i] != '\0') continue;
    if (i - start >= 8 && i - start < 64 && bytes.compare(start, 3, "lib") == 0) {
      const std::string candidate = bytes.substr(start, i - start);
      if (std::regex_match(candidate, soname)) found.insert(candidate);
    }
    start = i + 1;
  }
  return found;
}

// cpack builds the Debian package of the built tree. Every library the packaged programs name
// without linking it (the ones they dlopen on first use, which dpkg-shlibdeps cannot see) must
// come from a package the package depends on; its version is the app's.
TEST(DebianPackage, DependsOnEveryLibraryItsProgramsOpenAtRunTime) {
  const std::string dpkgDeb = onPath("dpkg-deb"), dpkgQuery = onPath("dpkg-query"), readelf = onPath("readelf");
  const std::string cpack = (fs::path(TOLLIVANCE_CMAKE_COMMAND).parent_path() / "cpack").string();
  if (dpkgDeb.empty() || dpkgQuery.empty() || readelf.empty() || access(cpack.c_str(), X_OK) != 0)
    GTEST_SKIP() << "needs cpack, dpkg-deb, dpkg-query and readelf";
  const fs::path out = fs::path(platform::Sandbox::root()) / "package";
  fs::create_directories(out);
  // The install rules' own component only: the programs and libraries are built already (as for
  // cmake --install), and cpack's default would first build the whole tree, tests and all.
  int status = -1;
  const std::string log =
      outputOf({cpack, "-G", "DEB", "--config", TOLLIVANCE_BINARY_DIR "/CPackConfig.cmake", "-B", out.string(), "-D",
                "CPACK_INSTALL_CMAKE_PROJECTS=" TOLLIVANCE_BINARY_DIR ";Tollivance;Unspecified;/"},
               &status);
  ASSERT_EQ(status, 0) << log;
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(out))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_FALSE(deb.empty()) << log;

  auto field = [&](const char* name) {
    std::string value = outputOf({dpkgDeb, "-f", deb.string(), name});
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
  };
  EXPECT_EQ(field("Version"), "1.0.1");
  const auto depends = dependedOn(field("Depends"));

  const fs::path tree = out / "tree";
  ASSERT_EQ((outputOf({dpkgDeb, "-x", deb.string(), tree.string()}, &status), status), 0);
  std::set<std::string> named, linked;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_regular_file() || entry.is_symlink() ||
        readFile(entry.path())
                .compare(0, 4,
                         "\x7f"
                         "ELF") != 0)
      continue;
    for (const auto& s : sonameStrings(entry.path())) named.insert(s);
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    const std::string dynamic = outputOf({readelf, "-d", entry.path().string()});
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), needed), end; it != end; ++it) linked.insert((*it)[1]);
  }
  std::set<std::string> opened;
  std::set_difference(named.begin(), named.end(), linked.begin(), linked.end(), std::inserter(opened, opened.end()));
  for (const char* expected : {"libSDL2-2.0.so.0", "libcurl.so.4"})
    EXPECT_TRUE(opened.count(expected)) << expected << " is opened at run time";
  for (const auto& library : opened) {
    SCOPED_TRACE(library);
    const std::string owner = outputOf({dpkgQuery, "-S", "*/" + library}, &status);
    ASSERT_EQ(status, 0) << "no installed package holds " << library << ": " << owner;
    const std::string package = owner.substr(0, owner.find_first_of(":,"));
    EXPECT_TRUE(depends.count(package)) << package << " (for " << library
                                        << ") is not in Depends: " << field("Depends");
  }
  // Not opened by the programs themselves but by SDL's libdecor: the Wayland window's title bar.
  EXPECT_TRUE(depends.count("libdecor-0-plugin-1-cairo")) << field("Depends");
  EXPECT_TRUE(fs::is_regular_file(tree / "usr/bin/tollivance-desktop"));
}

}  // namespace
