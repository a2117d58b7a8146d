// A store made on a remote URL downloads its database file from a local HTTP server, swaps it
// into Documents and refills the pool; failures leave the pool and the old file alone.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/SQLiteStore+Download.h"
#include "Datastore/SQLiteStore.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"
#include "tests/Datastore/sync/FileContents.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

namespace {

using platform::Url;
using Paths = std::vector<std::pair<std::string, std::string>>;

using sync_test::readFile;
using sync_test::writeFile;

// A real SQLite file with one table "items" holding `label`; answers its bytes.
std::string makeDatabase(const std::string& path, const std::string& label) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string sql = "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT); INSERT INTO items(label) VALUES('" +
                          label + "');";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return readFile(path);
}

// The label stored in the file the pool's "default" connection works on.
std::string labelThroughPool() {
  auto db = DbPool::sharedInstance().getConn();
  auto rs = db->load("SELECT label FROM items");
  if (!rs || !rs->next()) return "";
  return rs->stringForColumnIndex(0).value_or("");
}

Paths poolOn(const std::string& path, std::int64_t clones) {
  Paths paths{{"default", path}};
  for (std::int64_t i = 1; i <= clones; ++i) paths.emplace_back("db" + std::to_string(i), path);
  return paths;
}

class DatabaseDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = platform::Sandbox::documents();
    served_ = makeDatabase(platform::Sandbox::tmp() + "/served.db", "new");
    server_.on("GET", "/content/content.db", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served_, "application/octet-stream");
    });
    server_.on("GET", "/content/missing.db", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // A store made on a remote URL goes through the real download, and the test learns when
    // its end has been handled.
    SQLiteStore::setRemoteLoader([this](SQLiteStore& store, const Url& url) {
      operation_ = startDatabaseDownload(store, url, [this](bool refilled, const std::string& path) {
        results_.push_back(refilled);
        resultPaths_.push_back(path);
      });
    });
  }
  void TearDown() override { SQLiteStore::setRemoteLoader(nullptr); }

  // An existing database "content.db" in Documents with the pool open on it.
  std::string openOldDatabase() {
    const std::string path = documents_ + "/content.db";
    oldBytes_ = makeDatabase(path, "old");
    SQLiteStore opened(Url::fileURLWithPath(path), 1);
    EXPECT_EQ(labelThroughPool(), "old");
    return path;
  }

  Url url(const std::string& path) { return *Url::URLWithString(server_.url(path)); }
  bool waitForResult() {
    return platform::runMainUntil([this] { return !results_.empty(); }, 10);
  }

  tollivance_test::TestServer server_;
  std::string documents_;
  std::string served_;
  std::string oldBytes_;
  std::shared_ptr<NetHTTPRequestOperation> operation_;
  std::vector<bool> results_;
  std::vector<std::string> resultPaths_;
};

TEST_F(DatabaseDownloadTest, StoreOnHttpURLDownloadsReplacesTheFileAndRefillsThePool) {
  const std::string path = openOldDatabase();
  writeFile(documents_ + "/temp.db", "left over from an earlier try");

  auto store = SQLiteStore::create(url("/content/content.db"), 2);
  ASSERT_TRUE(operation_);
  // Until the file has arrived the pool keeps the connections it had.
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 1));

  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(resultPaths_[0], path);
  EXPECT_TRUE(readFile(path) == served_);  // the stale temp.db was not appended to
  EXPECT_FALSE(std::filesystem::exists(documents_ + "/temp.db"));
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 2));
  EXPECT_EQ(labelThroughPool(), "new");
  // The file itself was requested, not a folder below it.
  EXPECT_EQ(server_.lastRequest()->path, "/content/content.db");
}

TEST_F(DatabaseDownloadTest, DownloadWithoutAnEarlierFileFillsAnEmptyPool) {
  auto store = SQLiteStore::create(url("/content/content.db"), 1);
  EXPECT_EQ(DbPool::sharedInstance().size(), 0u);
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_TRUE(readFile(documents_ + "/content.db") == served_);
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(documents_ + "/content.db", 1));
  EXPECT_EQ(labelThroughPool(), "new");
}

