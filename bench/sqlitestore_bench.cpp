// Reading 10,000 rows of a channel-articles table: through SQLiteStore (a Query turned into
// SQL, rows mapped to records and wrapped as DbObjectElements) against a raw sqlite3_step loop
// into plain structs, in the same run. The process keeps freed heap memory as the app does
// (platform::keepFreedHeapMemory), for both sides alike.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Heap.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"
#include "bench/InterleavedMain.h"

using platform::Value;

// Record type that SQLiteStore fills from each channel_articles row. staticModelClass binds its
// eight Value members to columns by name, and Fixture registers that function before the store is
// opened.
class BenchArticles : public DbObject {
  TOLLIVANCE_DB_MODEL(BenchArticles)
 public:
  // These names are the property names given in staticModelClass, and they match both the table's
  // columns and kColumns one for one.
  Value articleId, channelId, title, summary, imageUrl, createdDate, likes, sequence;
};

// The function-local static builds the model description once, on first call, deriving from
// DbObject's model class. Each property pairs a column name, a model_type and the member it is
// stored in. articleId is the identity, matching the table's INTEGER PRIMARY KEY.
const ModelClass& BenchArticles::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<BenchArticles>("BenchArticles", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("channel_articles").setIdentity("articleId");
        c.property("articleId", model_type::Number, &BenchArticles::articleId);
        c.property("channelId", model_type::Number, &BenchArticles::channelId);
        c.property("title", model_type::String, &BenchArticles::title);
        c.property("summary", model_type::String, &BenchArticles::summary);
        c.property("imageUrl", model_type::String, &BenchArticles::imageUrl);
        c.property("createdDate", model_type::Date, &BenchArticles::createdDate);
        c.property("likes", model_type::Number, &BenchArticles::likes);
        c.property("sequence", model_type::Number, &BenchArticles::sequence);
      });
  return cls;
}

namespace {

// Used three ways: the number of rows inserted, the count each benchmark expects back before it
// marks an iteration as an error, and the multiplier for items processed.
constexpr int kRows = 10000;
// Only used to write the plist's databaseColumns entries, where each column's serializedName and
// columnName are both the column's own name.
const char* kColumns[] = {"articleId", "channelId", "title", "summary", "imageUrl", "createdDate", "likes", "sequence"};

// Plain struct the raw loop fills, one field per selected column in SELECT order, so the reference
// pays only for copying values out of sqlite.
struct Article {
  std::int64_t articleId = 0;
  std::int64_t channelId = 0;
  std::string title, summary, imageUrl;
  std::int64_t createdDate = 0;
  std::int64_t likes = 0;
  std::int64_t sequence = 0;
};

// Built once per process. It makes a temporary sandbox root, writes a bundle plist for the model,
// registers the model class, writes kRows rows with raw sqlite calls and opens the SQLiteStore on
// the finished file. All this work happens before the benchmarks run.
struct Fixture {
  std::string root;
  std::string path;
  std::shared_ptr<SQLiteStore> store;

