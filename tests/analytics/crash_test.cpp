// Crash capture: a child process that segfaults or throws leaves a report that the next start of
// the same version turns into an error record, and another version drops.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "analytics/TAEvents.h"
#include "analytics/Tally.h"
#include "analytics/TallyCrash.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/UserDefaults.h"
#include "service/Service.h"

namespace {

// Runs the crash in a child with the handlers installed; answers the signal it died of.
int crashInChild(void (*crash)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    TallyCrash::setCrashReportEnabled(true);
    crash();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

void segfault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// Escapes a background thread's function.
void throwUncaught() {
  std::thread([] { throw std::runtime_error("payroll import failed"); }).join();
}

std::vector<std::string> errorContexts() {
  auto& store = TallyInternal::sharedInstance();
  std::vector<std::string> out;
  for (const auto& r : store.records(TAList::Errors)) out.push_back(std::static_pointer_cast<TAError>(r)->context);
  return out;
}

TEST(CrashCapture, ImageFacts) {
  const auto info = TallyCrash::imageInfo();
  ASSERT_FALSE(info.empty()) << "the test executable carries a GNU build-id";
  EXPECT_EQ(info.get("image_name").stringValue(), "analytics_crash_test");
  EXPECT_EQ(info.get("image_base_address").stringValue().size(), 18u);
  EXPECT_EQ(info.get("binary_uuid").stringValue()[8], '-');
  EXPECT_EQ(TallyCrash::architectureName(62), "x86_64");
  EXPECT_EQ(TallyCrash::architectureName(183), "arm64");
}

TEST(CrashCapture, ASegfaultIsRecordedAtTheNextStartOfTheSameVersion) {
  TallyApp::setAppVersion("1.0.1");
  EXPECT_EQ(crashInChild(segfault), SIGSEGV) << "the crash still ends the process by its signal";
  TallyCrash::sharedInstance().recordPendingCrash();
  const auto contexts = errorContexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_NE(contexts[0].find("Application received signal SIGSEGV"), std::string::npos) << contexts[0];
  EXPECT_NE(contexts[0].find("dSYM UUID: "), std::string::npos);
  EXPECT_NE(contexts[0].find("CPU Type: x86_64"), std::string::npos);
  EXPECT_EQ(platform::UserDefaults::standardUserDefaults().stringForKey("TAAppVersion").value_or(""), "1.0.1");
  TallyCrash::sharedInstance().recordPendingCrash();
  EXPECT_EQ(errorContexts().size(), 1u) << "a report is read once";
}

TEST(CrashCapture, AnUncaughtExceptionIsRecordedAndAnotherVersionDropsIt) {
  TallyApp::setAppVersion("1.0.1");
  EXPECT_EQ(crashInChild(throwUncaught), SIGABRT);
  TallyApp::setAppVersion("1.0.2");
  TallyCrash::sharedInstance().recordPendingCrash();
  EXPECT_TRUE(errorContexts().empty()) << "a report of another version is dropped";

  TallyApp::setAppVersion("1.0.2");
  EXPECT_EQ(crashInChild(throwUncaught), SIGABRT);
  TallyCrash::sharedInstance().recordPendingCrash();
  const auto contexts = errorContexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_NE(contexts[0].find("Uncaught exception: payroll import failed"), std::string::npos) << contexts[0];
  EXPECT_EQ(contexts[0].find("SIGABRT"), std::string::npos) << "the abort after it is not a second report";
}

TEST(CrashCapture, SwitchedOffInstallsNothing) {
  TallyCrash::setCrashReportEnabled(false);
  EXPECT_FALSE(TallyApp::sharedInstance().appCrashedHandlerInstalled());
  const pid_t pid = fork();
  if (pid == 0) segfault();
  int status = 0;
  waitpid(pid, &status, 0);
  TallyCrash::sharedInstance().recordPendingCrash();
  EXPECT_TRUE(errorContexts().empty());
}

// The whole way: the collector receives the error record with the next session of the same
// version, and never one of another version.
TEST(CrashCapture, TheNextStartOfTheSameVersionUploadsTheRecord) {
  service::Service collector;
  collector.start();
  TallyApp::sharedInstance().setLogServerURLs(collector.baseURL(), "");
  auto uploadedErrors = [&collector] {
    std::vector<std::string> out;
    for (const auto& c : collector.analytics().collected())
      for (const auto& m : c.entry.instant_msgs())
        for (const auto& e : m.errors()) out.push_back(e.context());
    return out;
  };
  auto nextSession = [] {
    Tally::stopSession();
    Tally::startSession();
    Tally::waitUntilIdle();
  };
  TallyApp::setAppVersion("1.0.1");
  ASSERT_EQ(crashInChild(segfault), SIGSEGV);
  Tally::startWithAppkey("0123456789abcdef01234567", 1, std::nullopt);
  Tally::startSession();
  Tally::waitUntilIdle();
  auto errors = uploadedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Application received signal SIGSEGV"), std::string::npos) << errors[0];

  ASSERT_EQ(crashInChild(throwUncaught), SIGABRT);  // under 1.0.1
  TallyApp::setAppVersion("1.0.2");
  nextSession();
  EXPECT_EQ(uploadedErrors().size(), 1u) << "the report of 1.0.1 is dropped by 1.0.2";

  ASSERT_EQ(crashInChild(throwUncaught), SIGABRT);  // under 1.0.2
  nextSession();
  errors = uploadedErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("Uncaught exception: payroll import failed"), std::string::npos) << errors[1];
  collector.stop();
}

}  // namespace
