// The content-database refresh against the local service: descriptor, download, inflate, checks,
// name bookkeeping, switch, notifications and the retry alert.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Datastore/Database/SqlDatabase.h"
#include "app/startup/ContentRefresh.h"
#include "app/util/NSData+GZIP.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "service/ServiceContent.h"
#include "tests/app/AppServicesFixture.h"
#include "tests/support/TestHost.h"

namespace app_test {
namespace {

using platform::Data;
using platform::NotificationCenter;

// Answers the retry alert the way the application delegate does: a new check.
class RetryDelegate : public platform::UIAlertViewDelegate {
 public:
  // Weak, so an alert answered after the fixture has dropped the refresh starts no check.
  std::weak_ptr<ContentRefresh> refresh;
  int clicks = 0;
  // Counts every click, but only an alert carrying the retry tag starts a new check.
  void alertViewClickedButtonAtIndex(platform::UIAlertView& alert, long) override {
    ++clicks;
    if (alert.tag() == kContentRetryAlertTag)
      if (auto r = refresh.lock()) r->requestDatabase();
  }
};

// Lists the file names directly inside a folder. With the error_code overload, a missing folder
// gives an empty set instead of throwing.
std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// What identifies the people the service knows: login names, staff numbers and names.
std::set<std::string> servicePeople() {
  // Collects the values from the seed fixture that identify a person. On users, "username" and
  // "name" are optional. On user_info rows all three keys are required, because at() throws when
  // one is absent.
  std::ifstream in(tollivance_test::sourceDir() + "/service/fixtures/seed.json");
  const nlohmann::json seed = nlohmann::json::parse(in);
  std::set<std::string> values;
  for (const auto& user : seed.at("users"))
    for (const char* key : {"username", "name"})
      if (user.contains(key)) values.insert(user[key].get<std::string>());
  for (const auto& row : seed.at("resources").at("user_info").at("rows"))
    for (const char* key : {"username", "fempcode", "flocalname"}) values.insert(row.at(key).get<std::string>());
  return values;
}

// What a content database holds beyond the news: each row of a table the news reader does not
// read, and each cell that names one of `people`. `rows` counts the rows looked at.
std::vector<std::string> beyondTheNews(const std::string& path, const std::set<std::string>& people, int& rows) {
  // These are the tables the news reader reads. Any row in another table is reported.
  static const std::set<std::string> news = {
      "categories", "channels", "category_channels", "articles", "channel_articles", "article_contents", "likes"};
  std::vector<std::string> found;
  sqlite3* db = nullptr;
  // An open failure becomes a single finding, so the caller's comparison with an empty list fails
  // and shows the path.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + path};
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  // Lists the user tables; SQLite's own sqlite_ tables are skipped.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const std::string& table : tables) {
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      // Each row of a table outside the news set is reported once, and its cells are still checked
      // for people.
      if (!news.count(table)) found.push_back("a row in " + table);
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // sqlite3_column_text gives null for NULL cells and converts numbers to text, so staff
        // numbers stored as integers still match their digits.
        const unsigned char* cell = sqlite3_column_text(st, i);
        if (cell && people.count(reinterpret_cast<const char*>(cell)))
          found.push_back(table + " names " + reinterpret_cast<const char*>(cell));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return found;
}

class ContentRefreshTest : public AppServicesTest {
 protected:
  void SetUp() override {
    AppServicesTest::SetUp();
    host = std::make_unique<tollivance_test::TestHost>();
    retry = std::make_shared<RetryDelegate>();
    ContentRefresh::Environment env;
    // Each callback reads the fixture field when it is called, so tests can change endpoint or
    // firstLoad after the refresh has been created.
    env.contentResourceEndpoint = [this] { return endpoint; };
    env.firstLoad = [this] { return firstLoad; };
    env.setFirstLoad = [this](bool value) { firstLoad = value; };
    env.context = [this] { return context; };
    env.alertDelegate = retry;
    // Set after the lambdas are made but before any check, which is enough because the lambdas
    // read it at call time.
    endpoint = service->baseURL() + "content/";
    refresh = ContentRefresh::create(env);
    retry->refresh = refresh;

    auto& center = NotificationCenter::defaultCenter();
    // Each outcome notification goes into events. Changes to the defaults are logged separately by
    // noteDefaults.
    for (const char* name : {kDataChangedNotification, kDataNotChangedNotification, kDatabaseDidDownloadNotification})
      center.addObserver(
          this, [this](const platform::Notification& n) { noteNotification(n.name); }, name);
    center.addObserver(
        this, [this](const platform::Notification&) { noteDefaults(); }, platform::kUserDefaultsDidChangeNotification);
  }

