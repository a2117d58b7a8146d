/*
 * Tests the startup message chain: messages from the configuration's "messages" array are filtered
 * by their checking parameters and repeat counts, ordered by creation date, and shown one alert at
 * a time. The fixture points the main bundle at a generated Info.plist and sends URL opening into
 * `opened`, so a case controls both the app version and whether opening succeeds. `chain` stands
 * in for a configuration fetch: it replaces the shared configuration, asks the delegate for
 * messageUpgrade and settles the host so the first alert is up. Show counters live in standard
 * user defaults under a key made from the creation date, so later chains see earlier shows. Alerts
 * are answered by button index: 0 is cancel or the only button, 1 is confirm.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "analytics/Tally.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppMessage.h"
#include "app/startup/Configuration.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSONSerialization.h"
#include "service/ServiceConfig.h"
#include "tests/support/TestSupport.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/uikit/UIApplication.h"
#include "tests/support/TestHost.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A bundle of its own with the given version and build number.
void useBundleVersion(const std::string& shortVersion, const std::string& build) {
  // Each version and build pair gets its own directory under the sandbox root, so a test that
  // switches versions writes one Info.plist per pair.
  const std::string dir = Sandbox::root() + "/Bundle-" + shortVersion + "-" + build;
  std::filesystem::create_directories(dir);
  // The plist carries only the identifier, the short version and the build number, which is all
  // the version conditions below read.
  std::ofstream(dir + "/Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                     << "<key>CFBundleIdentifier</key><string>com.vantor.tollivance</string>\n"
                                     << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string>\n"
                                     << "<key>CFBundleVersion</key><string>" << build
                                     << "</string>\n</dict>\n</plist>\n";
  // This must come before any AppMessage is evaluated, because the version conditions read the
  // main bundle.
  Bundle::setMainBundlePath(dir);
}

// Builds one message dictionary in the shape the chain reads. allowDismiss 1 gives a cancel and a
// confirm button, 0 a single button; the default url is a web address so that confirming can open
// it.
Dictionary message(double created, const std::string& content, Value repeatCount, int allowDismiss = 1,
                   const std::string& url = "https://vantor.example/app") {
  Dictionary m{{"createddate", created},
               {"header", "Vantor"},
               {"content", content},
               {"confirmButtonText", "更新"},
               {"cancelButtonText", "以后再说"},
               {"URL", url},
               {"allow_dismiss", allowDismiss}};
  // A null repeatCount leaves the key out altogether rather than storing null; the "missing:
  // never" case relies on this.
  if (!repeatCount.isNull()) m.set("repeatCount", repeatCount);
  return m;
}

class StartupMessages : public ::testing::Test {
 protected:
  // Every test starts at version 1.0 build 1. The opener appends the arguments it is given to
  // `opened` and answers `openerWorks`, so a test can make opening fail.
  void SetUp() override {
    useBundleVersion("1.0", "1");
    app->setURLOpener([this](const std::string&, const std::vector<std::string>& args) {
      opened.insert(opened.end(), args.begin(), args.end());
      return openerWorks;
    });
  }
  // The document's messages, then a chain as after a configuration fetch.
  void chain(const Array& messages) {
    // The whole configuration is replaced by one holding only these messages, so nothing from an
    // earlier configuration joins the chain.
    HVConfiguration::sharedConfig()->setConfigDictionary(Dictionary{{"messages", messages}});
    delegate->messageUpgrade();
    // Presentation happens on later main-loop turns; without settling, visibleAlert would not yet
    // show the first message.
    host.settle();
  }
  std::string shownText() const {
    auto alert = host.visibleAlert();
    // With no alert up this yields an empty string, so comparing with a message's content fails
    // instead of dereferencing null.
    return alert ? alert->message() : "";
  }
  int counter(const AppMessage& m) const {
    // Reads the counter through intValue, which also covers the text form in which it is stored
    // (see the test on counter keys); a message never shown is expected to read 0.
    return UserDefaults::standardUserDefaults().objectForKey(m.counterKey()).intValue();
  }

  TestHost host;
  std::shared_ptr<UIApplication> app = UIApplication::sharedApplication();
  std::shared_ptr<AppDelegate> delegate = AppDelegate::create();
  std::vector<std::string> opened;
  // What the URL opener reports back; false makes every open attempt fail.
  bool openerWorks = true;
};

// Each case runs three chains of one message. Repeat count 1 shows once, -1 never, -2 every time,
// the text "2" twice, and a missing count never; the stored counter ends equal to the number of
// shows.
TEST_F(StartupMessages, RepeatCountLimitsHowOftenAMessageShows) {
  struct Case {
    const char* what;
    Value repeatCount;
    int shownOfThreeChains;
  };
  const Case cases[] = {
      {"1: once", 1, 1},
      {"-1: never", -1, 0},
      {"-2: every time", -2, 3},
      {"text \"2\": twice", "2", 2},
      {"missing: never", Value(), 0},
  };
  // The date moves on 60 seconds per case; since counters are keyed by the date to the second,
  // each case starts from an unused counter.
  double created = 1500000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    created += 60;  // a message of its own
    int shown = 0;
    for (int launch = 0; launch < 3; ++launch) {
      chain({message(created, c.what, c.repeatCount)});
      if (shownText() == c.what) ++shown;
      // Dismissing with button 0 clears the screen, so the next chain starts with no alert up.
      if (host.visibleAlert()) host.answerAlert(0);
    }
    EXPECT_EQ(shown, c.shownOfThreeChains);
    // The counter is read through a fresh AppMessage built from an equal dictionary, which also
    // checks that the key depends on the dictionary's content and not on the object.
    EXPECT_EQ(counter(AppMessage(message(created, c.what, c.repeatCount))), c.shownOfThreeChains);
  }
  // A new creation date counts afresh.
  chain({message(created + 1, "again", 1)});
  EXPECT_EQ(shownText(), "again");
}

// The key is the fixed prefix plus the creation date formatted in UTC; the fraction is dropped, so
// 1388534400.7 and 1388534400.2 share one counter.
TEST_F(StartupMessages, TheCounterIsKeyedByTheCreationDateInThePlatformsDateText) {
  AppMessage m(message(1388534400.7, "x", 1));
  EXPECT_EQ(m.counterKey(), "app-upgrade-message-2014-01-01 00:00:00 +0000");
  EXPECT_EQ(AppMessage(message(1388534400.2, "y", 1)).counterKey(), m.counterKey()) << "same second, same counter";
  chain({message(1388534400.7, "x", 1)});
  EXPECT_EQ(shownText(), "x");
  // The counter is stored as the text "1", not as a number.
  EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey("app-upgrade-message-2014-01-01 00:00:00 +0000"),
            Value("1"));
  host.answerAlert(0);
  chain({message(1388534400.2, "y", 1)});
  // "y" has repeat count 1, but its counter, shared with "x", already stands at 1.
  EXPECT_FALSE(host.visibleAlert()) << "the shared counter is used up";
}

// Each condition is checked alone and as the second checking parameter behind a platform condition
// that holds, so the message shows exactly when the case's condition holds. A message without
// checkingParameters, or with a value that is not an array, has no condition to meet.
TEST_F(StartupMessages, VersionAndPlatformConditions) {
  struct Case {
    std::string shortVersion, build;
    Dictionary condition;
    bool holds;
  };
  auto version = [](const char* op, Value v) {
    return Dictionary{{"paramName", "version"}, {"condition", op}, {"paramValue", v}};
  };
  auto platformIs = [](const char* op, Value v) {
    return Dictionary{{"paramName", "platform"}, {"condition", op}, {"paramValue", v}};
  };
  // A two-part short version takes the build as its third part (2.0 with build 4 compares as 2.0.4
  // < 2.0.5); a three-part one ignores the build. Parts compare as numbers (10.0 > 9.9.9), a
  // fourth part in the parameter is ignored and a non-text value is false. Platform conditions
  // hold only for "=" with exactly "ios", and any other paramName is false.
  const Case cases[] = {
      {"2.0", "4", version("<", "2.0.5"), true},     // reads as 2.0.4
      {"2.0", "5", version("<", "2.0.5"), false},    // 2.0.5
      {"2.0.9", "1", version("<", "2.0.5"), false},  // 2.0.9: the build plays no part
      {"2.0", "5", version("<=", "2.0.5"), true},
      {"2.0", "5", version("=", "2.0.5.7"), true},  // a fourth component is ignored
      {"2.0", "5", version(">", "2.0"), true},
      {"2.0", "5", version(">=", "3"), false},
      {"10.0", "0", version(">", "9.9.9"), true},  // numbers, not text
      {"2.0", "5", version("<", 205), false},      // not text: false
      {"2.0", "5", version("!=", "1.0"), false},
      {"2.0", "5", platformIs("=", "ios"), true},
      {"2.0", "5", platformIs("=", "iOS"), false},
      {"2.0", "5", platformIs(">=", "ios"), false},
      {"2.0", "5", platformIs("<", "ios"), false},
      {"2.0", "5", Dictionary{{"paramName", "device"}, {"condition", "="}, {"paramValue", "ios"}}, false},
  };
  for (const auto& c : cases) {
    useBundleVersion(c.shortVersion, c.build);
    // The trace names version, build and condition, so a failing row can be found.
    SCOPED_TRACE(c.shortVersion + "+" + c.build + " " + Value(c.condition).description());
    EXPECT_EQ(AppMessageCondition(c.condition).isTrue(), c.holds);
    Dictionary m = message(1600000000, "m", 1);
    m.set("checkingParameters", Array{Value(platformIs("=", "ios")), Value(c.condition)});
    EXPECT_EQ(AppMessage(m).shouldShowMessage(), c.holds);
  }
  EXPECT_TRUE(AppMessage(message(1, "no conditions", 1)).shouldShowMessage());
  Dictionary notAList = message(1, "m", 1);
  notAList.set("checkingParameters", "version");
  EXPECT_TRUE(AppMessage(notAList).shouldShowMessage());
}

// All three repeat forever. The one limited to versions above 5 is dropped (the fixture runs 1.0),
// leaving two in messageArray; the earliest date, 200, shows first though the array lists 300
// first. The title comes from "header", button 0 carries the cancel text and button 1 the confirm
// text.
TEST_F(StartupMessages, OnlyApplicableMessagesJoinTheChainInCreationOrder) {
  Dictionary later = message(300, "later", -2);
  Dictionary old = message(100, "not for this version", -2);
  old.set("checkingParameters",
          Array{Value(Dictionary{{"paramName", "version"}, {"condition", ">"}, {"paramValue", "5"}})});
  chain({later, old, message(200, "first", -2)});
  ASSERT_EQ(delegate->messageArray().size(), 2u);
  EXPECT_EQ(shownText(), "first");
  EXPECT_EQ(host.visibleAlert()->title(), "Vantor");
  EXPECT_EQ(host.visibleAlert()->buttonTitleAtIndex(0), "以后再说");
  EXPECT_EQ(host.visibleAlert()->buttonTitleAtIndex(1), "更新");
}

// Dismissing moves to the next message (indexMessageShowed becomes 1); confirming opens that
// message's own URL and stops, so "three" never shows. The one open records a single "app_upgrade"
// event with no attributes.
TEST_F(StartupMessages, DismissShowsTheNextAndConfirmOpensTheAddressAndEndsTheChain) {
  chain({message(1, "one", -2, 1, "https://vantor.example/one"), message(2, "two", -2, 1, "https://vantor.example/two"),
         message(3, "three", -2)});
  EXPECT_EQ(shownText(), "one");
  ASSERT_TRUE(host.answerAlert(0));  // dismiss
  host.settle();
  EXPECT_EQ(shownText(), "two");
  EXPECT_EQ(delegate->indexMessageShowed(), 1);
  ASSERT_TRUE(host.answerAlert(1));  // confirm
  host.settle();
  EXPECT_FALSE(host.visibleAlert()) << "the chain ends at a confirm";
  EXPECT_EQ(opened, std::vector<std::string>{"https://vantor.example/two"});
  auto events = Tally::recordedEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].eventId, "app_upgrade");
  EXPECT_TRUE(events[0].attributes.empty());
}

// With allow_dismiss 0 the alert has one button, and answering it tries to open the URL. When the
// opener fails, the same message is shown again instead of "next"; once opening works the chain
// ends. Both attempts, the failed one included, record an event.
TEST_F(StartupMessages, AMessageThatCannotBeDismissedOpensItsAddressAndShowsAgainWhenOpeningFails) {
  openerWorks = false;
  chain({message(1, "must update", -2, 0, "https://vantor.example/update"), message(2, "next", -2)});
  ASSERT_EQ(host.visibleAlert()->numberOfButtons(), 1);
  host.answerAlert(0);
  host.settle();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(shownText(), "must update") << "shown again after the address failed to open";
  openerWorks = true;
  host.answerAlert(0);
  host.settle();
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_FALSE(host.visibleAlert());
  EXPECT_EQ(Tally::recordedEvents().size(), 2u);
}

// None of the first five addresses reaches the opener: other schemes, and a web address with a
// line break, end the chain without showing "next" and record nothing. The http, mailto and tel
// addresses reach the opener once each.
TEST_F(StartupMessages, OnlyWebMailAndPhoneAddressesAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "sms:10086", "ftp://vantor.example/x",
                          "https://vantor.example/a\nb"}) {
    SCOPED_TRACE(url);
    chain({message(1, "unsafe", -2, 0, url), message(2, "next", -2)});
    host.answerAlert(0);
    host.settle();
    EXPECT_FALSE(host.visibleAlert()) << "not opened: the chain ends";
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(Tally::recordedEvents().empty()) << "nothing opened, nothing recorded";
  for (const char* url : {"http://vantor.example", "mailto:hr@vantor.example", "tel:+86-21-5555-0100"}) {
    chain({message(1, "safe", -2, 0, url)});
    host.answerAlert(0);
    host.settle();
  }
  EXPECT_EQ(opened.size(), 3u);
}

// A first message whose counter is used up ends the chain, so a later message that repeats forever
// is not reached. A dismissable message without cancel text, an allow_dismiss other than 0 or 1,
// and a message without content are not shown.
TEST_F(StartupMessages, AUsedUpFirstMessageEndsTheChainAndIncompleteMessagesAreNotShown) {
  chain({message(1, "used up", 1)});
  host.answerAlert(0);
  chain({message(1, "used up", 1), message(2, "never reached", -2)});
  EXPECT_FALSE(host.visibleAlert());
  Dictionary noCancel = message(3, "no cancel text", -2);
  noCancel.remove("cancelButtonText");
  Dictionary oddDismiss = message(4, "dismiss 2", -2, 2);
  Dictionary noContent = message(5, "", -2, 0);
  noContent.remove("content");
  for (const auto& m : {noCancel, oddDismiss, noContent}) {
    chain({m});
    EXPECT_FALSE(host.visibleAlert()) << Value(m).description();
  }
  // Without a cancel text a message that cannot be dismissed still shows.
  Dictionary plain = message(6, "confirm only", -2, 0);
  plain.remove("cancelButtonText");
  chain({plain});
  EXPECT_EQ(shownText(), "confirm only");
}

// The old alert keeps its own message: after a new, empty chain has started, confirming the old
// alert still opens the old message's URL.
TEST_F(StartupMessages, ANewChainLeavesTheButtonsOfTheAlertOnScreenWithItsOwnMessage) {
  chain({message(1, "old", -2, 1, "https://vantor.example/old")});
  auto oldAlert = host.visibleAlert();
  ASSERT_TRUE(oldAlert);
  // A foreground return starts a new chain while the old alert is up.
  HVConfiguration::sharedConfig()->setConfigDictionary(Dictionary{{"messages", Array{}}});
  delegate->messageUpgrade();
  oldAlert->clickButtonAtIndex(1);
  host.settle();
  EXPECT_EQ(opened, std::vector<std::string>{"https://vantor.example/old"});
}

// A fresh install of this build meets only what is true of it: a welcome, no update notice (this
// build, 1.0.1, is the newest the local service knows of) and nothing for later versions.
TEST_F(StartupMessages, TheServicesDocumentGreetsANewUserAndOffersNoUpdateToTheNewestBuild) {
  Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/resources");  // version 1.0, build 1
  auto text = service::configurationDocument(tollivance_test::sourceDir() + "/service/fixtures/config.json",
                                             "http://127.0.0.1:1");
  ASSERT_TRUE(text);
  // The document is parsed from bytes as a fetched configuration would be before it is installed.
  auto document = JSONSerialization::JSONObjectWithData(Data(text->begin(), text->end()));
  ASSERT_TRUE(document && document->isDictionary());
  HVConfiguration::sharedConfig()->setConfigDictionary(*document->asDictionary());
  delegate->messageUpgrade();
  host.settle();
  ASSERT_TRUE(host.visibleAlert());
  EXPECT_EQ(host.visibleAlert()->title(), "欢迎使用 Tollivance");
  host.answerAlert(0);
  host.settle();
  // The welcome ends the chain here: no update notice follows for this build.
  EXPECT_FALSE(host.visibleAlert()) << "only older builds are offered the update; " << host.visibleAlert()->title();
  // The next launch: the welcome was shown once and ends the chain.
  delegate->messageUpgrade();
  host.settle();
  EXPECT_FALSE(host.visibleAlert());
}

}  // namespace
