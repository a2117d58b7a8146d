// One service per data folder and one app per state folder: the real executables, a second one
// started beside the first on the same folder, and a start after the first was killed.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using tollivance_test::ChildProcess;

using tollivance_test::readFile;

// The seed's setting of that name.
std::string seedSetting(const std::string& name) {
  const std::string seed = readFile(tollivance_test::sourceDir() + "/service/fixtures/seed.json");
  const std::string key = "\"" + name + "\": \"";
  const auto at = seed.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  return seed.substr(from, seed.find('"', from) - from);
}

class OnePerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = platform::Sandbox::root();
    data = root / "service-data";
    home = root / "app-home";
    env = {{"HOME", root.string()}, {"-DISPLAY", ""}, {"-WAYLAND_DISPLAY", ""}, {"-DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  // A service on the data folder; its port once it listens (0 when it does not).
  std::unique_ptr<ChildProcess> startService(int* port) {
    auto service = std::make_unique<ChildProcess>(
        std::vector<std::string>{TOLLIVANCE_SERVICE, "--port", "0", "--data", data.string()}, env, true);
    *port = 0;
    if (service->waitForOutput("/\n", 30)) {
      const std::string& out = service->output();
      *port = std::atoi(out.c_str() + out.find("http://127.0.0.1:") + 17);
    }
    return service;
  }

  // Whether the service on the port signs a user in.
  static bool signsIn(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_basic_auth(seedSetting("oauthClientId"), seedSetting("oauthClientSecret"));
    const std::string form =
        "grant_type=password&username=u1&password=tollivance-u1&audience=http://127.0.0.1:" + std::to_string(port) +
        "&token_type=Bearer";
    auto answer = client.Post("/oauth/auth", form, "application/x-www-form-urlencoded");
    return answer && answer->status == 200 && answer->body.find("access_token") != std::string::npos;
  }

  std::unique_ptr<ChildProcess> startApp() {
    auto appEnv = tollivance_test::appEnvironment("http://127.0.0.1:1/", home.string());
    appEnv.insert(env.begin(), env.end());
    auto app =
        std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_APP, "--automation"}, appEnv, true, true);
    return app;
  }

  fs::path data, home;
  std::map<std::string, std::string> env;
};

}  // namespace

// A second service on a data folder in use ends with status 1, naming the folder and the port of
// the one that runs there, before it writes anything; the first goes on. A service killed without
// a chance to clean up leaves nothing that keeps the next one out.
TEST_F(OnePerFolder, ASecondServiceOnTheSameDataFolderIsRefusedAndAKilledOneBlocksNothing) {
  int port = 0;
  auto first = startService(&port);
  ASSERT_GT(port, 0) << first->output();
  ASSERT_TRUE(signsIn(port));
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename() != "service.lock") before[entry.path().filename()] = readFile(entry.path());

  ChildProcess second({TOLLIVANCE_SERVICE, "--port", "0", "--data", data.string()}, env, true);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30), 1) << second.output();
  EXPECT_NE(second.output().find("tollivance-service: another tollivance-service is running on the data folder " +
                                 data.string() + " (port " + std::to_string(port) + ")"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("http://"), std::string::npos) << "it does not listen";
  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(data))
    if (before.count(entry.path().filename())) after[entry.path().filename()] = readFile(entry.path());
  EXPECT_TRUE(after == before) << "nothing of the first one's is touched";
  EXPECT_TRUE(signsIn(port)) << "the first goes on";

  // Killed: the next one starts on the folder, with what the first kept.
  EXPECT_EQ(first->stopWith(SIGKILL), -SIGKILL);
  int next = 0;
  auto third = startService(&next);
  ASSERT_GT(next, 0) << third->output();
  EXPECT_TRUE(signsIn(next));
  EXPECT_EQ(third->stopWith(SIGTERM), 0) << third->output();
}

// A second app on a state folder in use says one is running there and ends with status 1; the
// first goes on. An app killed leaves nothing that keeps the next one out.
TEST_F(OnePerFolder, ASecondAppOnTheSameStateFolderIsRefusedAndAKilledOneBlocksNothing) {
  auto first = startApp();
  ASSERT_TRUE(first->waitForOutput("tollivance: showing LoginViewController headless", 60)) << first->output();

  auto appEnv = tollivance_test::appEnvironment("http://127.0.0.1:1/", home.string());
  appEnv.insert(env.begin(), env.end());
  ChildProcess second({TOLLIVANCE_APP, "--headless"}, appEnv, true);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(30), 1) << second.output();
  EXPECT_NE(second.output().find("tollivance: another tollivance is running with its state in " + home.string()),
            std::string::npos)
      << second.output();
  EXPECT_EQ(second.output().find("showing"), std::string::npos) << "it shows nothing";

  first->send("wait-text 厂牌号 30\n");
  EXPECT_TRUE(first->waitForOutput("> ok", 30)) << "the first goes on: " << first->output();
  EXPECT_EQ(first->stopWith(SIGKILL), -SIGKILL);

  auto third = startApp();
  EXPECT_TRUE(third->waitForOutput("tollivance: showing LoginViewController headless", 60)) << third->output();
  third->send("quit\n");
  EXPECT_EQ(third->wait(30), 0) << third->output();
}