  void TearDown() override {
    // Observers are removed first, so nothing posted while the refresh and host shut down lands in
    // events. The refresh is reset before the host it may show alerts on.
    NotificationCenter::defaultCenter().removeObserver(this);
    refresh.reset();
    host.reset();
    AppServicesTest::TearDown();
  }

  // A first install: nothing stored, no store open.
  void beFirstInstall() {
    // Clearing both names and the open store makes the refresh treat this as a first install, with
    // no database in use and nothing waiting.
    defaults().removeObjectForKey(kCurrentDbNameDefaultsKey);
    defaults().removeObjectForKey(kNewDbNameDefaultsKey);
    context->setSqliteStore(nullptr);
    firstLoad = true;
    initialStore = nullptr;
    events.clear();
  }
  // A database in use: the seed copy under "tollivance.db".
  void useSeed(platform::Value stamp = platform::Value()) {
    defaults().setObject(platform::Value("tollivance.db"), kCurrentDbNameDefaultsKey);
    if (!stamp.isNull()) defaults().setObject(stamp, kLastModdateKey);
    defaults().synchronize();
    firstLoad = false;
    initialStore = context->sqliteStore();
    events.clear();
  }

  void noteNotification(const std::string& name) {
    std::string entry = name;
    // After a switch, the new store already has its likes table.
    auto store = context->sqliteStore();
    // The suffix is added only when the open store differs from the one in use at setup. A
    // download that only waits is logged by its bare name, and one that switched at once gets a
    // suffix.
    if (name == kDatabaseDidDownloadNotification && store && store != initialStore)
      entry += store->isSchemaExist("Likes") ? " (new store, likes table)" : " (new store)";
    events.push_back(entry);
  }
  // Logs only changes of the current name and skips removals. lastCurrent survives events.clear(),
  // so the same name set again is not logged twice.
  void noteDefaults() {
    auto current = defaults().stringForKey(kCurrentDbNameDefaultsKey).value_or("");
    if (current != lastCurrent) {
      lastCurrent = current;
      if (!current.empty()) events.push_back("currentDbName=" + current);
    }
  }

  // Runs one check to its outcome: a content notification (after a download, the last one).
  void check() {
    // Waits for one more outcome than before, then drains the main loop, so notifications that
    // follow the first outcome, such as data changed after did download, are in events too.
    std::size_t before = outcomes();
    refresh->requestDatabase();
    ASSERT_TRUE(waitFor([&] { return outcomes() > before; }));
    platform::runMainUntilIdle();
  }
  std::size_t outcomes() const {
    std::size_t n = 0;
    for (auto& e : events)
      if (e == kDataChangedNotification || e == kDataNotChangedNotification ||
          e.rfind(kDatabaseDidDownloadNotification, 0) == 0)
        ++n;
    return n;
  }
  int archiveDownloads() const {
    int n = 0;
    // Counts only archive fetches under /content/db/, not descriptor requests.
    for (auto& r : service->receivedRequests()) n += r.path.rfind("/content/db/", 0) == 0 ? 1 : 0;
    return n;
  }
  std::string newestTitle() {
    auto store = context->sqliteStore();
    if (!store) return "<no store>";
    Outcome outcome = run([&](StoreSuccessBlock s, StoreFailureBlock f) {
      store->performQueryRaw("SELECT * FROM articles ORDER BY createddate DESC LIMIT 1", "Articles", s, f);
    });
    auto array = outcome.array();
    return array && array->count() ? text(array->valueAtIndex(0), "title") : "<none>";
  }
  bool documentsHas(const std::string& name) {
    return platform::FileManager::defaultManager().fileExistsAtPath(platform::Sandbox::documents() + "/" + name);
  }
  std::string descriptorWith(const std::string& stampJson, const std::string& dburl) {
    // stampJson goes in unquoted, so callers pass a number, quoted digits or null. For example,
    // ("5000", "u") gives {"lastmoddate": 5000, "dburl": "u"}.
    return "{\"lastmoddate\": " + stampJson + ", \"dburl\": \"" + dburl + "\"}";
  }

