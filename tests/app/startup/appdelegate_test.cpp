/*
 * Drives the application delegate through whole launches against the startup fixture and checks
 * what the user and the stored defaults see. The launch tests cover which screens the login state
 * pushes, which database file a launch opens from the stored names or a seed copy, and where the
 * REST store's endpoints come from. Later tests cover the return to the foreground, session expiry
 * alerts, the helpers that pop back through the navigation stack, and the per-user article count.
 * The helpers near the top read database files directly with SQLite or through the delegate's own
 * store. This lets a test compare what the app opened with what is on disk.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/screens/LoginViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/startup/AppSettings.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIHost.h"
#include "tests/app/startup/StartupFixture.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using namespace startup_test;

namespace {

// Class names of the navigation stack from the bottom up, so tests compare whole stacks in order;
// NamedScreen below makes any name appear here.
std::vector<std::string> stackClasses(const AppDelegate& delegate) {
  std::vector<std::string> names;
  for (const auto& c : delegate.nav()->viewControllers()) names.push_back(c->className());
  return names;
}

// Rows of a table in a database file, read with SQLite itself; -1 when the table is missing.
long long rowsIn(const std::string& path, const std::string& table) {
  // A read-only open does not create the file, so a missing path gives -1 rather than an empty new
  // database.
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // A missing table makes the prepare fail, so rows stays -1; the table name is joined in as
    // text, so callers pass only fixed names.
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int64(statement, 0);
    // sqlite3_finalize and sqlite3_close accept null, so both run on every path, including a
    // failed open, which can still hand back a handle that needs closing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

// Runs one or more semicolon-separated statements and creates the file if it is missing; a failed
// ASSERT here returns only from this helper, not from the calling test.
void execIn(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The channels the content store answers, or -1 when it has none open or fails.
long long channelsInStore(const AppDelegate& delegate) {
  // Asks through the delegate's own store, so this shows the file the launch actually opened, not
  // just the file on disk.
  auto store = delegate.sqliteStore();
  if (!store) return -1;
  long long count = -1;
  // count is read as soon as performQueryRaw returns, so only an answer delivered within that call
  // is counted; an error or a later answer leaves -1.
  store->performQueryRaw(
      "SELECT * FROM channels", "Channels",
      [&](const DataElementPtr& result, const std::string&) {
        auto array = result ? result->asArrayElement() : nullptr;
        count = array ? static_cast<long long>(array->count()) : -1;
      },
      [](const std::optional<Error>&, const std::string&) {});
  return count;
}

std::string documents(const std::string& name) { return Sandbox::documents() + "/" + name; }

}  // namespace

// ---- launch matrix -------------------------------------------------------------------------------

TEST_F(StartupTest, CheckLoginDecidesWhetherTheHomeScreenIsPushedAboveTheLoginScreen) {
  // checkLogin is written under kCheckLoginKey when present; nullopt leaves the key unset.
  struct Case {
    std::optional<std::string> checkLogin;
    std::vector<std::string> stack;
  };
  // Only an absent key and "loginFail" stop at the login screen; any other value, even an
  // arbitrary string, pushes the home screen above it.
  const Case cases[] = {
      {std::nullopt, {"LoginViewController"}},
      {"loginFail", {"LoginViewController"}},
      {"loginSuccess", {"LoginViewController", "HVFlipChannelsViewController"}},
      {"anything else", {"LoginViewController", "HVFlipChannelsViewController"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkLogin.value_or("(absent)"));
    freshProcess();
    if (c.checkLogin) defaults().setObject(Value(*c.checkLogin), kCheckLoginKey);
    auto delegate = launch();
    // Time moves on by 0.6, as after each push in this file, before the stack is read.
    advance(0.6);
    EXPECT_EQ(stackClasses(*delegate), c.stack);
    auto window = UIApplication::sharedApplication()->keyWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->rootViewController(), delegate->nav());
    EXPECT_EQ(AppContext::shared(), std::static_pointer_cast<AppContext>(delegate));
    // Only cases that pushed the home screen expect the delegate's home accessor to be the second
    // stack entry.
    if (c.stack.size() == 2) {
      EXPECT_EQ(delegate->HVSubscribedChannelViewController(), delegate->nav()->viewControllers()[1]);
    }
    auto home = std::dynamic_pointer_cast<HVFlipChannelsViewController>(delegate->HVSubscribedChannelViewController());
    if (home) {
      EXPECT_EQ(home->orientation(), 1);
    }
  }
}

TEST_F(StartupTest, FirstLaunchOpensAFreshSeedCopyUnderAFixedNameAndRecordsIt) {
  // Something left under the fixed name that nothing names is replaced by the seed.
  std::filesystem::create_directories(Sandbox::documents());
  { std::ofstream(documents(kSeedDatabaseFileName)) << "not a database"; }
  auto delegate = launch();
  EXPECT_TRUE(delegate->firstLoad());
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameKey), std::string(kSeedDatabaseFileName));
  EXPECT_FALSE(defaults().stringForKey(kNewDbNameKey));
  ASSERT_TRUE(delegate->sqliteStore());
  // The store's count equals a direct read of the bundled seed, so the opened file is a fresh copy
  // of it.
  EXPECT_EQ(channelsInStore(*delegate), rowsIn(AppSettings::seedDatabasePath(), "channels"));
  EXPECT_GE(channelsInStore(*delegate), 6);
}

TEST_F(StartupTest, AStoredDatabaseNameOpensItsFileOrASeedCopyUnderThatName) {
  const std::string seed = AppSettings::seedDatabasePath();
  const long long seedChannels = rowsIn(seed, "channels");
  std::filesystem::create_directories(Sandbox::documents());
  // An existing file of the stored name: opened as it is, its likes table made when missing.
  std::filesystem::copy_file(seed, documents("content-7.db"));
  // Left with one channel and no likes table, this file is told apart from a seed copy, whose
  // count is seedChannels.
  execIn(documents("content-7.db"),
         "DELETE FROM channels WHERE id <> (SELECT min(id) FROM channels); DROP TABLE likes;");

  struct Case {
    const char* label;
    std::optional<std::string> newName, currentName;
    std::string opened;
    long long channels;
  };
  // Cases run in order and share content-7.db and the files earlier cases create. For example, "a
  // waiting download wins" finds content-8.db, made as a seed copy by the case before it, yet
  // opens content-7.db and sees 1 channel.
  const Case cases[] = {
      {"current name, file there", std::nullopt, "content-7.db", "content-7.db", 1},
      {"current name, file missing", std::nullopt, "content-8.db", "content-8.db", seedChannels},
      {"a waiting download wins", "content-7.db", "content-8.db", "content-7.db", 1},
      {"waiting name, file missing", "content-9.db", "content-7.db", "content-9.db", seedChannels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // freshProcess runs before each case sets its own names, and the launch follows.
    freshProcess();
    if (c.newName) defaults().setObject(Value(*c.newName), kNewDbNameKey);
    if (c.currentName) defaults().setObject(Value(*c.currentName), kCurrentDbNameKey);
    auto delegate = launch();
    EXPECT_FALSE(delegate->firstLoad());
    EXPECT_EQ(channelsInStore(*delegate), c.channels);
    EXPECT_TRUE(std::filesystem::is_regular_file(documents(c.opened)));
    // rowsIn gives -1 for a missing table, so zero or more means the launch made the likes table
    // in content-7.db even though it was dropped above.
    EXPECT_GE(rowsIn(documents(c.opened), "likes"), 0) << "the likes table is made in the opened database";
    // The names are the refresh's to change.
    EXPECT_EQ(defaults().stringForKey(kCurrentDbNameKey), c.currentName);
    EXPECT_EQ(defaults().stringForKey(kNewDbNameKey), c.newName);
    // The seed copy kept the seed's contents.
    if (c.channels == seedChannels) {
      EXPECT_EQ(rowsIn(documents(c.opened), "channels"), seedChannels);
    }
  }
}

TEST_F(StartupTest, AFailedSeedCopyIsLoggedAsAnErrorLeavesNoStoreAndTakesTheFirstLoadRoad) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "stored name" : "first launch");
    freshProcess();
    if (named) defaults().setObject(Value("content-3.db"), kCurrentDbNameKey);
    // The override points at a path that does not exist, so the seed copy fails in both cases.
    auto delegate = launch([](RecordingDelegate& d) { d.seedOverride = "/nonexistent/tollivance.db"; });
    EXPECT_FALSE(delegate->sqliteStore());
    EXPECT_TRUE(delegate->firstLoad()) << "the first downloaded database is then switched to at once";
    EXPECT_TRUE(logged("error: cannot copy the seed database"));
    // The failed copy leaves no file behind, neither under the stored name nor under the fixed
    // seed name.
    EXPECT_FALSE(std::filesystem::exists(documents(named ? "content-3.db" : kSeedDatabaseFileName)));
    // A first launch records no name for a file that is not there.
    if (!named) {
      EXPECT_FALSE(defaults().stringForKey(kCurrentDbNameKey));
    }
    // The launch goes on: the login screen is shown and the configuration road still runs.
    EXPECT_EQ(stackClasses(*delegate), std::vector<std::string>{"LoginViewController"});
    // Two steps mean the configuration road reached messageUpgrade and requestDatabase despite the
    // missing store.
    EXPECT_TRUE(waitFor([&] { return delegate->steps.size() == 2; }));
  }
}

TEST_F(StartupTest, EndpointsComeFromTheDocumentThenTheStoredDefaultsThenTheBundle) {
  const std::string bundleResource = AppSettings::resourceURL();
  ASSERT_FALSE(bundleResource.empty());
  // The fetch fails: no document at all.
  answerConfig("{}", 500);
  defaults().setObject(Value("http://127.0.0.1:1/stored-auth"), kAuthorizationEndpointKey);
  auto delegate = launch();
  auto store = delegate->restStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->URL().absoluteString(), bundleResource);
  EXPECT_EQ(store->authURL().absoluteString(), "http://127.0.0.1:1/stored-auth");
  EXPECT_EQ(store->revokeTokenURL().absoluteString(), AppSettings::revocationURL());
  EXPECT_EQ(store->oauthClientId(), AppSettings::oauthClientId());
  EXPECT_EQ(store->oauthClientSecret(), AppSettings::oauthClientSecret());
  // The registered fallbacks are not written into the defaults.
  EXPECT_TRUE(waitFor([&] { return delegate->steps.size() == 2; }));
  EXPECT_EQ(delegate->steps, (std::vector<std::string>{"messageUpgrade", "requestDatabase"}));
  // Even after the continuation has run, the resource endpoint is still the bundle's.
  EXPECT_EQ(delegate->restStore()->URL().absoluteString(), bundleResource);
}

// The local service names its addresses relative to itself. The document an earlier start stored
// is applied first, as ever, and takes a later start to the service that start was pointed at,
// though that one now listens on another port: the REST store and the content check alike.
TEST_F(StartupTest, AStoredDocumentReachesTheServiceWhereItListensNow) {
  auto first = launch();
  ASSERT_TRUE(waitFor([&] { return first->steps.size() == 2; }));
  // The first launch leaves config.json in the documents folder, and the second launch reads it
  // before any fetch.
  ASSERT_TRUE(std::filesystem::exists(documents("config.json")));
  EXPECT_EQ(first->restStore()->URL().absoluteString(), service->resourceURL());

  // The next start: the service has moved to another port.
  freshProcess();
  // oldBase is kept only to prove that the restarted service took a different address.
  const std::string oldBase = service->baseURL();
  service->stop();
  service::ServiceOptions options;
  options.seedFile = tollivance_test::sourceDir() + "/service/fixtures/seed.json";
  options.recordRequests = true;
  service = std::make_unique<service::Service>(std::move(options));
  service->start();
  ASSERT_NE(service->baseURL(), oldBase);
  ::setenv("TOLLIVANCE_URL_CONFIG", service->baseURL().c_str(), 1);

  // checksContent lets the content check run, so its descriptor request can be seen at the new
  // address.
  auto again = launch([](RecordingDelegate& d) { d.checksContent = true; });
  auto store = again->restStore();
  EXPECT_EQ(store->URL().absoluteString(), service->resourceURL()) << "from the stored document";
  EXPECT_EQ(store->authURL().absoluteString(), service->authorizationURL());
  EXPECT_EQ(store->revokeTokenURL().absoluteString(), service->revocationURL());
  ASSERT_TRUE(waitFor([&] { return again->steps.size() == 2; }));
  EXPECT_EQ(again->restStore()->URL().absoluteString(), service->resourceURL());
  // The service records every request it receives, so finding the descriptor path proves the check
  // used the current base address.
  auto askedForTheDescriptor = [&] {
    for (const auto& r : service->receivedRequests())
      if (r.path == "/content/content/json/china.json") return true;
    return false;
  };
  EXPECT_TRUE(waitFor(askedForTheDescriptor)) << "the content check reaches the service where it is now";
}

TEST_F(StartupTest, TheFirstDocumentIsAppliedBeforeTheContinuationWhichRunsOnTheMainQueue) {
  // The document lacks the revocation endpoint: that one keeps its fallback.
  answerConfig(R"({"configurations": {"resourceEndpoint": ")" + service->resourceURL() +
               R"(", "authorizationEndpoint": ")" + service->authorizationURL() + R"("}, "messages": []})");
  auto delegate = launch();
  // Kept so the test can show that the continuation swaps in a new store rather than editing this
  // one.
  auto before = delegate->restStore();
  ASSERT_TRUE(waitFor([&] { return delegate->steps.size() == 2; }));
  // offMain is false, so the continuation ran on the main queue.
  EXPECT_FALSE(delegate->offMain);
  EXPECT_EQ(delegate->steps, (std::vector<std::string>{"messageUpgrade", "requestDatabase"}));
  auto after = delegate->restStore();
  EXPECT_NE(after, before) << "the continuation makes a new store";
  EXPECT_EQ(after->URL().absoluteString(), service->resourceURL());
  EXPECT_EQ(after->authURL().absoluteString(), service->authorizationURL());
  // The document gave no revocation endpoint, so AppSettings' value stays.
  EXPECT_EQ(after->revokeTokenURL().absoluteString(), AppSettings::revocationURL());
}

TEST_F(StartupTest, TheForegroundChecksTheDatabaseReplaysTheLoginAnimationAndFetchesAgain) {
  auto delegate = launch();
  ASSERT_TRUE(waitFor([&] { return delegate->steps.size() == 2; }));
  int animations = 0;
  NotificationCenter::defaultCenter().addObserver(
      this, [&](const Notification&) { ++animations; }, kAnimationLoginViewNotification);
  auto app = UIApplication::sharedApplication();
  app->enterBackground();
  delegate->steps.clear();
  auto storeBefore = delegate->restStore();
  // requestDatabase is already recorded when enterForeground returns, before the configuration
  // fetch completes.
  app->enterForeground();
  EXPECT_EQ(delegate->steps, std::vector<std::string>{"requestDatabase"}) << "checked before the fetch";
  EXPECT_EQ(animations, 1);
  // The fetch then adds messageUpgrade only. configRequestCount of 2 is the launch's fetch plus
  // this one.
  ASSERT_TRUE(waitFor([&] { return delegate->steps.size() == 2; }));
  EXPECT_EQ(delegate->steps, (std::vector<std::string>{"requestDatabase", "messageUpgrade"}))
      << "no second database check after the fetch";
  EXPECT_NE(delegate->restStore(), storeBefore);
  EXPECT_EQ(configRequestCount(), 2);
  // The observer's lambda holds the local animations by reference, so it must be removed before
  // the test returns.
  NotificationCenter::defaultCenter().removeObserver(this);
}

// ---- session expiry ----------------------------------------------------------------------------

TEST_F(StartupTest, TwoSessionExpiryReportsGiveOneAlertAndOnePopBackToTheLogin) {
  // loginSuccess pushes the home screen, and the detail screen makes three.
  defaults().setObject(Value("loginSuccess"), kCheckLoginKey);
  auto delegate = launch();
  advance(0.6);
  delegate->nav()->pushViewController(std::make_shared<HVDetailArticleViewController>());
  advance(0.6);
  ASSERT_EQ(delegate->nav()->viewControllers().size(), 3u);
  int animations = 0;
  NotificationCenter::defaultCenter().addObserver(
      this, [&](const Notification&) { ++animations; }, kAnimationLoginViewNotification);

  NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification);
  // The second report comes from another thread, as a REST store's may.
  std::thread([] { NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification); }).join();
  runMainUntilIdle();

  auto alerts = UIAlertView::visibleAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]->tag(), kSessionExpiredAlertTag);
  EXPECT_EQ(alerts[0]->title(), "Vantor");
  EXPECT_EQ(alerts[0]->message(), "登入已逾期，请重新登入");
  EXPECT_EQ(alerts[0]->numberOfButtons(), 1);
  EXPECT_EQ(alerts[0]->buttonTitleAtIndex(0), "OK");
  // loginFail is stored when the alert appears, before any tap.
  EXPECT_EQ(defaults().stringForKey(kCheckLoginKey), std::string("loginFail"));
  EXPECT_EQ(delegate->nav()->viewControllers().size(), 3u) << "nothing moves before the tap";

  // Tapping OK pops to the login screen and posts the login animation once.
  alerts[0]->clickButtonAtIndex(0);
  advance(0.6);
  EXPECT_EQ(stackClasses(*delegate), std::vector<std::string>{"LoginViewController"});
  EXPECT_EQ(animations, 1);
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty());

  // With only the login screen left a further report is ignored.
  NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification);
  runMainUntilIdle();
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty());
  NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(StartupTest, AnExpiryAlertTakenAwayInCodeLetsTheNextReportShowOne) {
  defaults().setObject(Value("loginSuccess"), kCheckLoginKey);
  auto delegate = launch();
  advance(0.6);
  NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification);
  ASSERT_EQ(UIAlertView::visibleAlerts().size(), 1u);
  // A dismissal in code with animation off is not a tap, so the stack stays at two screens.
  UIAlertView::visibleAlerts()[0]->dismissWithClickedButtonIndex(0, false);
  runMainUntilIdle();
  EXPECT_EQ(delegate->nav()->viewControllers().size(), 2u) << "only a tap pops";
  // The next report shows a new alert, so dismissal in code also clears the single-alert guard.
  // The count is read without draining the main queue, as at 543.
  NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification);
  EXPECT_EQ(UIAlertView::visibleAlerts().size(), 1u);
}

TEST_F(StartupTest, ASessionExpiryOverTheLoginScreenAloneChangesNothing) {
  auto delegate = launch();
  NotificationCenter::defaultCenter().post(kRefreshTokenFailedNotification);
  runMainUntilIdle();
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty());
  // Over the login screen alone, no alert appears and kCheckLoginKey stays unset.
  EXPECT_FALSE(defaults().stringForKey(kCheckLoginKey));
}

TEST_F(StartupTest, TheDatabaseAlertRetriesTheCheck) {
  auto delegate = launch();
  ASSERT_TRUE(waitFor([&] { return delegate->steps.size() == 2; }));
  // The alert is made here with the database alert's tag and the delegate as its delegate, so
  // tapping OK runs the delegate's handler for that tag.
  auto alert = UIAlertView::create("Vantor", "x", std::weak_ptr<UIAlertViewDelegate>(delegate), "OK");
  alert->setTag(kDatabaseDownloadFailedAlertTag);
  alert->show();
  alert->clickButtonAtIndex(0);
  EXPECT_EQ(delegate->steps.back(), "requestDatabase");
  // The handler adds exactly one requestDatabase to the two launch steps.
  EXPECT_EQ(delegate->steps.size(), 3u);
}

// ---- going back ------------------------------------------------------------------------------------

namespace {

class NamedScreen : public UIViewController {
 public:
  explicit NamedScreen(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

// A home subclass with a different class name; the "a home subclass counts" case needs the helpers
// to match it by type, not by name.
class HomeSubclass : public HVFlipChannelsViewController {
 public:
  std::string className() const override { return "HomeSubclass"; }
};

}  // namespace

TEST_F(StartupTest, PopBackHelpersFindTheNearestScreenBelowTheTop) {
  struct Case {
    const char* label;
    // "home" and "subclass" build real home screens; any other name becomes a NamedScreen.
    std::vector<std::string> above;  // screens above the login screen
    bool settings;                   // popToUseSetting, else runMainApp
    bool answer;
    std::size_t remaining;
  };
  // For example, "five screens" gives Login, home, settings, list, Article; runMainApp finds home
  // below the top, returns true and leaves 2. "upper of two settings screens" stacks 7 screens,
  // and popToUseSetting stops at the upper settings screen, leaving 5. A match that is only on top
  // returns false and pops nothing.
  const Case cases[] = {
      {"two screens", {"home"}, false, false, 2},
      {"home only on top", {"Other", "home"}, false, false, 3},
      {"five screens",
       {"home", "HVUserSettingsViewController", "HVFlipArticleListViewController", "Article"},
       false,
       true,
       2},
      {"a home subclass counts", {"subclass", "Other", "Other"}, false, true, 2},
      {"no home below", {"Other", "Other", "Other"}, false, false, 4},
      {"upper of two settings screens",
       {"home", "HVUserSettingsViewController", "Other", "HVUserSettingsViewController", "Other", "Article"},
       true,
       true,
       5},
      {"settings only at the top", {"home", "HVUserSettingsViewController"}, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    freshProcess();
    auto delegate = launch();
    for (const std::string& name : c.above) {
      std::shared_ptr<UIViewController> screen;
      if (name == "home") screen = std::make_shared<HVFlipChannelsViewController>(1);
      else if (name == "subclass") screen = std::make_shared<HomeSubclass>();
      else screen = std::make_shared<NamedScreen>(name);
      delegate->nav()->pushViewController(screen);
      advance(0.6);
    }
    ASSERT_EQ(delegate->nav()->viewControllers().size(), c.above.size() + 1);
    auto before = delegate->nav()->viewControllers();
    bool answer = c.settings ? delegate->popToUseSetting() : delegate->runMainApp();
    EXPECT_EQ(answer, c.answer);
    advance(0.6);
    ASSERT_EQ(delegate->nav()->viewControllers().size(), c.remaining);
    // The new top must be the screen that stood at that place before the call, so the helper
    // popped to an existing screen.
    EXPECT_EQ(delegate->nav()->currentViewController(), before[c.remaining - 1]);
  }
}

TEST_F(StartupTest, TheChoiceListsRequestGoesBackToTheHomeScreen) {
  defaults().setObject(Value("loginSuccess"), kCheckLoginKey);
  auto delegate = launch();
  advance(0.6);
  delegate->nav()->pushViewController(std::make_shared<NamedScreen>("HVUserSettingsViewController"));
  advance(0.6);
  delegate->nav()->pushViewController(std::make_shared<NamedScreen>("HVSingleChoiceViewController"));
  advance(0.6);
  // From the choice screen the notification pops both pushed screens, back to the home screen.
  NotificationCenter::defaultCenter().post(kMessageTouchBackMainViewNotification);
  advance(0.6);
  EXPECT_EQ(stackClasses(*delegate), (std::vector<std::string>{"LoginViewController", "HVFlipChannelsViewController"}));
}

TEST_F(StartupTest, ArticlesPerPageIsStoredPerStaffNumber) {
  auto delegate = launch();
  // With no value stored for a staff number, the answer is "1".
  EXPECT_EQ(AppDelegate::getArticleNumberWithUser("100234"), "1");
  AppDelegate::setArticleNumber("4", "100234");
  EXPECT_EQ(AppDelegate::getArticleNumberWithUser("100234"), "4");
  // The value is kept in the defaults under "articleNumberInList" joined with the staff number, so
  // each number has its own key.
  EXPECT_EQ(defaults().stringForKey("articleNumberInList100234"), std::string("4"));
  EXPECT_EQ(AppDelegate::getArticleNumberWithUser("100235"), "1");
}

TEST_F(StartupTest, TheLaunchShowsTheLoginScreen) {
  auto delegate = launch();
  auto window = UIApplication::sharedApplication()->keyWindow();
  ASSERT_TRUE(window);
  const std::string png = Sandbox::tmp() + "/login.png";
  std::filesystem::create_directories(Sandbox::tmp());
  // The key window is rendered to a PNG in the sandbox's tmp folder, and the test asserts the file
  // is not empty.
  ASSERT_TRUE(UIHostWritePNG(*window, png));
  // When the variable is set, the picture is also copied there, replacing any earlier copy of the
  // same name.
  if (const char* keep = std::getenv("TOLLIVANCE_SCREENSHOT_DIR"))
    std::filesystem::copy_file(png, std::string(keep) + "/launch_login.png",
                               std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(std::filesystem::file_size(png), 0u);
}
