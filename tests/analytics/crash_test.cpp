// Crash capture: a child process that segfaults or throws leaves a report that the next start of
// the same version turns into an error record, and another version drops.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "analytics/TAEvents.h"
#include "analytics/TAProtocolData.h"
#include "analytics/Tally.h"
#include "analytics/TallyCrash.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "service/AnalyticsCollector.h"
#include "service/Service.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestSupport.h"

namespace {

enum class Crash { Segfault, Uncaught };

constexpr char kKey[] = "0123456789abcdef01234567";
// A child that crashes on purpose meets our handlers, not the sanitizers'.
constexpr char kChildSanitizerOptions[] =
    "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0";

// Runs this executable again as the given child test, in this test's sandbox (its own temporary
// sandbox inside it, as a crashed child removes nothing); answers the signal it died of.
int runChild(const std::string& test, std::map<std::string, std::string> env) {
  const std::string tmp = platform::Sandbox::root() + "/child-tmp";
  std::filesystem::create_directories(tmp);
  env["TOLLIVANCE_CRASH_CHILD_ROOT"] = platform::Sandbox::root();
  env["TMPDIR"] = tmp;
  env["ASAN_OPTIONS"] = kChildSanitizerOptions;
  tollivance_test::ChildProcess child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=CrashCapture." + test}, env);
  if (!child.started()) return 0;
  const int status = child.wait(60);
  return status < 0 ? -status : 0;
}

// Runs the crash in a child process with the app version set here and the handlers installed (or
// not). Never a fork: a fork of a threaded test can hang on a lock another thread held.
int crashInChild(Crash crash, bool handlers = true) {
  return runChild("ChildCrash", {{"TOLLIVANCE_CRASH_CHILD", crash == Crash::Segfault ? "segfault" : "uncaught"},
                                 {"TOLLIVANCE_CRASH_CHILD_VERSION", TallyApp::sharedInstance().appVersion()},
                                 {"TOLLIVANCE_CRASH_CHILD_HANDLERS", handlers ? "1" : "0"}});
}

// A real fault at a null address, which the sanitizers' own checks must not stop first. The
// pointer is volatile as well as what it points to: a store through a pointer the compiler knows
// is null is undefined, and at -O1 GCC dropped the whole path (the child then went on to throw).
__attribute__((no_sanitize("undefined"))) void segfault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Escapes a background thread's function.
void throwUncaught() {
  std::thread([] { throw std::runtime_error("payroll import failed"); }).join();
}

double realNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The app's own start, in a process that starts afresh: the key, then the version "1.0.1"
// (not the bundle's), then the first session.
void startAsTheAppDoes() {
  platform::resetProcessState();
  Tally::startWithAppkey(kKey, 0, std::nullopt);
  Tally::setAppVersion("1.0.1");
  Tally::startSession();
  Tally::waitUntilIdle();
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
  EXPECT_EQ(crashInChild(Crash::Segfault), SIGSEGV) << "the crash still ends the process by its signal";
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
  EXPECT_EQ(crashInChild(Crash::Uncaught), SIGABRT);
  TallyApp::setAppVersion("1.0.2");
  TallyCrash::sharedInstance().recordPendingCrash();
  EXPECT_TRUE(errorContexts().empty()) << "a report of another version is dropped";

  TallyApp::setAppVersion("1.0.2");
  EXPECT_EQ(crashInChild(Crash::Uncaught), SIGABRT);
  TallyCrash::sharedInstance().recordPendingCrash();
  const auto contexts = errorContexts();
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_NE(contexts[0].find("Uncaught exception: payroll import failed"), std::string::npos) << contexts[0];
  EXPECT_EQ(contexts[0].find("SIGABRT"), std::string::npos) << "the abort after it is not a second report";
}

TEST(CrashCapture, SwitchedOffInstallsNothing) {
  TallyCrash::setCrashReportEnabled(false);
  EXPECT_FALSE(TallyApp::sharedInstance().appCrashedHandlerInstalled());
  EXPECT_EQ(crashInChild(Crash::Segfault, false), SIGSEGV);
  TallyCrash::sharedInstance().recordPendingCrash();
  EXPECT_TRUE(errorContexts().empty());
}

TEST(CrashCapture, TheReportIsJudgedOnceTheAppHasSetItsVersion) {
  TallyApp::setAppVersion("1.0.1");
  ASSERT_EQ(crashInChild(Crash::Segfault), SIGSEGV);
  startAsTheAppDoes();
  EXPECT_EQ(errorContexts().size(), 1u) << "the start took the report before the app set \"1.0.1\"";
}

// Runs only as the child of crashInChild.
TEST(CrashCapture, ChildCrash) {
  const char* root = std::getenv("TOLLIVANCE_CRASH_CHILD_ROOT");
  const char* crash = std::getenv("TOLLIVANCE_CRASH_CHILD");
  if (!root || !crash) GTEST_SKIP() << "the child of crashInChild";
  platform::Sandbox::setRoot(root);
  if (const char* version = std::getenv("TOLLIVANCE_CRASH_CHILD_VERSION")) TallyApp::setAppVersion(version);
  const char* handlers = std::getenv("TOLLIVANCE_CRASH_CHILD_HANDLERS");
  if (!handlers || std::string(handlers) == "1") TallyCrash::setCrashReportEnabled(true);
  if (std::string(crash) == "segfault") segfault();
  throwUncaught();
}

// Where the child of the next test notes its own load address for the parent to compare.
std::string childBaseAddressFile() { return platform::Sandbox::root() + "/child-base-address"; }

// Runs only as the child of the next test: a session with an event and a page, then a segfault.
TEST(CrashCapture, ChildSessionThenSegfault) {
  const char* root = std::getenv("TOLLIVANCE_CRASH_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "the child of TheCrashedSessionIsSaved...";
  platform::Sandbox::setRoot(root);
  startAsTheAppDoes();
  Tally::event("epay_slip");
  Tally::logPageView("payslips", 4);
  std::ofstream(childBaseAddressFile()) << TallyCrash::imageInfo().get("image_base_address").stringValue();
  segfault();
}

TEST(CrashCapture, TheCrashedSessionIsSavedAndTheRecordHasTheCrashTimeAndNoPaths) {
  const double before = realNow();
  // A process of its own: the crash's session end runs where a real one would.
  ASSERT_EQ(runChild("ChildSessionThenSegfault", {}), SIGSEGV);
  const double after = realNow();

  startAsTheAppDoes();  // its upload reaches no collector: the records stay in memory
  auto& store = TallyInternal::sharedInstance();
  bool event = false;
  for (const auto& r : store.records(TAList::Events))
    event = event || std::static_pointer_cast<TAEvent>(r)->event_id == "epay_slip";
  EXPECT_TRUE(event) << "the crashed session's event was saved";
  const auto ends = store.records(TAList::Terminates);
  ASSERT_EQ(ends.size(), 1u) << "the crash ended the session";
  EXPECT_EQ(std::static_pointer_cast<TATerminate>(ends[0])->pageViews, (std::vector<TAPageView>{{"payslips", 4}}));

  const auto errors = store.records(TAList::Errors);
  ASSERT_EQ(errors.size(), 1u);
  const auto& error = *std::static_pointer_cast<TAError>(errors[0]);
  // The crashed session's record, with the crashed process's addresses (each process loads the
  // executable at another address).
  EXPECT_EQ(error.session_id, ends[0]->session_id) << "filed under the session that crashed";
  EXPECT_NE(error.session_id, store.sessionID()) << "not under the session of this start";
  std::ifstream noted(childBaseAddressFile());
  const std::string childBase((std::istreambuf_iterator<char>(noted)), std::istreambuf_iterator<char>());
  ASSERT_EQ(childBase.size(), 18u) << "the child noted its address";
  EXPECT_NE(error.context.find("\nBase Address: " + childBase + "\n"), std::string::npos) << error.context;
  const std::string ownBase = TallyCrash::imageInfo().get("image_base_address").stringValue();
  if (ownBase != childBase) {
    EXPECT_EQ(error.context.find(ownBase), std::string::npos) << "this process's address in: " << error.context;
  }
  EXPECT_GE(error.ts, std::floor(before));
  EXPECT_LE(error.ts, after + 1);
  EXPECT_EQ(error.date, TAProtocolData::dateString(platform::Date{error.ts}));
  EXPECT_NE(error.context.find("analytics_crash_test("), std::string::npos) << error.context;
  for (const char* path : {" /", "\n/", "(/", "[/"})
    EXPECT_EQ(error.context.find(path), std::string::npos) << "an absolute path in: " << error.context;
}

// Runs only as the child of the next test: a session with a page, the app sent to the background
// (which ends the session), then a segfault there.
TEST(CrashCapture, ChildBackgroundThenSegfault) {
  const char* root = std::getenv("TOLLIVANCE_CRASH_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "the child of ACrashInTheBackground...";
  platform::Sandbox::setRoot(root);
  startAsTheAppDoes();
  Tally::logPageView("payslips", 4);
  platform::NotificationCenter::defaultCenter().post("UIApplicationWillResignActiveNotification");
  Tally::waitUntilIdle();
  segfault();
}

// The session had ended when the crash came: the next start finds it once, with its page, and
// the crash filed under it.
TEST(CrashCapture, ACrashInTheBackgroundLeavesTheEndedSessionOnce) {
  ASSERT_EQ(runChild("ChildBackgroundThenSegfault", {}), SIGSEGV);
  startAsTheAppDoes();
  auto& store = TallyInternal::sharedInstance();
  const auto ends = store.records(TAList::Terminates);
  ASSERT_EQ(ends.size(), 1u) << "the crash ends no session again";
  EXPECT_EQ(std::static_pointer_cast<TATerminate>(ends[0])->pageViews, (std::vector<TAPageView>{{"payslips", 4}}));
  const auto errors = store.records(TAList::Errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->session_id, ends[0]->session_id);
}

// What the start finds under the crash file's name is never trusted.
TEST(CrashCapture, OnlyASmallRegularFileOfTheUsersOwnIsRead) {
  const std::string path = TallyCrash::crashFilePath();
  const std::string precious = platform::Sandbox::documents() + "/precious.txt";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_directories(std::filesystem::path(precious).parent_path());
  auto writeFile = [](const std::string& file, const std::string& text) { std::ofstream(file) << text; };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::size_t records;
  };
  const std::string facts =
      "session 0F3A5C7E9B1D2F4A6C8E0A2B4D6F8A0C\nimage_name tollivance\nimage_base_address 0x000055d0c0de0000\n"
      "slide_address 0x000055d0c0de4000\nbinary_uuid 1F2E3D4C-5B6A-7988-A7B6-C5D4E3F2A1B0C9D8\ncpu_arch x86_64\n";
  const Case cases[] = {
      {"a report of the version", [&] { writeFile(path, "1.0.1\n" + facts + "Application received signal SIGSEGV\n"); },
       1},
      {"a report without the crashed image's facts",
       [&] { writeFile(path, "1.0.1\nsession 0F3A\nApplication received signal SIGSEGV\n"); }, 0},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, 0},
      {"a link to another file",
       [&] {
         writeFile(precious, "1.0.1\nprecious user file\n");
         std::filesystem::create_symlink(precious, path);
       },
       0},
      {"a 50 MB version", [&] { writeFile(path, std::string(50 << 20, '1') + "\nreport\n"); }, 0},
      {"a version of 300 bytes", [&] { writeFile(path, std::string(300, '1') + "\nreport\n"); }, 0},
      {"another user's file",
       [&] {
         writeFile(path, "1.0.1\n" + facts + "Application received signal SIGSEGV\n");
         ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's file" && geteuid() != 0) continue;  // needs chown
    platform::resetProcessState();
    std::filesystem::remove(path);
    c.make();
    std::atomic<bool> started{false};
    std::thread start([&] {
      startAsTheAppDoes();
      started = true;
    });
    const bool done = tollivance_test::waitWhile([&] { return !started; }, 10);
    if (!done) {
      start.detach();  // blocked for good: the fault itself
      FAIL() << "the start blocked";
    }
    start.join();
    EXPECT_EQ(errorContexts().size(), c.records);
    const auto stored = platform::UserDefaults::standardUserDefaults().stringForKey("TAAppVersion");
    EXPECT_LE(stored.value_or("").size(), TallyCrash::kMaxVersionBytes);
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the handlers' own file is in place";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, 0);
  }
  std::ifstream in(precious);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "1.0.1\nprecious user file\n") << "a link's target is never read into the app or emptied";
}

TEST(CrashCapture, PathsAreCutToFileNames) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"/opt/vantor/bin/tollivance(+0x1a2b)[0x55d0]", "tollivance(+0x1a2b)[0x55d0]"},
      {"Uncaught exception: cannot open /home/li/Documents/slip-3.pdf", "Uncaught exception: cannot open slip-3.pdf"},
      {"path=/tmp/x/y.db; size 3/4", "path=y.db; size 3/4"},
      {"no path at all", "no path at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(TallyCrash::withoutDirectories(c.text), c.expected) << c.text;
}

// The whole way: the collector receives the error record with the next start of the same
// version, and never one of another version.
TEST(CrashCapture, TheNextStartOfTheSameVersionUploadsTheRecord) {
  service::Service collector;
  collector.start();
  auto uploadedErrors = [&collector] {
    std::vector<std::string> out;
    for (const auto& c : collector.analytics().collected())
      for (const auto& m : c.entry.instant_msgs())
        for (const auto& e : m.errors()) out.push_back(e.context());
    return out;
  };
  // The app's next start, in this process made afresh.
  auto nextStart = [&collector](const std::string& version) {
    platform::resetProcessState();
    TallyApp::sharedInstance().setLogServerURLs(collector.baseURL(), "");
    Tally::startWithAppkey(kKey, 1, std::nullopt);
    Tally::setAppVersion(version);
    Tally::startSession();
    Tally::waitUntilIdle();
  };
  TallyApp::setAppVersion("1.0.1");
  ASSERT_EQ(crashInChild(Crash::Segfault), SIGSEGV);
  nextStart("1.0.1");
  auto errors = uploadedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Application received signal SIGSEGV"), std::string::npos) << errors[0];

  ASSERT_EQ(crashInChild(Crash::Uncaught), SIGABRT);  // under 1.0.1
  nextStart("1.0.2");
  EXPECT_EQ(uploadedErrors().size(), 1u) << "the report of 1.0.1 is dropped by 1.0.2";

  ASSERT_EQ(crashInChild(Crash::Uncaught), SIGABRT);  // under 1.0.2
  nextStart("1.0.2");
  errors = uploadedErrors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[1].find("Uncaught exception: payroll import failed"), std::string::npos) << errors[1];
  collector.stop();
}

}  // namespace