  std::unique_ptr<tollivance_test::TestHost> host;
  std::shared_ptr<RetryDelegate> retry;
  std::shared_ptr<ContentRefresh> refresh;
  std::string endpoint;
  bool firstLoad = false;
  std::vector<std::string> events;
  std::string lastCurrent;
  // The store open when useSeed ran, or null after beFirstInstall.
  std::shared_ptr<SQLiteStore> initialStore;
};

TEST_F(ContentRefreshTest, AFirstInstallDownloadsStoresAndSwitchesAtOnce) {
  beFirstInstall();
  check();
  const std::string name = "tollivance-v1.db";
  EXPECT_EQ(archiveDownloads(), 1);
  // With no database in use, the downloaded one is switched to at once. The name is set, then did
  // download reports a new store that already has its likes table, then data changed.
  EXPECT_EQ(events,
            (std::vector<std::string>{"currentDbName=" + name,
                                      std::string(kDatabaseDidDownloadNotification) + " (new store, likes table)",
                                      kDataChangedNotification}));
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), name);
  // Nothing is left waiting after an immediate switch.
  EXPECT_TRUE(defaults().objectForKey(kNewDbNameDefaultsKey).isNull());
  EXPECT_EQ(ContentRefresh::stampValue(defaults().objectForKey(kLastModdateKey)), service->content().stamp());
  EXPECT_FALSE(firstLoad);
  EXPECT_TRUE(documentsHas(name));
  EXPECT_FALSE(documentsHas("tollivance-v1.db.gz"));                    // the archive is not kept
  EXPECT_EQ(newestTitle(), service::ContentPublisher::newestTitle(1));  // the app shows the new content

  // The same descriptor again, also after a relaunch: no second download.
  events.clear();
  check();
  // A new refresh object with first load off, as after a relaunch. It finds the stored stamp equal
  // to the published one and downloads nothing.
  refresh = ContentRefresh::create(
      {[this] { return endpoint; }, [] { return false; }, [](bool) {}, [this] { return context; }, retry});
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification, kDataNotChangedNotification}));
  EXPECT_EQ(archiveDownloads(), 1);
}

TEST_F(ContentRefreshTest, NeitherTheSeedNorADownloadedDatabaseHoldsAPerson) {
  // Every user gets both files: the seed with the app, the published one after logging in.
  beFirstInstall();
  check();
  const std::set<std::string> people = servicePeople();
  // Guards against an empty or short people set, which would let the test below pass without
  // checking anything.
  ASSERT_GE(people.size(), 10u);
  for (const std::string& path :
       {AppSettings::seedDatabasePath(), platform::Sandbox::documents() + "/tollivance-v1.db"}) {
    SCOPED_TRACE(path);
    int rows = 0;
    EXPECT_EQ(beyondTheNews(path, people, rows), std::vector<std::string>{});
    // Requires more than 300 rows, so an empty or unreadable database cannot pass as clean.
    EXPECT_GT(rows, 300);  // the news itself is there
  }
}

TEST_F(ContentRefreshTest, AnInstallThatGotStaffRowsBeforeGetsTheNewsAloneInTheirPlace) {
  // The database in use came with staff rows, and the stamp the service published with them
  // (version 1's, before the rows were taken out) was applied.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(databasePath.c_str(), &db), SQLITE_OK);
  // Adds a staff row to the database in use (databasePath comes from the base fixture) to stand
  // for content that was published with such rows.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO user_info (username, fempcode, flocalname) VALUES ('u2', '10002', '李娜')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  useSeed(platform::Value(static_cast<std::int64_t>(1778000001000)));
  check();
  ASSERT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-v1.db");
  // The switch opens the downloaded database, and the old file with the staff row is removed in
  // the background, which is why the check below waits.
  refresh->refreshDatabase();
  EXPECT_TRUE(
      waitFor([&] { return listing(platform::Sandbox::documents()) == std::set<std::string>{"tollivance-v1.db"}; }));
  int rows = 0;
  EXPECT_EQ(beyondTheNews(platform::Sandbox::documents() + "/tollivance-v1.db", servicePeople(), rows),
            std::vector<std::string>{});
}

