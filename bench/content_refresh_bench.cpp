// The content-database refresh against plain libcurl and zlib, in one run, on the local service
// publishing a 20 MB content database:
//   - ours: ContentRefresh::requestDatabase to "dataChangedNotification": the descriptor through
//     RequestHelper, the download through DownloadManager (temporary file, copied into Documents),
//     the bounded inflate and the defensive check off the main thread, the names, the new store and
//     its likes table on the main thread;
//   - raw: libcurl fetches the same descriptor and the same archive into a file, then zlib inflates
//     that file into another file;
//   - reference: the raw work and the checks ours makes, with the libraries alone: the descriptor's
//     "dburl" read as JSON, the inflate bounded, the database opened read-only and defensively, its
//     pages checked and its six tables looked up, then moved into place, opened and given a likes
//     table.
// The times and their ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/models/AppModels.h"
#include "app/startup/AppContext.h"
#include "app/startup/ContentRefresh.h"
#include "network/http/NetLog.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "service/Service.h"
#include "service/ServiceContent.h"

namespace {

constexpr std::size_t kDatabaseBytes = 20u << 20;
constexpr double kWait = 120;

struct Fixture {
  std::unique_ptr<service::Service> service;
  std::shared_ptr<AppContext> context = std::make_shared<AppContext>();
  std::shared_ptr<ContentRefresh> refresh;
  std::string descriptorURL;
  std::string archiveURL;
  std::size_t archiveBytes = 0;
  std::size_t databaseBytes = 0;
  bool firstLoad = true;
  int changed = 0;
  int failed = 0;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    const std::string root = bench::scratchFolder("tollivance-refresh-bench");
    platform::Sandbox::setRoot(root);
    platform::RunLoop::setMainThread();
    registerAppModels();  // the main bundle is the source tree's resources folder
    NetSetLogEnabled(false);

    made->service = std::make_unique<service::Service>();
    made->service->start();
    made->service->content().publishNewerContent(kDatabaseBytes);
    const std::string archive = made->service->content().archive(made->service->origin());  // built once, before timing
    made->archiveBytes = archive.size();
    made->descriptorURL = made->service->baseURL() + "content/" + kContentDescriptorPath;
    made->archiveURL = made->service->origin() + "/content/db/" + made->service->content().archiveName();

    ContentRefresh::Environment env;
    env.contentResourceEndpoint = [made] { return made->service->baseURL() + "content/"; };
    env.firstLoad = [made] { return made->firstLoad; };
    env.setFirstLoad = [made](bool v) { made->firstLoad = v; };
    env.context = [made] { return made->context; };
    made->refresh = ContentRefresh::create(env);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(
        made, [made](const platform::Notification&) { ++made->changed; }, kDataChangedNotification);
    center.addObserver(
        made, [made](const platform::Notification&) { ++made->failed; }, kDataNotChangedNotification);
    return made;
  }();
  return *f;
}

void BM_OursRefresh(benchmark::State& state) {
  auto& f = fixture();
  auto& defaults = platform::UserDefaults::standardUserDefaults();
  for (auto _ : state) {
    // An older stamp and the first-load switch: every round downloads, inflates and switches.
    defaults.setObject(platform::Value(1), kLastModdateKey);
    f.firstLoad = true;
    const int before = f.changed;
    f.failed = 0;
    f.refresh->requestDatabase();
    if (!platform::runMainUntil([&] { return f.changed > before || f.failed > 0; }, kWait) || f.failed) {
      state.SkipWithError("refresh failed");
      return;
    }
  }
  auto name = defaults.stringForKey(kCurrentDbNameDefaultsKey);
  std::error_code ec;
  f.databaseBytes = name ? std::filesystem::file_size(platform::Sandbox::documents() + "/" + *name, ec) : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.archiveBytes));
}

size_t toString(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

size_t toFile(char* ptr, size_t size, size_t nmemb, void* userdata) {
  return std::fwrite(ptr, size, nmemb, static_cast<FILE*>(userdata)) * size;
}

// Inflates `from` into `to`; false on corrupt data or when the output would pass `limit` bytes.
bool inflateFile(const std::string& from, const std::string& to,
                 std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "wb");
  bool ok = in && out;
  z_stream z{};
  ok = ok && inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
  std::vector<unsigned char> inBuf(256 * 1024), outBuf(256 * 1024);
  int rc = Z_OK;
  while (ok && rc != Z_STREAM_END) {
    z.avail_in = static_cast<uInt>(std::fread(inBuf.data(), 1, inBuf.size(), in));
    if (z.avail_in == 0) {
      ok = false;
      break;
    }
    z.next_in = inBuf.data();
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) ok = false;
      if (z.total_out > limit) ok = false;
      std::fwrite(outBuf.data(), 1, outBuf.size() - z.avail_out, out);
    } while (ok && rc != Z_STREAM_END && z.avail_out == 0);
  }
  inflateEnd(&z);
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return ok;
}

