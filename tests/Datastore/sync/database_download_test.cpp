// A store made on a remote URL downloads its database file from a local HTTP server, swaps it
// into Documents and refills the pool; failures leave the pool and the old file alone.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Store/SQLiteStore+Download.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"
#include "tests/Datastore/sync/FileContents.h"
#include "tests/support/PortHolder.h"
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
  // The label is spliced into the SQL text as it stands, so labels passed here must not contain a
  // single quote.
  const std::string sql =
      "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT); INSERT INTO items(label) VALUES('" + label + "');";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // The bytes are read only after sqlite3_close, so they are the complete file that later
  // downloads and on-disk copies are compared against.
  return readFile(path);
}

// The label stored in the file the pool's "default" connection works on.
std::string labelThroughPool() {
  // Reads through the shared pool rather than the file, so a result of "new" shows the pool was
  // reopened on the replaced file, not just that the bytes changed.
  auto db = DbPool::sharedInstance().getConn();
  auto rs = db->load("SELECT label FROM items");
  // A failed query or an empty table both give "", which never equals the "old" or "new" labels
  // the tests expect.
  if (!rs || !rs->next()) return "";
  return rs->stringForColumnIndex(0).value_or("");
}

// The temporary download files in Documents.
std::vector<std::string> temporaryFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(platform::Sandbox::documents())) {
    std::string name = entry.path().filename().string();
    // rfind with start position 0 only checks position 0, so this is a prefix test: only names
    // beginning with the download prefix are collected.
    if (name.rfind(kDatabaseDownloadTemporaryPrefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// The bytes gzip-compressed, then cut to `keep` bytes (all when negative).
std::string gzipped(const std::string& bytes, long keep = -1) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, which makes zlib use its
  // default allocator.
  z_stream z{};
  // Window bits of 15 + 16 select a gzip wrapper (header and trailer) instead of a zlib one,
  // matching the Content-Encoding: gzip the handlers send.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst-case output size, so one deflate call with Z_FINISH can finish the
  // stream without looping; the extra 32 bytes are slack.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Shrinks the buffer from the worst-case bound to the bytes actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  // Cutting after the full stream is built removes its end; keeping half the length, as the
  // unfinished-gzip case does, drops the gzip trailer so the stream can never finish decoding.
  if (keep >= 0) out.resize(static_cast<std::size_t>(keep));
  return out;
}

// Expected pool layout: a "default" entry plus "db1" to "dbN" clones, all on one path; for example
// clones = 2 gives {default, p}, {db1, p}, {db2, p}, matching a store made with 2 as its second
// argument.
Paths poolOn(const std::string& path, std::int64_t clones) {
  Paths paths{{"default", path}};
  for (std::int64_t i = 1; i <= clones; ++i) paths.emplace_back("db" + std::to_string(i), path);
  return paths;
}

// Each test installs a remote loader that runs the real download and records how it ended, so
// tests can wait on results_ instead of polling the pool.
class DatabaseDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    documents_ = platform::Sandbox::documents();
    // The served copy is built in tmp, not Documents, so it neither shows up in temporaryFiles()
    // nor occupies the download's destination name.
    served_ = makeDatabase(platform::Sandbox::tmp() + "/served.db", "new");
    // The handler reads served_ at request time through this, so it always answers with the bytes
    // SetUp built.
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
      // Keeping the returned operation in operation_ holds a shared reference to it for the rest
      // of the test; the callback appends one entry to results_ and resultPaths_ per finished
      // download.
      operation_ = startDatabaseDownload(store, url, [this](bool refilled, const std::string& path) {
        results_.push_back(refilled);
        resultPaths_.push_back(path);
      });
    });
  }
  // Clears the loader, whose lambda captures this; RemoteStoresDownloadByDefault shows that a null
  // loader still leaves remote stores downloading.
  void TearDown() override { SQLiteStore::setRemoteLoader(nullptr); }

  // An existing database "content.db" in Documents with the pool open on it.
  std::string openOldDatabase() {
    const std::string path = documents_ + "/content.db";
    oldBytes_ = makeDatabase(path, "old");
    // The local store goes out of scope at the end of this method, but the pool it opened stays on
    // the file: later checks still expect poolOn(path, 1) and the label "old".
    SQLiteStore opened(Url::fileURLWithPath(path), 1);
    EXPECT_EQ(labelThroughPool(), "old");
    return path;
  }

  // Dereferences the parsed URL without a check, so the server's URL text must parse.
  Url url(const std::string& path) { return *Url::URLWithString(server_.url(path)); }
  bool waitForResult() {
    // Pumps the main queue until a download has reported; a false return lets the ASSERT fail
    // instead of the test hanging.
    return platform::runMainUntil([this] { return !results_.empty(); }, 10);
  }

  // The local HTTP server all tests talk to; handlers may be registered or replaced on it inside a
  // test.
  tollivance_test::TestServer server_;
  std::string documents_;
  std::string served_;
  // The old file's bytes, kept so failure tests can check the file on disk was not touched.
  std::string oldBytes_;
  // Holds the operation started by the loader for the fixture's lifetime.
  std::shared_ptr<NetHTTPRequestOperation> operation_;
  std::vector<bool> results_;
  std::vector<std::string> resultPaths_;
};

