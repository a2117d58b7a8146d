// Test entry point: every test runs in a fresh sandbox folder with fresh process state
// (user defaults, singletons) and a manual clock installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/TestSupport.h"

namespace {

class FreshStateListener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tollivance-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    root_ = made ? made : "";
    platform::Sandbox::setRoot(root_);
    // Whatever looks for the user's folders finds them in the sandbox, never the real ones.
    if (!root_.empty()) {
      for (const auto& [name, sub] : {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/.local/share"},
                                      std::pair{"XDG_CONFIG_HOME", "/.config"}, std::pair{"XDG_CACHE_HOME", "/.cache"},
                                      std::pair{"XDG_STATE_HOME", "/.local/state"}})
        ::setenv(name, (root_ + sub).c_str(), 1);
      // Screenshots a test writes to the test temporary folder go with the sandbox too.
      ::setenv("TEST_TMPDIR", (root_ + "/").c_str(), 1);
    }
    // The app's addresses, which fixtures set once a service of theirs runs, are there before it
    // starts (empty: read as unset): setting one then replaces its entry, where adding a name
    // would free glibc's environment array under a service thread reading it (getenv crashed so).
    tollivance_test::presetEnvironment({"TOLLIVANCE_URL_CONFIG", "TOLLIVANCE_URL_DEV", "TOLLIVANCE_URL_DEV_AUTH",
                                        "TOLLIVANCE_URL_DEV_REVOKE_TOKEN", "TOLLIVANCE_URL_DOWNLOAD_DB"});
    platform::resetProcessState();
    tollivance_test::g_clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(tollivance_test::g_clock);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    platform::resetProcessState();
    platform::Clock::setCurrent(nullptr);
    tollivance_test::g_clock.reset();
    if (!root_.empty() && !std::getenv("TOLLIVANCE_KEEP_SANDBOX")) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      made_.push_back(root_);
    }
  }

  // Work a test left running (a cache writing its folder) can make a removed sandbox again:
  // removed once more as the process ends.
  void removeAgain() const {
    for (const auto& root : made_) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }

 private:
  std::string root_;
  std::vector<std::string> made_;
};

}  // namespace

namespace tollivance_test {
std::shared_ptr<platform::ManualClock> g_clock;
std::string sourceDir() {
  if (const char* s = std::getenv("TOLLIVANCE_SOURCE_DIR")) return s;
  return TOLLIVANCE_SOURCE_DIR_DEFAULT;
}
}  // namespace tollivance_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Analytics uploads of tests that do not name a collector reach no service (a closed port).
  ::setenv("TOLLIVANCE_URL_ANALYTICS", "http://127.0.0.1:1/", 0);
  ::setenv("TOLLIVANCE_URL_ANALYTICS_FALLBACK", "http://127.0.0.1:1/", 0);
  auto* fresh = new FreshStateListener;
  ::testing::UnitTest::GetInstance()->listeners().Append(fresh);
  const int result = RUN_ALL_TESTS();
  fresh->removeAgain();
#if defined(__SANITIZE_ADDRESS__)
  return result;  // the leak check runs from the static teardown
#else
  // As the app ends: transfers and queue workers a test left running may still be on their
  // threads, and must not meet the static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
#endif
}