void BM_CurlZlib(benchmark::State& state) {
  auto& f = fixture();
  const std::string archive = platform::Sandbox::tmp() + "/raw.db.gz";
  const std::string database = platform::Sandbox::tmp() + "/raw.db";
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1");
  for (auto _ : state) {
    std::string descriptor;
    curl_easy_setopt(easy, CURLOPT_URL, f.descriptorURL.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &toString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &descriptor);
    bool ok = curl_easy_perform(easy) == CURLE_OK && descriptor.find("dburl") != std::string::npos;
    FILE* out = std::fopen(archive.c_str(), "wb");
    curl_easy_setopt(easy, CURLOPT_URL, f.archiveURL.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &toFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    ok = ok && out && curl_easy_perform(easy) == CURLE_OK;
    if (out) std::fclose(out);
    ok = ok && inflateFile(archive, database);
    if (!ok) {
      state.SkipWithError("fetch or inflate failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.archiveBytes));
}

// The checks ours makes on an inflated database before it switches to it: opened read-only with
// SQLite's defensive settings, every page checked (quick_check), the reader's six tables present.
bool checkDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  int defensive = -1, trusted = -1;
  ok = ok && sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive) == SQLITE_OK && defensive == 1;
  ok = ok && sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &trusted) == SQLITE_OK && trusted == 0;
  // Every page, as ours checks a download before it switches to it.
  sqlite3_stmt* check = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_step(check) == SQLITE_ROW && sqlite3_column_text(check, 0) &&
       std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
  sqlite3_finalize(check);
  sqlite3_stmt* find = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND lower(name) = ?", -1, &find,
                                nullptr) == SQLITE_OK;
  for (const char* table :
       {"channels", "categories", "category_channels", "channel_articles", "articles", "article_contents"}) {
    if (!ok) break;
    sqlite3_bind_text(find, 1, table, -1, SQLITE_STATIC);
    ok = sqlite3_step(find) == SQLITE_ROW;
    sqlite3_reset(find);
  }
  sqlite3_finalize(find);
  sqlite3_close(db);
  return ok;
}

// The database switched to: opened as the store opens it, with its likes table.
bool openWithLikes(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db,
                          "PRAGMA cache_size=100; PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = ON; "
                          "CREATE TABLE IF NOT EXISTS likes (id INTEGER PRIMARY KEY, article_id TEXT, liked INTEGER)",
                          nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void BM_Reference(benchmark::State& state) {
  auto& f = fixture();
  const std::string archive = platform::Sandbox::tmp() + "/reference.db.gz";
  const std::string incoming = platform::Sandbox::tmp() + "/.reference.db.incoming";
  const std::string database = platform::Sandbox::tmp() + "/reference.db";
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1");
  for (auto _ : state) {
    std::string descriptor;
    curl_easy_setopt(easy, CURLOPT_URL, f.descriptorURL.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &toString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &descriptor);
    bool ok = curl_easy_perform(easy) == CURLE_OK;
    auto parsed = nlohmann::json::parse(descriptor, nullptr, false);
    ok = ok && parsed.is_object() && parsed.contains("dburl") && parsed["dburl"].is_string();
    FILE* out = std::fopen(archive.c_str(), "wb");
    curl_easy_setopt(easy, CURLOPT_URL, f.archiveURL.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &toFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
    ok = ok && out && curl_easy_perform(easy) == CURLE_OK;
    if (out) std::fclose(out);
    ok = ok && inflateFile(archive, incoming, 4 * kDatabaseBytes) && checkDatabase(incoming);
    std::remove(archive.c_str());
    ok = ok && std::rename(incoming.c_str(), database.c_str()) == 0 && openWithLikes(database);
    if (!ok) {
      state.SkipWithError("fetch, inflate or check failed");
      break;
    }
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.archiveBytes));
}

BENCHMARK(BM_OursRefresh)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_CurlZlib)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_Reference)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  auto& f = fixture();
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  auto time = [&](const char* name) { return reporter.real(name); };
  double ours = time("BM_OursRefresh"), raw = time("BM_CurlZlib"), reference = time("BM_Reference");
  std::printf(
      "\ncontent database %.1f MB (archive %.1f MB): refresh %.1f ms, libcurl + zlib to a file %.1f ms, "
      "the same with our checks %.1f ms (medians); ours / raw = %.2f, ours / reference = %.2f\n",
      f.databaseBytes / 1048576.0, f.archiveBytes / 1048576.0, ours, raw, reference, raw > 0 ? ours / raw : 0.0,
      reference > 0 ? ours / reference : 0.0);
  f.service->stop();
  return 0;
}