TEST_F(DatabaseDownloadTest, StoreOnHttpURLDownloadsReplacesTheFileAndRefillsThePool) {
  const std::string path = openOldDatabase();
  // A stray "temp.db" already in Documents; the download must not append to it or reuse it, as the
  // byte comparison below checks.
  writeFile(documents_ + "/temp.db", "left over from an earlier try");

  auto store = SQLiteStore::create(url("/content/content.db"), 2);
  // The operation is set as soon as create returns, so the download starts inside create, through
  // the loader installed in SetUp.
  ASSERT_TRUE(operation_);
  // Until the file has arrived the pool keeps the connections it had.
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 1));

  ASSERT_TRUE(waitForResult());
  // Exactly one report, and it says the pool was refilled.
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(resultPaths_[0], path);
  EXPECT_TRUE(readFile(path) == served_);  // the stale temp.db was not appended to
  // Every prefixed temporary file has been moved or removed by the time the result is reported.
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  // The clone count now comes from the new store (2) instead of the old one (1).
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 2));
  EXPECT_EQ(labelThroughPool(), "new");
  // The file itself was requested, not a folder below it.
  EXPECT_EQ(server_.lastRequest()->path, "/content/content.db");
}

TEST_F(DatabaseDownloadTest, DownloadWithoutAnEarlierFileFillsAnEmptyPool) {
  auto store = SQLiteStore::create(url("/content/content.db"), 1);
  // With no earlier file the pool holds no connections until the download is in place.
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
  // A port the test holds where nothing listens.
  const tollivance_test::PortHolder closed;
  // The port is held by the test, so nothing can bind it and the connection is refused, a failure
  // at transport level rather than an HTTP status.
  const int closedPort = closed.port();
  const std::vector<std::string> failing = {
      server_.url("/broken/content.db"),
      "http://127.0.0.1:" + std::to_string(closedPort) + "/content/content.db",
  };
  for (const std::string& text : failing) {
    // waitForResult only waits for a non-empty list, so each round must start from an empty one.
    results_.clear();
    // Asks for 3 clones; the pool staying at 1 below shows a failed download never refills the
    // pool.
    auto store = SQLiteStore::create(*Url::URLWithString(text), 3);
    ASSERT_TRUE(waitForResult()) << text;
    EXPECT_EQ(results_, std::vector<bool>{false}) << text;
    // The 500 case uses the same last component as the open file, so the old content.db must
    // survive a failed download aimed at it.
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
        // The first chunk writes 100 bytes so the temporary file becomes non-empty; the next call
        // blocks in the server until the test releases it.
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
  // Polls until the download's temporary file exists, then until it holds bytes, so the removal
  // happens mid-transfer.
  ASSERT_TRUE(platform::runMainUntil([&] { return temporaryFiles().size() == 1; }, 10));
  const std::string temporary = documents_ + "/" + temporaryFiles().front();
  ASSERT_TRUE(platform::runMainUntil([&] { return std::filesystem::file_size(temporary) > 0; }, 10));
  // Removing the file while the download still holds it open means the rest of the body is written
  // into the open stream but there is nothing to move into place.
  std::filesystem::remove(temporary);
  // Releases the held handler so the body can end and the swap can be attempted and fail.
  server_.release();
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_TRUE(readFile(path) == oldBytes_);
  EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 1));
  EXPECT_EQ(labelThroughPool(), "old");
}

