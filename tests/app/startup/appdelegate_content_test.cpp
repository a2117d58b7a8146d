// The application delegate's content road end to end: launch, configuration, descriptor,
// download, switch, and relaunches, against the local service.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Elements/DataElement.h"
#include "Datastore/Elements/ObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Store/SQLiteStore.h"
#include "analytics/TallyInternal.h"
#include "app/startup/ContentRefresh.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "service/ServiceContent.h"
#include "tests/app/startup/StartupFixture.h"

namespace startup_test {
namespace {

class AppDelegateContentTest : public StartupTest {
 protected:
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    StartupTest::TearDown();
  }

  // Launches a real delegate (a fresh process each time) and waits for the first content outcome.
  std::shared_ptr<AppDelegate> launchAndWait() {
    freshProcess();
    events.clear();
    for (const char* name : {kDataChangedNotification, kDataNotChangedNotification, kDatabaseDidDownloadNotification})
      platform::NotificationCenter::defaultCenter().addObserver(
          this, [this](const platform::Notification& n) { events.push_back(n.name); }, name);
    auto delegate = AppDelegate::create();
    auto application = platform::UIApplication::sharedApplication();
    application->setDelegate(delegate);
    application->launch();
    EXPECT_TRUE(waitFor([&] { return !events.empty(); }));  // a switch posts its two at once
    platform::runMainUntilIdle();
    return delegate;
  }

  int archiveDownloads() const {
    int n = 0;
    for (auto& r : service->receivedRequests()) n += r.path.rfind("/content/db/", 0) == 0 ? 1 : 0;
    return n;
  }

  static std::string newestTitle(AppDelegate& delegate) {
    std::string title = "<none>";
    auto store = delegate.sqliteStore();
    if (!store) return "<no store>";
    store->performQueryRaw(
        "SELECT * FROM articles ORDER BY createddate DESC LIMIT 1", "Articles",
        [&](const DataElementPtr& result, const std::string&) {
          auto array = result ? result->asArrayElement() : nullptr;
          auto object = array && array->count() ? array->valueAtIndex(0)->asObjectElement() : nullptr;
          auto member = object ? object->valueForProperty("title") : nullptr;
          auto primitive = member ? member->asPrimitiveElement() : nullptr;
          if (primitive && primitive->valueAsString()) title = *primitive->valueAsString();
        },
        [](const std::optional<platform::Error>&, const std::string&) {});
    return title;
  }

  std::vector<std::string> events;
};

TEST_F(AppDelegateContentTest, FirstInstallSwitchesRelaunchesKeepWhatTheyHave) {
  // First install: the seed is opened, then the published database replaces it at once.
  auto delegate = launchAndWait();
  EXPECT_EQ(events, (std::vector<std::string>{kDatabaseDidDownloadNotification, kDataChangedNotification}));
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v1.db");
  EXPECT_EQ(newestTitle(*delegate), service::ContentPublisher::newestTitle(1));
  EXPECT_FALSE(delegate->firstLoad());
  EXPECT_FALSE(platform::FileManager::defaultManager().fileExistsAtPath(platform::Sandbox::documents() +
                                                                        "/tollivance.db"));  // the seed copy went
  EXPECT_EQ(archiveDownloads(), 1);

  // A relaunch opens it and does not download it again.
  delegate = launchAndWait();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_EQ(newestTitle(*delegate), service::ContentPublisher::newestTitle(1));
  EXPECT_EQ(archiveDownloads(), 1);

  // A newer publication found on the return to the foreground waits: no switch while in use.
  service->content().publishNewerContent();
  events.clear();
  delegate->applicationWillEnterForeground(*platform::UIApplication::sharedApplication());
  ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
  platform::runMainUntilIdle();
  EXPECT_EQ(events, (std::vector<std::string>{kDatabaseDidDownloadNotification}));
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-v2.db");
  EXPECT_EQ(newestTitle(*delegate), service::ContentPublisher::newestTitle(1));
  EXPECT_EQ(archiveDownloads(), 2);

  // The next launch opens the waiting database and does not fetch it a second time.
  delegate = launchAndWait();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_EQ(newestTitle(*delegate), service::ContentPublisher::newestTitle(2));
  EXPECT_EQ(archiveDownloads(), 2);

  // The refresh button makes it current; the old one is removed.
  events.clear();
  delegate->refreshDatabase();
  EXPECT_EQ(events, (std::vector<std::string>{kDataChangedNotification}));
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v2.db");
  EXPECT_TRUE(defaults().objectForKey(kNewDbNameDefaultsKey).isNull());
  EXPECT_FALSE(
      platform::FileManager::defaultManager().fileExistsAtPath(platform::Sandbox::documents() + "/tollivance-v1.db"));
}

TEST_F(AppDelegateContentTest, ALaunchOpensOnlyAContentDatabaseUnderTheStoredNames) {
  auto delegate = launchAndWait();
  ASSERT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v1.db");
  const std::string documents = platform::Sandbox::documents() + "/";
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(documents + name, std::ios::binary) << text;
  };
  const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict/></plist>)";

  // A waiting name that is the configuration's file, or a file that is no database: passed over
  // for the current database, and forgotten.
  for (const std::string& waiting : {std::string("config_temp.json"), std::string("notes.db")}) {
    SCOPED_TRACE(waiting);
    write(waiting, plist);
    defaults().setObject(platform::Value(waiting), kNewDbNameDefaultsKey);
    defaults().setObject(platform::Value(9999999999999), kNewDbLastModdateKey);
    defaults().synchronize();
    delegate = launchAndWait();
    EXPECT_EQ(newestTitle(*delegate), service::ContentPublisher::newestTitle(1));
    EXPECT_TRUE(defaults().objectForKey(kNewDbNameDefaultsKey).isNull());
    EXPECT_TRUE(defaults().objectForKey(kNewDbLastModdateKey).isNull());
    std::ifstream in(documents + waiting, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).rfind("<?xml", 0), 0u);  // still a property list
  }

  // A current name over something else: the launch starts again from the seed and downloads.
  write("tollivance-v1.db", plist);
  delegate = launchAndWait();
  EXPECT_NE(defaults().stringForKey(kCurrentDbNameDefaultsKey).value_or("tollivance-v1.db"), "tollivance-v1.db");
  EXPECT_EQ(newestTitle(*delegate), service::ContentPublisher::newestTitle(1));
  EXPECT_EQ(archiveDownloads(), 2);
}