TEST_F(ContentRefreshTest, WithoutTheDocumentsEndpointTheSettingsAddressIsUsed) {
  // No configuration document yet: the content folder's address comes from the app's setting.
  ::setenv("TOLLIVANCE_URL_DOWNLOAD_DB", endpoint.c_str(), 1);
  // With endpoint empty, the refresh falls back to the address in this environment variable. It is
  // unset right after the check, so no other test uses it.
  endpoint.clear();
  beFirstInstall();
  check();
  ::unsetenv("TOLLIVANCE_URL_DOWNLOAD_DB");
  EXPECT_EQ(archiveDownloads(), 1);
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v1.db");
}

TEST_F(ContentRefreshTest, StampsCompareAsIntegersWhetherNumbersOrDigits) {
  const long long published = service->content().stamp();
  struct Case {
    const char* name;
    platform::Value stored;
    std::string offered;  // JSON
    bool downloads;
  };
  const Case cases[] = {
      {"number stored, same digits offered", platform::Value(published), "\"" + std::to_string(published) + "\"",
       false},
      {"digits stored, same number offered", platform::Value(std::to_string(published)), std::to_string(published),
       false},
      {"older offered", platform::Value(published), std::to_string(published - 1), false},
      {"null offered with a stamp stored", platform::Value(published), "null", false},
      {"newer digits offered", platform::Value(published - 1), "\"" + std::to_string(published) + "\"", true},
  };
  // A digit string and a number compare equal, an older or null offer downloads nothing, and only
  // a strictly newer stamp downloads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useSeed(c.stored);
    // Clears any name left waiting by an earlier case, so each case starts from the seed alone.
    defaults().removeObjectForKey(kNewDbNameDefaultsKey);
    int before = archiveDownloads();
    service->content().setDescriptorOverride(
        descriptorWith(c.offered, "{origin}/content/db/" + service->content().archiveName()));
    check();
    EXPECT_EQ(archiveDownloads() - before, c.downloads ? 1 : 0);
    EXPECT_EQ(events.front(),
              c.downloads ? std::string(kDatabaseDidDownloadNotification) : std::string(kDataNotChangedNotification));
  }
  // stampValue rejects a string with trailing letters and a null value, and accepts a signed digit
  // string such as "-5".
  EXPECT_FALSE(ContentRefresh::stampValue(platform::Value("12a")));
  EXPECT_FALSE(ContentRefresh::stampValue(platform::Value()));
  EXPECT_EQ(ContentRefresh::stampValue(platform::Value("-5")), -5);
}

TEST_F(ContentRefreshTest, WithADatabaseInUseTheDownloadWaitsForTheRefreshButton) {
  useSeed(platform::Value(1000));
  const std::string seedTitle = newestTitle();
  check();
  // With a database in use, the download is only staged: did download is posted without data
  // changed, and the current name and stamp stay as they were.
  EXPECT_EQ(events, (std::vector<std::string>{kDatabaseDidDownloadNotification}));  // no data changed
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-v1.db");
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance.db");
  EXPECT_EQ(defaults().objectForKey(kLastModdateKey), platform::Value(1000));
  EXPECT_EQ(newestTitle(), seedTitle);

  // A relaunch knows the waiting database's stamp: nothing is downloaded again.
  refresh = ContentRefresh::create(
      {[this] { return endpoint; }, [] { return false; }, [](bool) {}, [this] { return context; }, retry});
  // After the relaunch above, the stamp of the waiting database counts as known, so the same offer
  // is not downloaded again.
  events.clear();
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_EQ(archiveDownloads(), 1);

  // The refresh button switches; the database switched away from is removed.
  events.clear();
  refresh->refreshDatabase();
  // refreshDatabase posts these without waiting, because events is checked right after the call.
  EXPECT_EQ(events, (std::vector<std::string>{"currentDbName=tollivance-v1.db", kDataChangedNotification}));
  EXPECT_TRUE(defaults().objectForKey(kNewDbNameDefaultsKey).isNull());
  EXPECT_EQ(ContentRefresh::stampValue(defaults().objectForKey(kLastModdateKey)), service->content().stamp());
  EXPECT_EQ(newestTitle(), service::ContentPublisher::newestTitle(1));
  EXPECT_FALSE(documentsHas("tollivance.db"));

  // A newer publication waits again; the one after it replaces the waiting one, which goes at the
  // next switch.
  service->content().publishNewerContent();
  // Version 2 is staged. Version 3 then replaces it as the waiting name, but the version 2 file
  // stays until the next switch.
  events.clear();
  check();
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-v2.db");
  service->content().publishNewerContent();
  check();
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-v3.db");
  EXPECT_TRUE(documentsHas("tollivance-v2.db"));
  refresh->refreshDatabase();
  // After the switch, both older files are removed in the background, so the listing is polled
  // until only the version 3 file is left.
  EXPECT_EQ(newestTitle(), service::ContentPublisher::newestTitle(3));
  // Files switched away from are removed in the background.
  EXPECT_TRUE(
      waitFor([&] { return listing(platform::Sandbox::documents()) == std::set<std::string>{"tollivance-v3.db"}; }));
}

