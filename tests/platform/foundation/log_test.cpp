#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/Value.h"

namespace {

// Every library's diagnostics go through one sink: standard error, or what a test installs.
TEST(SystemLog, LinesGoToTheInstalledSinkAndBackToStandardErrorWithout) {
  std::vector<std::string> lines;
  platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
  testing::internal::CaptureStderr();
  platform::systemLog("Keychain: one");
  platform::systemLog("二");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"Keychain: one", "二"}));

  platform::setSystemLogSink(nullptr);
  testing::internal::CaptureStderr();
  platform::systemLog("three");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "three\n");
  EXPECT_EQ(lines.size(), 2u);
}

// Secrets of every kind in one line: pairs after secret keys and a registered value.
constexpr const char* kLine = "sent refresh_token=SECRET1A&client_secret=SECRET2B for DEVICE-SECRET-3C";
const std::vector<std::string> kSecrets = {"SECRET1A", "SECRET2B", "DEVICE-SECRET-3C"};

void expectMasked(const std::string& out, const std::string& kept) {
  for (const auto& secret : kSecrets) EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_NE(out.find(platform::kLogMaskedValue), std::string::npos) << out;
  EXPECT_NE(out.find(kept), std::string::npos) << out;
}

TEST(SystemLog, EveryWayOutMasksSecrets) {
  platform::addLogSecret("DEVICE-SECRET-3C");
  const platform::Value body = platform::Dictionary{{"user password", "SECRET1A"}, {"note", kLine}};
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"systemLog", [] { platform::systemLog(kLine); }, "sent refresh_token="},
      {"debugLog", [] { platform::debugLog(kLine); }, "sent refresh_token="},
      {"debugLogValue", [&] { platform::debugLogValue(body); }, "note"},
      {"maskedDescription", [&] { platform::systemLog(platform::maskedDescription(body)); }, "note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
    c.write();
    platform::setSystemLogSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    expectMasked(lines[0], c.kept);
  }
  testing::internal::CaptureStdout();
  platform::standardOutputLog(std::string(kLine) + "\n");
  const std::string out = testing::internal::GetCapturedStdout();
  expectMasked(out, "sent refresh_token=");
  EXPECT_EQ(out.back(), '\n');
}

// The one switch silences every trace line; what systemLog writes still goes out.
TEST(SystemLog, TheSwitchSilencesTracesOnly) {
  std::vector<std::string> lines;
  platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
  platform::setDebugLogEnabled(false);
  EXPECT_FALSE(platform::debugLogEnabled());
  testing::internal::CaptureStdout();
  platform::debugLog("trace");
  platform::debugLogValue(platform::Dictionary{{"a", "b"}});
  platform::standardOutputLog("trace\n");
  platform::systemLog("failure");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"failure"}));
  platform::setDebugLogEnabled(true);
  platform::debugLog("trace");
  EXPECT_EQ(lines.size(), 2u);
}

// Short values would mask common words; they are not registered.
TEST(SystemLog, ShortValuesAreNotRegistered) {
  platform::addLogSecret("id");
  platform::addLogSecret("");
  EXPECT_EQ(platform::maskSecretsInText("valid id"), "valid id");
}

}  // namespace