// A refresh ended midway (download, inflate or store) leaves large files no name points at, and
// so does a save of the analytics cache cut short: the next launch removes them, and nothing that
// a name points at, that a running process is writing or that the app did not make.
TEST_F(AppDelegateContentTest, ALaunchRemovesWhatAnInterruptedRefreshLeft) {
  launchAndWait();
  ASSERT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v1.db");
  EXPECT_TRUE(defaults().objectForKey(kPendingContentFilesKey).isNull()) << "a finished refresh leaves none";
  const std::string documents = platform::Sandbox::documents() + "/";
  const std::string tmp = platform::Sandbox::tmp() + "/";
  // The analytics cache's atomic save: ".<cache name>.<pid>.<counter>.<8 hex digits>.tmp" beside it.
  const std::string cache = TallyInternal::cacheFilePath();
  const std::string cacheSave = cache.substr(0, cache.rfind('/') + 1) + "." + cache.substr(cache.rfind('/') + 1);
  const std::string nobody = std::to_string((1 << 22) + 1);  // above any process id
  auto& files = platform::FileManager::defaultManager();
  auto write = [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(4096, 'x'); };
  platform::FileManager::defaultManager().createDirectoryAtPath(platform::Sandbox::tmp(), true);
  const std::vector<std::string> leftovers = {
      documents + "tollivance-v2.db.gz",                                            // downloaded, not yet inflated
      documents + "tollivance-v3.db.gz.part-6F9619FF-8B86-D011-B42D-00C04FC964FF",  // copied from another disk
      documents + ".tollivance-v2.db.incoming-4",                                   // being inflated
      documents + ".tollivance-v2.db.incoming-5.inflate-Q7xk2B",                    // the inflater's working file
      documents + "tollivance-v3.db",                                               // stored, not yet named
      documents + "tollivance-v3.db-journal",
      tmp + "downloads-0E984725-C51C-4BF4-9960-E1C80E27ABA0",  // being downloaded
      cacheSave + "." + nobody + ".3.0a1b2c3d.tmp",            // a save its process did not finish
  };
  const std::vector<std::string> kept = {
      documents + "tollivance-v1.db",  // the current database
      documents + "tollivance-v4.db",  // the waiting one
      documents + "notes.db",          // not the refresh's
      documents + "config.json",
      documents + "notes.db.inflate-Q7xk2B",  // not an inflated download's
      documents + ".tollivance-v2.db.incoming-5.inflate-Q7xk",
      tmp + "other-0E984725",
      tmp + "downloads-list.txt",
      tmp + "downloads-0e984725-c51c-4bf4-9960-e1c80e27aba0",
      cacheSave + ".1.3.0a1b2c3d.tmp",  // a running process's save
      cacheSave + "." + nobody + ".3.0a1b2c3d.tmp.txt",
      cacheSave + "." + nobody + ".tmp",
      cache.substr(0, cache.rfind('/') + 1) + ".settings.plist." + nobody + ".3.0a1b2c3d.tmp",  // another file's
  };
  for (const auto& path : leftovers) write(path);
  ASSERT_TRUE(files.copyItemAtPath(documents + "tollivance-v1.db", documents + "tollivance-v4.db"));
  for (const auto& path : kept)
    if (!files.fileExistsAtPath(path)) write(path);
  defaults().setObject(platform::Value("tollivance-v4.db"), kNewDbNameDefaultsKey);
  // Names a refresh noted: the ones in use and the app's own stay whatever the list says.
  defaults().setObject(
      platform::Value(platform::Array{platform::Value("tollivance-v2.db.gz"), platform::Value("tollivance-v3.db.gz"),
                                      platform::Value("tollivance-v3.db"), platform::Value("tollivance-v1.db"),
                                      platform::Value("tollivance-v4.db"), platform::Value("config.json"),
                                      platform::Value("../Library/Preferences")}),
      kPendingContentFilesKey);
  defaults().synchronize();

  launchAndWait();
  EXPECT_TRUE(waitFor([&] {
    for (const auto& path : leftovers)
      if (files.fileExistsAtPath(path)) return false;
    return true;
  })) << "the leftovers are removed";
  for (const auto& path : leftovers) EXPECT_FALSE(files.fileExistsAtPath(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(files.fileExistsAtPath(path)) << path;
  EXPECT_TRUE(files.fileExistsAtPath(platform::Sandbox::preferences()));
  EXPECT_TRUE(defaults().objectForKey(kPendingContentFilesKey).isNull());
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v1.db");
}

}  // namespace
}  // namespace startup_test
