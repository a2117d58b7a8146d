// Analytics from the real executables: the app, driven as a user drives it, reports to the
// collector of the real service, which the test reads as the collector's administrator.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

using tollivance_test::ChildProcess;

constexpr char kAdminSecret[] = "collector-admin-secret-for-this-test-only";

double realNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

class AnalyticsFromTheApp : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::Sandbox::root();
    server = std::make_unique<ChildProcess>(
        std::vector<std::string>{TOLLIVANCE_SERVICE, "--data", root + "/service-data"},
        std::map<std::string, std::string>{{"TOLLIVANCE_COLLECTOR_ADMIN_SECRET", kAdminSecret}});
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitForOutput("/\n", 30)) << server->output();
    base = server->output().substr(0, server->output().find('\n'));
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    home = root + "/user-home";
    std::filesystem::create_directories(home);
  }
  void TearDown() override {
    if (server) server->stopWith(SIGTERM);
  }

  std::map<std::string, std::string> environment() const {
    auto env = tollivance_test::appEnvironment(base, home);
    env["TOLLIVANCE_SOURCE_DIR"] = tollivance_test::sourceDir();
    // The app's own crash handlers meet a deliberate crash, not the sanitizers'.
    env["ASAN_OPTIONS"] = "handle_segv=0:handle_abort=0";
    return env;
  }

  // Starts the app headless and sends the commands; answers once every command has answered
  // (the app still running).
  std::unique_ptr<ChildProcess> runApp(const std::vector<std::string>& commands) {
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{TOLLIVANCE_APP, "--automation"}, environment(),
                                              false, true);
    EXPECT_TRUE(app->started());
    for (const auto& command : commands) app->send(command + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    auto answers = [&] {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = app->output().find("\n> ", at)) != std::string::npos; ++at) ++n;
      return n + (app->output().rfind("> ", 0) == 0);
    };
    while (answers() < commands.size() && std::chrono::steady_clock::now() < deadline)
      app->waitForOutput("\x01never", 0.2);
    EXPECT_GE(answers(), commands.size()) << app->output();
    EXPECT_EQ(app->output().find("> error"), std::string::npos) << app->output();
    return app;
  }

  // Logs a new user in and waits for the home screen.
  static std::vector<std::string> logIn() { return tollivance_test::newUserLogsIn("设置"); }

  // What the collector holds, read as its administrator.
  platform::Array collected() const {
    httplib::Client client(base.substr(0, base.size() - 1));
    const std::string credentials = platform::base64Encode(std::string("admin:") + kAdminSecret);
    auto reply = client.Get("/app_logs/collected", {{"Authorization", "Basic " + credentials}});
    EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    if (!reply) return {};
    auto doc = platform::JSONSerialization::JSONObjectWithData(platform::Data(reply->body.begin(), reply->body.end()));
    EXPECT_TRUE(doc && (*doc)["entries"].isArray()) << reply->body;
    if (!doc || !(*doc)["entries"].isArray()) return {};
    return *(*doc)["entries"].asArray();
  }

  std::string root, base, home;
  std::unique_ptr<ChildProcess> server;
};

// The session a user ends by quitting arrives at the next start, with its events, each once, and
// its page views.
TEST_F(AnalyticsFromTheApp, AQuitSessionArrivesOnceWithItsEvents) {
  auto commands = logIn();
  for (const char* c : {"tap 公司新闻", "wait-text 内容更新第1期：新的一周 (update 1) 20", "wait 1.5",
                        "tap 内容更新第1期：新的一周 (update 1)", "wait-text 文章 20", "wait 2", "tap ‹ 返回", "wait 2",
                        "tap ‹ 返回", "wait 2", "tap 工资自助查询", "wait-text 实发工资 20", "wait 2", "quit"})
    commands.push_back(c);
  auto first = runApp(commands);
  EXPECT_EQ(first->wait(30), 0) << first->output();
  const std::string firstOutput = first->output();

  // The next start uploads what the first session left.
  auto second = runApp({"wait-text 设置 30", "wait 5", "quit"});
  EXPECT_EQ(second->wait(30), 0) << second->output();

  std::map<std::string, int> events;
  std::map<std::string, int> sessions;
  std::vector<std::pair<std::string, double>> pages;  // name, seconds, in the order shown
  for (const auto& entry : collected()) {
    for (const auto& e : *entry["events"].asArray()) ++events[e["name"].stringValue()];
    for (const auto& s : *entry["sessions"].asArray()) {
      ++sessions[s["id"].stringValue()];
      for (const auto& p : *s["pages"].asArray())
        pages.emplace_back(p["page_name"].stringValue(), p["duration"].doubleValue() / 1000);
    }
  }
  std::vector<std::string> names;
  std::string shown;
  for (const auto& [name, seconds] : pages) {
    names.push_back(name);
    shown += name + " " + std::to_string(seconds) + " s\n";
    EXPECT_GE(seconds, 1) << name;
    EXPECT_LE(seconds, 30) << name;
  }
  // Each screen once per visit, in the order left: login, home, the news list, an article, back to
  // the list and home, then the pay slips, which the quit ends.
  EXPECT_EQ(names, (std::vector<std::string>{"LoginViewController", "HVFlipChannelsViewController",
                                             "HVFlipArticleListViewController", "HVDetailArticleViewController",
                                             "HVFlipArticleListViewController", "HVFlipChannelsViewController",
                                             "HVSlipListViewController"}))
      << shown;
  EXPECT_EQ(events["articles"], 1) << firstOutput;
  EXPECT_EQ(events["epay_slip"], 1);
  ASSERT_GE(sessions.size(), 1u) << "the quit session arrived";
  for (const auto& [id, count] : sessions) EXPECT_EQ(count, 1) << "session " << id << " arrived once";
}

