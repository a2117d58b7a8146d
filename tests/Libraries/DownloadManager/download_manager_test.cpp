/*
 * Drives the download manager against a local HTTP test server and records each delegate callback.
 * It checks which responses are saved to their destination, how many downloads run at once, how
 * failures, cancels and length limits are reported, and that no temporary file is left behind.
 * Each test registers server handlers, queues downloads with addDownloadWithFilename, then spins
 * the main loop with runMainUntil until the recorder has counted the expected number of ends. A
 * Gate holds server handlers so tests can inspect downloads while requests are still open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Libraries/DownloadManager/DownloadManager.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "tests/support/Gate.h"
#include "tests/support/server/TestServer.h"

namespace {

using platform::Data;
using platform::FileManager;
using platform::Url;
using tollivance_test::TestServer;

// Delegate that keeps every callback. events holds them as text in arrival order, finished and
// failed keep the downloads themselves, and dataCalls counts received-data notifications.
class Recorder : public DownloadManagerDelegate {
 public:
  std::vector<std::string> events;
  std::vector<std::shared_ptr<Download>> finished, failed;
  int dataCalls = 0;
  void downloadManagerDownloadDidFinishLoading(const std::shared_ptr<DownloadManager>&,
                                               const std::shared_ptr<Download>& d) override {
    events.push_back("finished " + d->url().path());
    finished.push_back(d);
  }
  void downloadManagerDownloadDidFail(const std::shared_ptr<DownloadManager>&,
                                      const std::shared_ptr<Download>& d) override {
    events.push_back("failed " + d->url().path());
    failed.push_back(d);
  }
  void downloadManagerDownloadDidReceiveData(const std::shared_ptr<DownloadManager>&,
                                             const std::shared_ptr<Download>&) override {
    ++dataCalls;
  }
  void didFinishLoadingAllForManager(const std::shared_ptr<DownloadManager>&) override { events.push_back("all done"); }
  // Counts downloads that have ended either way; tests spin the main loop until it reaches a
  // target.
  std::size_t ends() const { return finished.size() + failed.size(); }
};

using tollivance_test::Gate;

// Returns the file's bytes as text, or "<missing>" when it can't be read, so an absent file
// differs from any expected body, including an empty one.
std::string readFile(const std::string& path) {
  auto d = FileManager::defaultManager().contentsAtPath(path);
  return d ? std::string(d->begin(), d->end()) : "<missing>";
}

// Lists the sandbox temporary folder; tests expect it empty after every end, whether the download
// succeeded or failed.
std::vector<std::string> tmpEntries() {
  return *FileManager::defaultManager().contentsOfDirectoryAtPath(platform::Sandbox::tmp());
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  TestServer server{12};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // The recorder is the delegate for every download this manager runs.
  std::shared_ptr<DownloadManager> manager = DownloadManager::create(recorder);
  std::string docs = platform::Sandbox::documents();
  Url url(const std::string& path) { return *Url::URLWithString(server.url(path)); }
};

TEST_F(DownloadManagerTest, SavesOnlyBodiesThatAnswerTheRequest) {
  // This is 3 MiB + 17 = 3145745 bytes, large enough to arrive in several data callbacks.
  const std::string big(3 * 1024 * 1024 + 17, 'z');
  server.on("GET", "/ok",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  server.on("GET", "/created", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("made", "text/plain");
  });
  server.on("GET", "/moved",
            [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(server.url("/created")); });
  server.on("GET", "/nowhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;  // no Location: not followed
    res.set_content("redirect body", "text/plain");
  });
  server.on("GET", "/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not found page", "text/html");
  });
  server.on("GET", "/error", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });

  struct Case {
    const char* path;
    long long code;  // 0: saved
    std::string body;
  };
  // Only 2xx responses with a body are saved, and redirects are followed: /moved lands on the body
  // of /created. A 302 without Location, a 204, a 404 and a 503 each fail with the status as the
  // error code and leave no destination file.
  const Case cases[] = {
      {"/ok", 0, big},     {"/created", 0, "made"}, {"/moved", 0, "made"}, {"/nowhere", 302, ""},
      {"/empty", 204, ""}, {"/missing", 404, ""},   {"/error", 503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case waits for exactly one end, so the lists are cleared per case. events is not
    // cleared, and its last entry must be the all-done notice after every case.
    recorder->finished.clear();
    recorder->failed.clear();
    // For example, /ok is saved to docs/outok.bin.
    std::string dest = docs + "/out" + std::string(c.path).substr(1) + ".bin";
    manager->addDownloadWithFilename(dest, url(c.path));
    ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 1; }));
    if (c.code == 0) {
      ASSERT_EQ(recorder->finished.size(), 1u);
      EXPECT_EQ(readFile(dest), c.body);
      EXPECT_FALSE(recorder->finished[0]->error());
      // The reported length equals the size of the saved body.
      EXPECT_EQ(recorder->finished[0]->progressContentLength(), static_cast<long long>(c.body.size()));
    } else {
      ASSERT_EQ(recorder->failed.size(), 1u);
      auto& error = recorder->failed[0]->error();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, "com.vantor.tollivance");
      EXPECT_EQ(error->code, c.code);
      // userInfo names the step that failed and carries the HTTP response as an object.
      EXPECT_EQ(error->userInfo.get("message"), platform::Value("bad HTTP response status code"));
      EXPECT_EQ(error->userInfo.get("function"), platform::Value("-[Download connection:didReceiveResponse:]"));
      EXPECT_TRUE(error->userInfo.get("NSHTTPURLResponse").isObject());
      EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(dest));
    }
    EXPECT_FALSE(recorder->events.empty());
    EXPECT_EQ(recorder->events.back(), "all done");
    EXPECT_TRUE(tmpEntries().empty());  // the temporary file is gone either way
    // Ended downloads are removed from the manager's list.
    EXPECT_TRUE(manager->downloads().empty());
  }
  EXPECT_GT(recorder->dataCalls, 1);  // the big body came in chunks
}

TEST_F(DownloadManagerTest, RunsFourAtOnceAndStartsTheNextAsOneEnds) {
  Gate gate;
  server.on("GET", "/f/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
    gate.wait();
    res.set_content("file " + req.matches[1].str(), "text/plain");
  });
  for (int i = 1; i <= 5; ++i)
    manager->addDownloadWithFilename(docs + "/f" + std::to_string(i), url("/f/" + std::to_string(i)));
  // With no limit set, four downloads run at once and the fifth waits unstarted.
  EXPECT_EQ(manager->countActiveDownloads(), 4);
  EXPECT_EQ(manager->countUnstartedDownloads(), 1);
  EXPECT_FALSE(manager->downloads()[4]->isDownloading());
  // All four requests must reach the server before one is let through the gate.
  ASSERT_TRUE(server.waitForRequestCount(4));

  gate.open();
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 1; }));
  EXPECT_EQ(manager->countActiveDownloads(), 4);  // the fifth took the free place
  // The finished download left the list, so the fifth now sits at index 3 and is running.
  EXPECT_TRUE(manager->downloads()[3]->isDownloading());
  // Releases the four requests still waiting at the gate.
  gate.open(4);
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 5; }));
  EXPECT_EQ(recorder->finished.size(), 5u);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(readFile(docs + "/f" + std::to_string(i)), "file " + std::to_string(i));
  EXPECT_EQ(recorder->events.back(), "all done");
}

TEST_F(DownloadManagerTest, AFailureStartsTheNextDownload) {
  // With one download at a time, the second starts only after the 404 ends the first, which fixes
  // the event order.
  manager->setMaxConcurrentDownloads(1);
  server.on("GET", "/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  manager->addDownloadWithFilename(docs + "/a", url("/missing"));
  manager->addDownloadWithFilename(docs + "/b", url("/ok"));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 2; }));
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed /missing", "finished /ok", "all done"}));
}

TEST_F(DownloadManagerTest, ReplacesTheDestinationAndMakesItsFolder) {
  server.on("GET", "/new",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "text/plain"); });
  // A stale file at the first destination must be replaced, and the second destination needs two
  // missing folders created.
  ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(docs + "/db.gz", Data{'o', 'l', 'd'}));
  manager->addDownloadWithFilename(docs + "/db.gz", url("/new"));
  manager->addDownloadWithFilename(docs + "/deep/er/db.gz", url("/new"));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 2; }));
  EXPECT_EQ(recorder->finished.size(), 2u);
  EXPECT_EQ(readFile(docs + "/db.gz"), "new");
  EXPECT_EQ(readFile(docs + "/deep/er/db.gz"), "new");
  auto entries = *FileManager::defaultManager().contentsOfDirectoryAtPath(docs);
  EXPECT_EQ(entries, (std::vector<std::string>{"db.gz", "deep"}));  // no staging copies left
  EXPECT_TRUE(tmpEntries().empty());
}

// A destination on another file system than the temporary folder gets a copy (a rename cannot
// cross), complete before it replaces what was there.
TEST_F(DownloadManagerTest, ReplacesADestinationOnAnotherFileSystem) {
  // Needs /dev/shm on a different device from the sandbox temporary folder; otherwise the test is
  // skipped.
  struct stat tmpStat {
  }, shmStat{};
  if (::stat(platform::Sandbox::tmp().c_str(), &tmpStat) != 0 || ::stat("/dev/shm", &shmStat) != 0 ||
      tmpStat.st_dev == shmStat.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char folder[] = "/dev/shm/download-test-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place, so folder then holds the created path.
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string destination = std::string(folder) + "/db.gz";
  server.on("GET", "/new",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("new", "text/plain"); });
  ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(destination, Data{'o', 'l', 'd'}));
  manager->addDownloadWithFilename(destination, url("/new"));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 1; }));
  EXPECT_EQ(recorder->finished.size(), 1u);
  EXPECT_EQ(readFile(destination), "new");
  // Only the destination remains in the folder on the other file system.
  EXPECT_EQ(*FileManager::defaultManager().contentsOfDirectoryAtPath(folder), (std::vector<std::string>{"db.gz"}));
  EXPECT_TRUE(tmpEntries().empty());
  std::error_code ignored;
  // Cleanup errors are ignored so they cannot fail the test.
  std::filesystem::remove_all(folder, ignored);
}

TEST_F(DownloadManagerTest, AFileWhereTheFolderShouldBeFails) {
  server.on("GET", "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  // A regular file named taken sits where the destination's folder must be created.
  ASSERT_TRUE(FileManager::defaultManager().createFileAtPath(docs + "/taken", Data{'f'}));
  manager->addDownloadWithFilename(docs + "/taken/file", url("/x"));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 1; }));
  ASSERT_EQ(recorder->failed.size(), 1u);
  auto& error = recorder->failed[0]->error();
  ASSERT_TRUE(error);
  // The error has code -1 and userInfo naming the step and the blocking path; the file in the way
  // keeps its content.
  EXPECT_EQ(error->code, -1);
  EXPECT_EQ(error->userInfo.get("message"), platform::Value("Unable to create directory; file exists by that name"));
  EXPECT_EQ(error->userInfo.get("function"), platform::Value("-[Download createFolderForPath:]"));
  EXPECT_EQ(error->userInfo.get("folder"), platform::Value(docs + "/taken"));
  EXPECT_EQ(readFile(docs + "/taken"), "f");
}

TEST_F(DownloadManagerTest, ConnectionErrorsAndUnloadableURLsFail) {
  // A URL the platform cannot load fails inside addDownloadWithFilename, before the main loop
  // runs.
  manager->addDownloadWithFilename(docs + "/a", *Url::URLWithString("mailto:someone@example.com"));
  ASSERT_EQ(recorder->failed.size(), 1u);  // at once
  EXPECT_EQ(recorder->failed[0]->error()->userInfo.get("message"), platform::Value("Unable to create NSURLConnection"));

  // Destroying the server after taking its URL leaves an address nothing listens on, so the
  // connection itself fails.
  auto closed = std::make_unique<TestServer>();
  std::string gone = closed->url("/x");
  closed.reset();
  manager->addDownloadWithFilename(docs + "/b", *Url::URLWithString(gone));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 2; }));
  ASSERT_EQ(recorder->failed.size(), 2u);
  EXPECT_EQ(recorder->failed[1]->error()->domain, platform::kURLErrorDomain);  // the platform's error as it came
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(docs + "/b"));
}

TEST_F(DownloadManagerTest, ABodyPastTheLimitFailsAndLeavesNoFile) {
  const std::string body(300000, 'b');
  server.on("GET", "/sized",
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  server.on("GET", "/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // No length announced: the limit is found while the body arrives.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      sink.write(body.data() + offset, std::min<std::size_t>(65536, body.size() - offset));
      return true;
    });
  });
  // The limit is 100000 against a 300000-byte body. The chunked handler writes 65536 bytes at a
  // time, so its total passes the limit during the second write, at 131072 bytes.
  manager->setMaximumContentLength(100000);
  manager->addDownloadWithFilename(docs + "/sized", url("/sized"));
  manager->addDownloadWithFilename(docs + "/chunked", url("/chunked"));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 2; }));
  ASSERT_EQ(recorder->failed.size(), 2u);
  for (auto& d : recorder->failed) {
    ASSERT_TRUE(d->error());
    EXPECT_EQ(d->error()->userInfo.get("message"), platform::Value("download exceeds the maximum length"));
    // The counted length stays at or below the limit, and neither destination file is created.
    EXPECT_LE(d->progressContentLength(), 100000);
    EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(d->filename()));
  }
  EXPECT_TRUE(tmpEntries().empty());

  manager->setMaximumContentLength(body.size());  // exactly the limit is fine
  manager->addDownloadWithFilename(docs + "/exact", url("/chunked"));
  ASSERT_TRUE(platform::runMainUntil([&] { return recorder->ends() == 3; }));
  EXPECT_EQ(readFile(docs + "/exact"), body);
}

TEST_F(DownloadManagerTest, CancelAllReportsEachAndStartsNothing) {
  Gate gate;
  server.on("GET", "/slow/(\\d+)", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
  // Two downloads run and the third stays unstarted, so cancelAll meets both a running and a
  // waiting download.
  manager->setMaxConcurrentDownloads(2);
  for (int i = 1; i <= 3; ++i)
    manager->addDownloadWithFilename(docs + "/s" + std::to_string(i), url("/slow/" + std::to_string(i)));
  ASSERT_TRUE(server.waitForRequestCount(2));
  auto third = manager->downloads()[2];
  // cancelAll reports synchronously. Every download, started or not, goes to the failed callback
  // in queue order, and all-done follows once.
  manager->cancelAll();
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"failed /slow/1", "failed /slow/2", "failed /slow/3", "all done"}));
  EXPECT_FALSE(third->isDownloading());
  EXPECT_FALSE(third->error());  // a cancel gives no error
  for (auto& d : recorder->failed) EXPECT_FALSE(d->error());
  EXPECT_TRUE(manager->downloads().empty());
  gate.open(3);
  platform::runMainUntilIdle();
  // Opening the gate lets the two held requests finish. The count staying at 2 shows the third
  // request was never sent and nothing started after the cancel.
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_TRUE(tmpEntries().empty());
  EXPECT_FALSE(FileManager::defaultManager().fileExistsAtPath(docs + "/s1"));
}

TEST_F(DownloadManagerTest, AReleasedManagerStopsReportingButTheFileIsWritten) {
  Gate gate;
  server.on("GET", "/db", [&](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("database", "text/plain");
  });
  manager->addDownloadWithFilename(docs + "/db", url("/db"));
  // The weak reference observes the download's lifetime without keeping it alive.
  std::weak_ptr<Download> download = manager->downloads()[0];
  // Releases the manager mid-request. The download still writes its file and is then released,
  // while the recorder hears nothing.
  manager.reset();
  gate.open();
  ASSERT_TRUE(platform::runMainUntil([&] { return FileManager::defaultManager().fileExistsAtPath(docs + "/db"); }));
  ASSERT_TRUE(platform::runMainUntil([&] { return download.expired(); }));
  EXPECT_EQ(readFile(docs + "/db"), "database");
  EXPECT_TRUE(recorder->events.empty());
}

}  // namespace
