// The service's and the app's files are their owner's alone: the real executables, on fresh
// folders and on folders an older version left readable by everyone, with every mode read back
// while they run and after they end.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ForeignFolders.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tollivance_test::ChildProcess;

// Every item of the tree (itself included) that is not owner-only: folders must be 0700, files
// 0600; symbolic links are not followed.
std::vector<std::string> notOwnerOnly(const fs::path& root) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    const unsigned want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      found.push_back(std::string(mode) + " " + path.string());
    }
  };
  check(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
  return found;
}

// What an older version left: folders 0755, files 0644.
void makeReadableByAll(const fs::path& root) {
  fs::permissions(root, fs::perms(0755));
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
  }
}

int port(const std::string& base) { return std::atoi(base.c_str() + base.rfind(':') + 1); }

class OwnerOnlyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = platform::Sandbox::root();
    data = root / "service-data";
    home = root / "user-home";
    fs::create_directories(home);
    fs::create_directories(root / "xdg-data");
    // The keychain file rather than a keyring the machine may have; nothing outside the sandbox.
    env = {{"HOME", root.string()},
           {"XDG_DATA_HOME", (root / "xdg-data").string()},
           {"XDG_PICTURES_DIR", (root / "pictures").string()},
           {"-DISPLAY", ""},
           {"-DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  // The service on the port (0: any), its address once it listens.
  std::string startService(int onPort) {
    service = std::make_unique<ChildProcess>(
        std::vector<std::string>{TOLLIVANCE_SERVICE, "--port", std::to_string(onPort), "--data", data.string()}, env,
        true);
    if (!service->started() || !service->waitForOutput("/\n", 30)) return "";
    return service->output().substr(0, service->output().find('\n'));
  }

  void startApp(const std::string& base, const fs::path& state) {
    auto appEnv = tollivance_test::appEnvironment(base, state.string());
    appEnv.insert(env.begin(), env.end());
    app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_APP, "--automation"}, appEnv, false, true);
    sent = 0;
  }
  // Drives the app through the commands, each answered "ok"; it runs on afterwards.
  ::testing::AssertionResult drive(const std::vector<std::string>& commands) {
    if (!app->started()) return ::testing::AssertionFailure() << "the app did not start";
    for (const auto& command : commands) app->send(command + "\n");
    sent += commands.size();
    auto answers = [&] {
      std::size_t count = 0;
      for (std::size_t at = app->output().find("\n> "); at != std::string::npos;
           at = app->output().find("\n> ", at + 1))
        ++count;
      return count;
    };
    tollivance_test::waitWhile([&] { return app->waitForOutput("\x01never", 0.1), answers() < sent; }, 180);
    if (answers() < sent || app->output().find("> error") != std::string::npos)
      return ::testing::AssertionFailure() << app->output();
    return ::testing::AssertionSuccess();
  }

  void expectOwnerOnly(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(notOwnerOnly(data), std::vector<std::string>{});
    EXPECT_EQ(notOwnerOnly(home), std::vector<std::string>{});
  }

  fs::path data, home;
  std::map<std::string, std::string> env;
  std::unique_ptr<ChildProcess> service, app;
  std::size_t sent = 0;
};

// The pay slip shown needs the session the app keeps and the tokens the service keeps.
const std::vector<std::string> kPaySlip = {"tap 工资自助查询", "wait-text 实发工资 30", "wait 1"};

}  // namespace