TEST_F(ContentRefreshTest, ADatabaseOfTheSameNameAsTheOneInUseGetsItsOwnFile) {
  useSeed(platform::Value(1000));
  // The descriptor names an archive that would unpack to the name of the file in use, so the
  // download is stored under a "-2" suffix instead of overwriting it.
  service->content().putFile("tollivance.db.gz", service->content().archive(service->origin()));
  service->content().setDescriptorOverride(descriptorWith("5000", "{origin}/content/db/tollivance.db.gz"));
  check();
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-2.db");
  refresh->refreshDatabase();
  EXPECT_EQ(newestTitle(), service::ContentPublisher::newestTitle(1));
  EXPECT_TRUE(
      waitFor([&] { return listing(platform::Sandbox::documents()) == std::set<std::string>{"tollivance-2.db"}; }));
}

TEST_F(ContentRefreshTest, AFailedDownloadEndsTheCheckWithItsError) {
  // What home shows after a pull-down: the check's end carries why nothing came, whichever step
  // failed (here the archive the descriptor names is not there).
  useSeed(platform::Value(1000));
  service->content().setDescriptorOverride(descriptorWith("5000", "{origin}/content/db/missing.db.gz"));
  std::vector<bool> withError;
  auto& center = NotificationCenter::defaultCenter();
  // The observer is removed before the assertion. Exactly one not-changed outcome must arrive, and
  // it must carry an error under kContentCheckErrorKey.
  auto ended = center.addObserverForName(
      kDataNotChangedNotification, platform::Value(), nullptr,
      [&](const platform::Notification& n) { withError.push_back(!n.userInfo.get(kContentCheckErrorKey).isNull()); });
  check();
  center.removeObserver(ended);
  EXPECT_EQ(withError, (std::vector<bool>{true}));
}

TEST_F(ContentRefreshTest, TheRetryAlertAppearsOnlyWithoutADatabase) {
  // The descriptor request gets 404 here, so the check ends without a download.
  endpoint = service->baseURL() + "nowhere/";  // the descriptor is not found
  useSeed();
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  // A database is in use, so the failure shows no alert.
  EXPECT_FALSE(host->visibleAlert());

  beFirstInstall();
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  auto alert = host->visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Vantor");
  EXPECT_EQ(alert->message(), "無法下載資料");
  EXPECT_EQ(alert->numberOfButtons(), 1);
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "請重試");
  EXPECT_EQ(alert->tag(), 1999);

  // The button checks again; now the descriptor is there.
  endpoint = service->baseURL() + "content/";
  events.clear();
  // Answering button 0 reaches RetryDelegate, which starts a new check. That check now finds the
  // descriptor and switches at once, since this is a first install.
  ASSERT_TRUE(host->answerAlert(0));
  ASSERT_TRUE(waitFor([&] { return !events.empty() && events.back() == kDataChangedNotification; }));
  EXPECT_EQ(retry->clicks, 1);
  EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance-v1.db");

  // A failed download without a database: the alert and an outcome for waiting screens.
  beFirstInstall();
  // The descriptor is found but its archive is missing. With no database in use, the alert is
  // shown again alongside the not-changed outcome.
  service->content().setDescriptorOverride(descriptorWith("9000000000000", "{origin}/content/db/missing.db.gz"));
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_TRUE(host->visibleAlert());
}

