// Every library's logger is a caller of the one system log: whichever way a line takes, its
// secrets come out masked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Datastore/Support/StoreLog.h"
#include "analytics/TAUtils.h"
#include "analytics/TallySettings.h"
#include "app/startup/AppLog.h"
#include "network/http/NetLog.h"
#include "platform/foundation/Log.h"
#include "platform/uikit/UILog.h"

namespace {

// The line hides three secrets in different shapes: two as values after refresh_token= and
// password=, and one bare device key that only the registered-secret list can catch, since no key
// name marks it.
constexpr const char* kLine = "sent refresh_token=SECRET1A&password=SECRET2B for DEVICE-SECRET-3C";

TEST(LogCallers, EveryCallerMasksSecrets) {
  // Registered by the analytics client (its application key), masked on every path.
  tally::TALogAddSecret("DEVICE-SECRET-3C");
  // Both analytics switches are turned on before any case runs, because the TALog and outLog cases
  // expect a line to come out.
  TallyApp::setLogEnabled(true);
  TAUtils::setOpenLog(true);
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* kept;
    // Set only for outLog, whose line goes to standard output; for that case the system-log sink
    // must stay empty, and for every other case standard output must.
    bool toStandardOutput = false;
  };
  const std::vector<Case> cases = {
      {"UIKitLog", [] { platform::UIKitLog(kLine); }, "sent refresh_token="},
      {"NetLog", [] { NetLog(kLine); }, "sent refresh_token="},
      {"NetLogValue",
       [] {
         // The password value sits under its own key and also inside the note text, so masking has
         // to reach both the dictionary's values and the text they carry.
         NetLogValue(platform::Dictionary{{"password", "SECRET2B"}, {"note", kLine}});
       },
       "note"},
      {"storeLog", [] { datastore::storeLog(kLine); }, "sent refresh_token="},
      {"AppLog", [] { AppLog(kLine); }, "sent refresh_token="},
      {"TALog", [] { tally::TALog(kLine); }, "Tally: sent refresh_token="},
      {"outLog", [] { TAUtils::outLog(std::string(kLine)); }, "] - sent refresh_token=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // A fresh sink and a fresh stdout capture for each case, with the sink reset to null
    // afterwards, so a line from one case never lands in the next case's vector.
    platform::setSystemLogSink([&](const std::string& line) { lines.push_back(line); });
    testing::internal::CaptureStdout();
    c.write();
    const std::string out = testing::internal::GetCapturedStdout();
    platform::setSystemLogSink(nullptr);
    std::string written;
    if (c.toStandardOutput) {
      EXPECT_TRUE(lines.empty());
      written = out;
    } else {
      EXPECT_EQ(out, "");
      ASSERT_EQ(lines.size(), 1u);
      written = lines[0];
    }
    for (const char* secret : {"SECRET1A", "SECRET2B", "DEVICE-SECRET-3C"})
      EXPECT_EQ(written.find(secret), std::string::npos) << written;
    // Secrets must be replaced by the mask value, not just removed, and the kept text shows the
    // line's prefix survives; for TALog that prefix includes "Tally: ".
    EXPECT_NE(written.find(platform::kLogMaskedValue), std::string::npos) << written;
    EXPECT_NE(written.find(c.kept), std::string::npos) << written;
  }
}

}  // namespace