TEST_F(OwnerOnlyFiles, TheServiceAndTheAppKeepTheirFilesToThemselvesAndMendAnOlderVersionsFolders) {
  // Without a service the app keeps the bundle's content database: a copy of a file readable by all.
  const fs::path offline = fs::path(platform::Sandbox::root()) / "offline-home";
  startApp("http://127.0.0.1:1/", offline);
  ASSERT_TRUE(drive({"wait 0.5"}));
  EXPECT_TRUE(fs::is_regular_file(offline / "Documents/tollivance.db"));
  EXPECT_EQ(notOwnerOnly(offline), std::vector<std::string>{});
  app->send("quit\n");
  EXPECT_EQ(app->wait(30), 0) << app->output();

  // A fresh install: a login writes tokens (the service's journal), the app's keychain, defaults,
  // content and object stores and image caches.
  const std::string base = startService(0);
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << (service ? service->output() : "");
  startApp(base, home);
  std::vector<std::string> login = tollivance_test::newUserLogsIn("工资自助查询");
  login.insert(login.end(), kPaySlip.begin(), kPaySlip.end());
  ASSERT_TRUE(drive(login));
  // What the modes are checked on is there: the service's database with its journal and shared
  // memory, and the app's stores and secrets.
  for (const char* name : {"service.sqlite", "service.sqlite-wal", "service.sqlite-shm"})
    EXPECT_TRUE(fs::is_regular_file(data / name)) << name;
  for (const char* name : {"Library/Preferences/com.vantor.tollivance.plist", "Library/Keychain/keychain.data",
                           "Library/Application Support/Tollivance/Tollivance.sqlite-wal"})
    EXPECT_TRUE(fs::is_regular_file(home / name)) << name;
  expectOwnerOnly("fresh, while running");
  app->send("quit\n");
  EXPECT_EQ(app->wait(30), 0) << app->output();
  // Ended without a checkpoint: the journal keeps what the login wrote.
  EXPECT_EQ(service->stopWith(SIGKILL), -SIGKILL);
  ASSERT_TRUE(fs::is_regular_file(data / "service.sqlite-wal"));
  expectOwnerOnly("fresh, after the end");

  // Folders an older version made, with a sub-folder of the service's too.
  fs::create_directories(data / "images");
  { std::ofstream(data / "images" / "kept.png") << "picture"; }
  makeReadableByAll(data);
  makeReadableByAll(home);
  ASSERT_EQ(fs::status(data / "service.sqlite-wal").permissions(), fs::perms(0644));
  ASSERT_EQ(fs::status(home / "Library").permissions(), fs::perms(0755));

  // Started again on them (the same address the app keeps), the session and its pay slip come back.
  ASSERT_EQ(startService(port(base)), base) << service->output();
  startApp(base, home);
  ASSERT_TRUE(drive({"wait-text 工资自助查询 30", "wait 1", kPaySlip[0], kPaySlip[1], kPaySlip[2]}));
  expectOwnerOnly("an older version's, while running");
  EXPECT_TRUE(fs::is_regular_file(data / "images" / "kept.png")) << "nothing is removed";
  app->send("quit\n");
  EXPECT_EQ(app->wait(30), 0) << app->output();
  EXPECT_EQ(service->stopWith(SIGTERM), 0) << service->output();
  expectOwnerOnly("an older version's, after the end");
}

// A shared folder (sticky, writable by all) and another user's (where the test may give one away:
// as root, a folder of nobody's) are not the user's own: both refuse to keep anything there, and
// say why.
TEST_F(OwnerOnlyFiles, TheServiceAndTheAppRefuseASharedFolderAndAnotherUsers) {
  for (const auto& folder : tollivance_test::foreignFolders(platform::Sandbox::root())) {
    SCOPED_TRACE(folder.what);
    struct Case {
      const char* who;
      std::vector<std::string> args;
      std::map<std::string, std::string> env;
    } cases[] = {
        {"service", {TOLLIVANCE_SERVICE, "--port", "0", "--data", folder.path.string()}, env},
        {"app",
         {TOLLIVANCE_APP, "--headless"},
         tollivance_test::appEnvironment("http://127.0.0.1:1/", folder.path.string())},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.who);
      c.env.insert(env.begin(), env.end());
      ChildProcess child(c.args, c.env, true);
      ASSERT_TRUE(child.started());
      EXPECT_EQ(child.wait(30), 1) << child.output();
      EXPECT_NE(child.output().find(folder.path.string() + " is not a folder of this user's own"), std::string::npos)
          << child.output();
      EXPECT_TRUE(fs::is_empty(folder.path)) << "nothing is written there";
      EXPECT_EQ(fs::status(folder.path).permissions(), folder.mode) << "nor is the folder changed";
      struct stat st {};
      ASSERT_EQ(::stat(folder.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, folder.owner) << "nor is it taken over";
    }
  }
}