TEST_F(ContentRefreshTest, HostileDescriptorsChangeNothingOutsideDocumentsAndKeepTheOldDatabase) {
  const std::string root = platform::Sandbox::root();
  const std::string documents = platform::Sandbox::documents();
  const std::string good = service->content().archive(service->origin());

  Data huge = *gzippedData(Data(4096, 'x'));
  // The last four bytes of a gzip stream record the uncompressed length. Setting them all to 0xFF
  // claims about 4 GiB for 4096 bytes of content.
  for (int i = 0; i < 4; ++i) huge[huge.size() - 4 + i] = 0xFF;  // claims 4 GiB
  std::string noTables;
  {
    // A real SQLite file that the reader cannot use.
    const std::string path = platform::Sandbox::tmp() + "/other.db";
    // A valid SQLite file with only a channels table. It is removed from tmp once gzipped, so
    // later tmp listings are not affected.
    auto db = SqlDatabase::databaseWithPath(path);
    ASSERT_TRUE(db->open());
    db->executeUpdate("CREATE TABLE channels (id INTEGER)");
    db->executeUpdate("INSERT INTO channels VALUES (1)");
    db->close();
    auto bytes = *platform::FileManager::defaultManager().contentsAtPath(path);
    auto gz = *gzippedData(bytes);
    noTables.assign(gz.begin(), gz.end());
    std::filesystem::remove(path);
  }
  std::string notSqlite;
  {
    // Inflates cleanly but is not an SQLite file.
    auto gz = *gzippedData(Data(100000, 'q'));
    notSqlite.assign(gz.begin(), gz.end());
  }
  // The first half of a good archive, so the gzip stream ends early.
  Data cut(good.begin(), good.begin() + good.size() / 2);

  struct Case {
    const char* name;
    // Percent-encoded in the request; servedName is how the service decodes it. For example,
    // "..%2F..%2Fx.gz" is served as "../../x.gz".
    std::string dburl;       // under {origin}/content/db/
    std::string servedName;  // as the service decodes it
    std::string bytes;
  };
  const Case cases[] = {
      {"traversal, 4 GiB claim", "..%2F..%2Fx.gz", "../../x.gz", std::string(huge.begin(), huge.end())},
      {"traversal, not SQLite", "..%2F..%2F..%2Fy.db.gz", "../../../y.db.gz", notSqlite},
      {"missing tables", "t.db.gz", "t.db.gz", noTables},
      {"cut short", "c.db.gz", "c.db.gz", std::string(cut.begin(), cut.end())},
      {"folder steps only", "..%2F..", "../..", good},
      {"short name", "gz", "gz", good},
  };
  useSeed(platform::Value(1000));
  const std::string seedTitle = newestTitle();
  // Taken before any case, so each case can show that nothing was added next to Documents.
  const auto rootBefore = listing(root);
  // Where the traversal names point: next to the sandbox root.
  const std::filesystem::path above = std::filesystem::path(root).parent_path();
  // The absence check below runs only if no x.gz was already there before the test.
  const bool hadArchive = std::filesystem::exists(above / "x.gz");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->content().putFile(c.servedName, c.bytes);
    // Far above the stored 1000, so every case offers a newer stamp and reaches the download.
    service->content().setDescriptorOverride(descriptorWith("9000000000000", "{origin}/content/db/" + c.dburl));
    events.clear();
    check();
    // Every case ends the same way: not changed, names and stamp untouched, only the in-use file
    // in Documents, and no alert, because a database is in use.
    EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
    EXPECT_EQ(defaults().stringForKey(kCurrentDbNameDefaultsKey), "tollivance.db");
    EXPECT_TRUE(defaults().objectForKey(kNewDbNameDefaultsKey).isNull());
    EXPECT_EQ(defaults().objectForKey(kLastModdateKey), platform::Value(1000));
    EXPECT_EQ(listing(documents), (std::set<std::string>{"tollivance.db"}));
    EXPECT_EQ(listing(root), rootBefore);
    EXPECT_FALSE(host->visibleAlert());
  }
  if (!hadArchive) {
    EXPECT_FALSE(std::filesystem::exists(above / "x.gz"));
  }
  EXPECT_EQ(newestTitle(), seedTitle);

  // A usable database behind a traversal name lands inside Documents under the last component.
  service->content().putFile("../../z.db.gz", good);
  service->content().setDescriptorOverride(descriptorWith("9000000000000", "{origin}/content/db/..%2F..%2Fz.db.gz"));
  events.clear();
  check();
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "z.db");
  EXPECT_EQ(listing(documents), (std::set<std::string>{"tollivance.db", "z.db"}));

  // An archive larger than a database may be is not fetched whole.
  refresh->setMaximumDatabaseSize(1 << 20);
  service->content().putFile("big.db.gz", std::string(3 << 20, 'b'));
  service->content().setDescriptorOverride(descriptorWith("9050000000000", "{origin}/content/db/big.db.gz"));
  events.clear();
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_EQ(listing(documents), (std::set<std::string>{"tollivance.db", "z.db"}));
  EXPECT_TRUE(listing(platform::Sandbox::tmp()).empty());

  // Only web addresses are fetched.
  service->content().setDescriptorOverride(descriptorWith("9100000000000", "file:///etc/passwd.gz"));
  events.clear();
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "z.db");
}