// Where the process loaded its executable: the start of the first mapping of that file.
std::string loadAddress(pid_t pid) {
  std::istringstream maps(tollivance_test::readProcFile("/proc/" + std::to_string(pid) + "/maps"));
  std::error_code gone;
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", gone).string();
  if (gone) return "";
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < exe.size() || line.compare(line.size() - exe.size(), exe.size(), exe) != 0) continue;
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", std::stoull(line.substr(0, line.find('-')), nullptr, 16));
    return text;
  }
  return "";
}

// A crash of the app is reported by its next start, as the version that crashed, at the crash's
// time, in the session that crashed and with the load address of the process that crashed.
TEST_F(AnalyticsFromTheApp, ACrashArrivesWithTheNextStartAtItsTimeInItsSession) {
  auto commands = logIn();
  commands.push_back("wait 3");
  auto first = runApp(commands);
  const std::string crashedBase = loadAddress(first->pid());
  ASSERT_EQ(crashedBase.size(), 18u);
  const double before = realNow();
  EXPECT_EQ(first->stopWith(SIGSEGV), -SIGSEGV) << first->output();
  const double after = realNow();

  auto second = runApp({"wait-text 设置 30", "wait 5"});
  const std::string nextBase = loadAddress(second->pid());
  second->send("quit\n");
  EXPECT_EQ(second->wait(30), 0) << second->output();

  std::string crashedVersion;
  struct Uploaded {
    double ms;
    std::string version, session, context;
  };
  std::vector<Uploaded> errors;
  std::map<std::string, double> sessionEnds;  // id, end time in ms
  for (const auto& entry : collected()) {
    if (crashedVersion.empty()) crashedVersion = entry["app_version"].stringValue();  // the first run's launch
    for (const auto& e : *entry["errors"].asArray())
      errors.push_back({e["ts"].doubleValue(), entry["app_version"].stringValue(), e["session"].stringValue(),
                        e["context"].stringValue()});
    for (const auto& s : *entry["sessions"].asArray()) sessionEnds[s["id"].stringValue()] = s["end_time"].doubleValue();
  }
  ASSERT_EQ(errors.size(), 1u);
  const auto& error = errors[0];
  EXPECT_FALSE(crashedVersion.empty());
  EXPECT_EQ(error.version, crashedVersion);
  EXPECT_GE(error.ms, std::floor(before) * 1000);
  EXPECT_LE(error.ms, (after + 1) * 1000) << "the crash's time, not the next start's";
  // The session the crash ended arrived too, ending at the crash: the error is filed under it.
  ASSERT_EQ(sessionEnds.count(error.session), 1u) << "the error's session " << error.session << " is not one ended";
  EXPECT_GE(sessionEnds[error.session], std::floor(before) * 1000);
  EXPECT_LE(sessionEnds[error.session], (after + 1) * 1000) << "the crashed session, not a later one";
  EXPECT_NE(error.context.find("\nBase Address: " + crashedBase + "\n"), std::string::npos) << error.context;
  if (nextBase != crashedBase) {
    EXPECT_EQ(error.context.find(nextBase), std::string::npos) << "the next start's address in: " << error.context;
  }
}

}  // namespace