// An answer of 200 whose body is no whole, sound database never replaces the good one, and
// its temporary file is removed.
TEST_F(DatabaseDownloadTest, BodyThatIsNoSoundDatabaseChangesNothing) {
  const std::string path = openOldDatabase();
  std::string damaged = served_;
  // Overwrites up to 300 bytes from offset 4196, inside the second 4096-byte page, so the header
  // stays intact while the page content is spoiled.
  for (std::size_t i = 4096 + 100; i < 4096 + 400 && i < damaged.size(); ++i) damaged[i] = '\x5a';
  // The first half of a good file: a valid header with pages missing.
  const std::string half = served_.substr(0, served_.size() / 2);
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> answer;
  };
  const Case cases[] = {
      {"an error page", [](httplib::Response& res) { res.set_content("<html>try later</html>", "text/html"); }},
      {"another file",
       [](httplib::Response& res) { res.set_content(std::string(8192, 'x'), "application/octet-stream"); }},
      {"a damaged database",
       [damaged](httplib::Response& res) { res.set_content(damaged, "application/octet-stream"); }},
      {"a body cut short without a length",
       [half](httplib::Response& res) {
         // Chunked encoding carries no length, so ending after half the bytes looks like a
         // complete body to the client; only a check of the file itself can reject it.
         res.set_chunked_content_provider("application/octet-stream", [half](size_t offset, httplib::DataSink& sink) {
           if (offset == 0) sink.write(half.data(), half.size());
           else sink.done();
           return true;
         });
       }},
      {"an unfinished gzip stream",
       [this](httplib::Response& res) {
         // The cut keeps half of the full gzip stream, so the decoded body ends early and the
         // stream never completes.
         const std::string cut = gzipped(served_, static_cast<long>(gzipped(served_).size() / 2));
         res.set_header("Content-Encoding", "gzip");
         res.set_chunked_content_provider("application/octet-stream", [cut](size_t offset, httplib::DataSink& sink) {
           if (offset == 0) sink.write(cut.data(), cut.size());
           else sink.done();
           return true;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    results_.clear();
    // Re-registers the same route for each case; capturing c by reference is valid because each
    // round waits for its result before the loop moves on.
    server_.on("GET", "/bad/content.db", [&c](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    auto store = SQLiteStore::create(url("/bad/content.db"), 1);
    ASSERT_TRUE(waitForResult());
    EXPECT_EQ(results_, std::vector<bool>{false});
    EXPECT_TRUE(readFile(path) == oldBytes_);
    EXPECT_EQ(DbPool::sharedInstance().paths(), poolOn(path, 1));
    EXPECT_EQ(labelThroughPool(), "old");
    // A rejected body's temporary file is removed rather than left in Documents.
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
  }
  // A whole database sent gzip-encoded is fine.
  results_.clear();
  // Gzip encoding alone is not a failure: the body is decoded before it is checked.
  server_.on("GET", "/zipped/content.db", [this](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(gzipped(served_), "application/octet-stream");
  });
  auto store = SQLiteStore::create(url("/zipped/content.db"), 1);
  ASSERT_TRUE(waitForResult());
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(labelThroughPool(), "new");
}

TEST(DownloadedDatabaseCheck, LengthHeaderPagesAndIntegrity) {
  const std::string path = platform::Sandbox::tmp() + "/checked.db";
  const std::string bytes = makeDatabase(path, "x");
  // A nullopt result means the file passed; -1 stands for no known length, so only the file itself
  // is checked.
  EXPECT_EQ(validateDownloadedDatabase(path, -1), std::nullopt);
  EXPECT_EQ(validateDownloadedDatabase(path, static_cast<long long>(bytes.size())), std::nullopt);
  // A file one byte shorter than the announced length is rejected, as is one missing its last 4096
  // bytes or holding only the header text.
  EXPECT_NE(validateDownloadedDatabase(path, static_cast<long long>(bytes.size()) + 1), std::nullopt);
  writeFile(path, bytes.substr(0, bytes.size() - 4096));  // whole pages missing
  EXPECT_NE(validateDownloadedDatabase(path, -1), std::nullopt);
  writeFile(path, "SQLite format 3");
  EXPECT_NE(validateDownloadedDatabase(path, -1), std::nullopt);
  // A path that does not exist is rejected too, not passed.
  EXPECT_NE(validateDownloadedDatabase(platform::Sandbox::tmp() + "/absent.db", -1), std::nullopt);
}

// Two downloads at once write into files of their own.
TEST_F(DatabaseDownloadTest, DownloadsAtOnceUseTheirOwnTemporaryFiles) {
  const std::string a = makeDatabase(platform::Sandbox::tmp() + "/a.db", "first");
  const std::string b = makeDatabase(platform::Sandbox::tmp() + "/b.db", "second");
  // Builds a handler that sends the first 1000 bytes at once and holds the rest until released,
  // keeping both downloads in progress at the same time.
  auto slow = [this](const std::string& bytes) {
    return [this, bytes](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, bytes](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write(bytes.data(), 1000);
                                         } else {
                                           server_.holdUntilReleased();
                                           sink.write(bytes.data() + 1000, bytes.size() - 1000);
                                           sink.done();
                                         }
                                         return true;
                                       });
    };
  };
  server_.on("GET", "/one/first.db", slow(a));
  server_.on("GET", "/two/second.db", slow(b));
  // A local store on a file that does not exist, used only as the target both downloads report to.
  SQLiteStore first(Url::fileURLWithPath(documents_ + "/none.db"), 1);
  std::vector<bool> done;
  auto one =
      startDatabaseDownload(first, url("/one/first.db"), [&](bool ok, const std::string&) { done.push_back(ok); });
  auto two =
      startDatabaseDownload(first, url("/two/second.db"), [&](bool ok, const std::string&) { done.push_back(ok); });
  ASSERT_TRUE(one && two);
  // Both temporary files exist right after the two starts return, one per download.
  EXPECT_EQ(temporaryFiles().size(), 2u);
  // Waits until both requests have reached the server before releasing, so both are held at the
  // same time.
  ASSERT_TRUE(server_.waitForRequestCount(2));
  server_.release();
  ASSERT_TRUE(platform::runMainUntil([&] { return done.size() == 2; }, 10));
  EXPECT_EQ(done, (std::vector<bool>{true, true}));
  // Each file lands under the last component of its own URL, not under the store's none.db.
  EXPECT_TRUE(readFile(documents_ + "/first.db") == a);
  EXPECT_TRUE(readFile(documents_ + "/second.db") == b);
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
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
  // Dereferences each parsed URL, so every case text must parse.
  for (const Case& c : cases) EXPECT_EQ(databasePathForURL(*Url::URLWithString(c.url)), c.expected) << c.url;

  // No usable name (or no remote scheme): nothing starts and the pool stays empty.
  SQLiteStore store(Url::fileURLWithPath(docs + "/absent.db"), 1);
  // The server root has no file name, and a file URL is not remote, so both calls return nullptr
  // without sending a request or touching the pool.
  EXPECT_EQ(startDatabaseDownload(store, *Url::URLWithString(server_.url("/")), nullptr), nullptr);
  EXPECT_EQ(startDatabaseDownload(store, Url::fileURLWithPath(docs + "/absent.db"), nullptr), nullptr);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(DbPool::sharedInstance().size(), 0u);
}

TEST_F(DatabaseDownloadTest, InstalledLoaderDownloadsForEveryRemoteStore) {
  // Replaces the fixture's loader, so results_ stays empty; the test waits on the pool's paths
  // instead of waitForResult.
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
  // With no loader installed, a remote store still downloads and refills the pool.
  SQLiteStore::setRemoteLoader(nullptr);
  auto store = SQLiteStore::create(url("/content/content.db"), 1);
  ASSERT_TRUE(platform::runMainUntil(
      [this] { return DbPool::sharedInstance().paths() == poolOn(documents_ + "/content.db", 1); }, 10));
  EXPECT_EQ(labelThroughPool(), "new");
}

}  // namespace