TEST_F(ContentRefreshTest, ADatabaseNeverTakesANameOfTheAppsOwnFiles) {
  const std::string good = service->content().archive(service->origin());
  useSeed(platform::Value(1000));
  long long stamp = 9000000000000;
  // The stamp is raised for every name, so each offer counts as newer than the last.
  for (const std::string& name :
       {std::string("config_temp.json"), std::string("config.json"), std::string("config.bak")}) {
    SCOPED_TRACE(name);
    service->content().putFile(name + ".gz", good);
    service->content().setDescriptorOverride(
        descriptorWith(std::to_string(++stamp), "{origin}/content/db/" + name + ".gz"));
    events.clear();
    check();
    auto stored = defaults().stringForKey(kNewDbNameDefaultsKey);
    ASSERT_TRUE(stored);
    // The database is staged under some name other than the configuration file's, and no file of
    // that name is created.
    EXPECT_NE(*stored, name);
    EXPECT_FALSE(documentsHas(name));
  }
  // A companion file's name cannot be made a database's.
  service->content().putFile("tollivance.db-journal.gz", good);
  service->content().setDescriptorOverride(
      descriptorWith(std::to_string(++stamp), "{origin}/content/db/tollivance.db-journal.gz"));
  events.clear();
  check();
  EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  EXPECT_FALSE(documentsHas("tollivance.db-journal"));
}

TEST_F(ContentRefreshTest, ALaterCheckReplacesARunningDownload) {
  useSeed(platform::Value(1000));
  // A listener on 127.0.0.1 that never answers: the first archive download hangs.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroing the address leaves the port at 0, so bind picks a free port, which getsockname then
  // reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Connections complete into the listen backlog but are never accepted or answered, so the
  // archive download hangs.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/slow.db.gz";

  service->content().setDescriptorOverride(descriptorWith("5000", silent));
  refresh->requestDatabase();
  // Waits until the hanging download has actually started before a second check is requested.
  ASSERT_TRUE(waitFor([&] { return refresh->downloadManager() && !refresh->downloadManager()->downloads().empty(); }));
  auto first = refresh->downloadManager()->downloads().front();
  // nullopt restores the service's normal descriptor for the next check.
  service->content().setDescriptorOverride(std::nullopt);
  check();
  ::close(listener);
  EXPECT_FALSE(first->isDownloading());  // stopped, and it reported nothing
  // Only the second check reports. The stopped first download posts nothing, and tmp holds none of
  // its partial data.
  EXPECT_EQ(events, (std::vector<std::string>{kDatabaseDidDownloadNotification}));
  EXPECT_EQ(defaults().stringForKey(kNewDbNameDefaultsKey), "tollivance-v1.db");
  EXPECT_EQ(listing(platform::Sandbox::documents()), (std::set<std::string>{"tollivance.db", "tollivance-v1.db"}));
  EXPECT_TRUE(listing(platform::Sandbox::tmp()).empty());
}

TEST_F(ContentRefreshTest, ABodyThatIsNotAnObjectIsAFailedCheck) {
  beFirstInstall();
  // An array, a string, a truncated object and null are each a failed check.
  for (const char* body : {"[1, 2]", "\"text\"", "{\"lastmoddate\": 5,", "null"}) {
    SCOPED_TRACE(body);
    service->content().setDescriptorOverride(std::string(body));
    events.clear();
    check();
    EXPECT_EQ(events, (std::vector<std::string>{kDataNotChangedNotification}));
  }
  // The install has no database, so the failures leave the retry alert showing and no archive is
  // requested.
  EXPECT_TRUE(host->visibleAlert());
  EXPECT_EQ(archiveDownloads(), 0);
}

}  // namespace
}  // namespace app_test
