// The program as a package installs it: cmake --install into a temporary prefix, then the
// installed app started the way the desktop entry starts it, with nothing pointing it at the
// build or source tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "service/Service.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tollivance_test::ChildProcess;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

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
  static inline std::string prefix_;
  static inline int installStatus_ = -1;
  static inline std::string installLog_;
};

TEST_F(InstalledProgram, ProgramsBundleDesktopEntryAndIconAreInTheirPlaces) {
  for (const char* program : {"bin/tollivance", "bin/tollivance-service"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / program)) << program;
    EXPECT_NE(fs::status(prefix() / program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
  }
  const fs::path bundle = prefix() / "share/tollivance";
  for (const char* file : {"Info.plist", "tollivance.db", "fonts/fonts.conf", "layouts/LoginViewController.json",
                           "btn1@2x.png", "service/seed.json", "service/config.json", "service/tollivance.sql"})
    EXPECT_TRUE(fs::is_regular_file(bundle / file)) << file;
  EXPECT_FALSE(fs::exists(bundle / "seed")) << "the SQL the seed database is built from stays in the source";

  const fs::path entryPath = prefix() / "share/applications/com.vantor.tollivance.desktop";
  ASSERT_TRUE(fs::is_regular_file(entryPath));
  auto entry = desktopEntry(entryPath);
  EXPECT_EQ(entry["Type"], "Application");
  EXPECT_EQ(entry["Name"], "Tollivance");
  EXPECT_EQ(entry["Exec"], "tollivance");
  EXPECT_EQ(entry["Terminal"], "false");
  EXPECT_FALSE(entry["Categories"].empty());
  EXPECT_EQ(entry["Categories"].back(), ';');
  EXPECT_TRUE(fs::is_regular_file(prefix() / "share/icons/hicolor/scalable/apps" / (entry["Icon"] + ".svg")))
      << entry["Icon"];
}

TEST_F(InstalledProgram, TheInstalledAppStartsFromItsEntryHeadlessAtTheLoginScreen) {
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

  // Started as the menu starts it: the entry's Exec found on the PATH, no setting pointing at the
  // build or source tree.
  const std::string exec = desktopEntry(prefix() / "share/applications/com.vantor.tollivance.desktop")["Exec"];
  const fs::path program = prefix() / "bin" / exec;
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
  EXPECT_TRUE(fs::is_regular_file(home / "Documents/tollivance.db"));
  service.stop();
}

}  // namespace