TEST_F(DatabaseDownloadTest, FailedDownloadChangesNothing) {
  const std::string path = openOldDatabase();
  // The failing URL names the same file as the one in use.
  server_.on("GET", "/broken/content.db", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("oops", "text/plain");
  });
  int closedPort;
  {
    tollivance_test::TestServer closed;
    closedPort = closed.port();
  }
  const std::vector<std::string> failing = {
      server_.url("/broken/content.db"),
      "http://127.0.0.1:" + std::to_string(closedPort) + "/content/content.db",
  };
  for (const std::string& text : failing) {
    results_.clear();
    auto store = SQLiteStore::create(*Url::URLWithString(text), 3);
    ASSERT_TRUE(waitForResult()) << text;
    EXPECT_EQ(results_, std::vector<bool>{false}) << text;
    EXPECT_TRUE(readFile(path) == oldBytes_) << text;
    EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 1)) << text;
    EXPECT_EQ(labelThroughPool(), "old") << text;
  }
}

TEST_F(DatabaseDownloadTest, FileThatCannotBeMovedIntoPlaceIsReportedAndChangesNothing) {
  const std::string path = openOldDatabase();
  // The downloaded file vanishes before it can be moved into place (the body still arrives,
  // into the open stream): the swap's error is reported, and the old file and pool stay.
  server_.on("GET", "/vanishing/content.db", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(served_.data(), 100);
      } else {
        server_.holdUntilReleased();
        sink.write(served_.data() + 100, served_.size() - 100);
        sink.done();
      }
      return true;
    });
  });
  auto store = SQLiteStore::create(url("/vanishing/content.db"), 1);
  const std::string temporary = documents_ + "/temp.db";
  ASSERT_TRUE(platform::runMainUntil([&] { return std::filesystem::exists(temporary); }, 10));
  std::filesystem::remove(temporary);
  server_.release();
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_TRUE(readFile(path) == oldBytes_);
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 1));
  EXPECT_EQ(labelThroughPool(), "old");
}

TEST_F(DatabaseDownloadTest, FileNameIsASafeLastComponentInDocuments) {
  const std::string docs = platform::Sandbox::documents();
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  } cases[] = {
      {"http://example.test/db/content.db", docs + "/content.db"},
      {"https://example.test/db/content.db?v=2#top", docs + "/content.db"},
      {"ftp://example.test/pub/seed.sqlite", docs + "/seed.sqlite"},
      {"http://example.test/db/..%2F..%2F..%2Fetc%2Fevil.db", docs + "/evil.db"},
      {"http://example.test/db/%2E%2E", std::nullopt},
      {"http://example.test/", std::nullopt},
      {"http://example.test", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(databasePathForURL(*Url::URLWithString(c.url)), c.expected) << c.url;

  // No usable name (or no remote scheme): nothing starts and the pool stays empty.
  SQLiteStore store(Url::fileURLWithPath(docs + "/absent.db"), 1);
  EXPECT_EQ(startDatabaseDownload(store, *Url::URLWithString(server_.url("/")), nullptr), nullptr);
  EXPECT_EQ(startDatabaseDownload(store, Url::fileURLWithPath(docs + "/absent.db"), nullptr), nullptr);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(DbPool::sharedInstance().size(), 0u);
}

TEST_F(DatabaseDownloadTest, InstalledLoaderDownloadsForEveryRemoteStore) {
  installDatabaseDownload();
  auto store = SQLiteStore::create(url("/content/content.db"), 1);
  ASSERT_TRUE(platform::runMainUntil(
      [this] { return DbPool::sharedInstance().paths() == poolOn(documents_ + "/content.db", 1); }, 10));
  EXPECT_EQ(labelThroughPool(), "new");
  EXPECT_TRUE(readFile(documents_ + "/content.db") == served_);
}

}  // namespace

namespace {

TEST_F(DatabaseDownloadTest, RemoteStoresDownloadByDefault) {
  SQLiteStore::setRemoteLoader(nullptr);
  auto store = SQLiteStore::create(url("/content/content.db"), 1);
  ASSERT_TRUE(platform::runMainUntil(
      [this] { return DbPool::sharedInstance().paths() == poolOn(documents_ + "/content.db", 1); }, 10));
  EXPECT_EQ(labelThroughPool(), "new");
}

}  // namespace
