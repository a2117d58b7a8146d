#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Log.h"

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

}  // namespace