  Fixture() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/sqlitestore_bench.XXXXXX";
    root = mkdtemp(pattern);
    platform::Sandbox::setRoot(root);
    const std::string bundle = root + "/bundle";
    std::filesystem::create_directories(bundle);
    // For the column "likes" the plist gets <key>likes</key> followed by a dict whose
    // serializedName and columnName are both likes.
    std::ofstream plist(bundle + "/BenchArticles.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
             "version=\"1.0\">\n<dict>\n<key>databaseColumns</key>\n<dict>\n";
    for (const char* column : kColumns)
      plist << "<key>" << column << "</key><dict><key>serializedName</key><string>" << column
            << "</string><key>columnName</key><string>" << column << "</string></dict>\n";
    plist << "</dict>\n</dict>\n</plist>\n";
    // Closing flushes the plist, so the file is complete on disk before the bundle path is set and
    // the class is registered.
    plist.close();
    platform::Bundle::setMainBundlePath(bundle);
    ModelClass::registerClasses({&BenchArticles::staticModelClass});

    path = root + "/content.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // BEGIN opens a transaction that the COMMIT below closes, so the 10,000 inserts are committed
    // once rather than once per row.
    sqlite3_exec(db,
                 "CREATE TABLE channel_articles (articleId INTEGER PRIMARY KEY, channelId INTEGER, title TEXT,"
                 " summary TEXT, imageUrl TEXT, createdDate INTEGER, likes INTEGER, sequence INTEGER);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    // One prepared statement is reused for every row: bind, step, then reset. SQLITE_TRANSIENT
    // makes sqlite copy each text, because the strings are destroyed at the end of every loop
    // pass.
    sqlite3_prepare_v2(db, "INSERT INTO channel_articles VALUES (?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    for (int i = 1; i <= kRows; ++i) {
      const std::string title = "Article " + std::to_string(i) + " \xE5\xB7\xA5\xE5\x8E\x82\xE6\x96\xB0\xE9\x97\xBB";
      const std::string summary = "Summary of article " + std::to_string(i) + ", a line of ordinary news text.";
      const std::string image = "http://img.example.com/articles/" + std::to_string(i) + ".jpg";
      sqlite3_bind_int64(insert, 1, i);
      // Every row gets channelId 7, so the benchmarks' channelId = 7 filter matches all kRows
      // rows.
      sqlite3_bind_int64(insert, 2, 7);
      sqlite3_bind_text(insert, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, summary.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, image.c_str(), -1, SQLITE_TRANSIENT);
      // createdDate is 1400000000 + i, so row 3 gets 1400000003. likes cycles through i % 97, so
      // row 100 gets 3.
      sqlite3_bind_int64(insert, 6, 1400000000 + i);
      sqlite3_bind_int64(insert, 7, i % 97);
      // sequence equals i, so ordering by sequence descending returns articleId 10000 first and
      // articleId 1 last.
      sqlite3_bind_int64(insert, 8, i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // The store is opened only after the raw connection has committed and closed, so it sees all
    // rows.
    store = SQLiteStore::create(platform::Url::fileURLWithPath(path), 8);
  }

  // The store is released before remove_all deletes the database file under it. Errors from the
  // removal are ignored.
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// Function-local static, built on first call. main calls it before running anything, so the set-up
// cost is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration builds a fresh Query and takes the row count from the array element passed to the
// success callback. count starts at 0, so if that callback has not run by the time performQuery
// returns, the check below marks the iteration as an error.
void BM_SQLiteStoreQuery(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto query = Query::create();
    query->fieldIsEqualTo("channelId", Value(7));
    query->fieldIsOrderedBy("sequence", 1);
    std::size_t count = 0;
    f.store->performQuery(
        query, "BenchArticles",
        [&count](const DataElementPtr& result, const std::string&) { count = result->asArrayElement()->count(); },
        [&state](const std::optional<platform::Error>&, const std::string&) { state.SkipWithError("query failed"); });
    if (count != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(count);
  }
  // Items are iterations × kRows, so the report shows rows per second. For example, 50 iterations
  // count as 500,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_SQLiteStoreQuery)->Unit(benchmark::kMillisecond);

// Opens its own connection outside the timed loop. Statement preparation, binding, stepping and
// finalizing all happen inside it, on every iteration.
void BM_RawSqliteStep(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open(f.path.c_str(), &db);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT articleId, channelId, title, summary, imageUrl, createdDate, likes, sequence FROM "
                       "channel_articles WHERE channelId = ? ORDER BY sequence DESC",
                       -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, 7);
    std::vector<Article> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Article a;
      a.articleId = sqlite3_column_int64(stmt, 0);
      a.channelId = sqlite3_column_int64(stmt, 1);
      // sqlite3_column_text returns unsigned bytes that stay valid only until the next step, so
      // the text is cast and copied into the std::string at once.
      a.title = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
      a.summary = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      a.imageUrl = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 4));
      a.createdDate = sqlite3_column_int64(stmt, 5);
      a.likes = sqlite3_column_int64(stmt, 6);
      a.sequence = sqlite3_column_int64(stmt, 7);
      rows.push_back(std::move(a));
    }
    sqlite3_finalize(stmt);
    if (rows.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_RawSqliteStep)->Unit(benchmark::kMillisecond);

}  // namespace

// Freed heap memory is kept before anything allocates, so both sides run under it. The fixture is
// built next, outside timing, and the medians are compared only when both benchmarks produced a
// result.
int main(int argc, char** argv) {
  platform::keepFreedHeapMemory();
  fixture();
  bench::MedianReporter reporter;
  bench::runInterleaved(argc, argv, reporter);
  if (reporter.has("BM_SQLiteStoreQuery") && reporter.has("BM_RawSqliteStep")) {
    std::printf("%d rows (medians): SQLiteStore %.2f ms, raw sqlite3_step %.2f ms, ratio %.2fx (target <= 2x)\n", kRows,
                reporter.real("BM_SQLiteStoreQuery"), reporter.real("BM_RawSqliteStep"),
                reporter.ratio("BM_SQLiteStoreQuery", "BM_RawSqliteStep"));
  }
  return 0;
}
