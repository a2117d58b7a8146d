/*
 * ContentPublisher serves everything under "content": a JSON descriptor and gzipped SQLite
 * databases. Each publishNewerContent call raises the version, which changes both the stamp and
 * the archive name the descriptor points to. An archive is built in memory from the seed SQL, with
 * one added article per version and optional padding rows, then serialized, gzipped and cached per
 * origin and version. Files stored by putFile take precedence over generated archives. Every
 * member reads or writes shared state only under mutex_.
 */
#include "service/ServiceContent.h"

#include <httplib.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/ServiceFiles.h"

#ifndef TOLLIVANCE_SERVICE_SEED_SQL
// Default seed script, overridable at build time; the constructor passes it to shippedFile when no
// seed path is given.
#define TOLLIVANCE_SERVICE_SEED_SQL "resources/seed/tollivance.sql"
#endif

namespace service {

namespace {

// After every date of the seed, and after every stamp published while the databases carried staff
// rows: installs that have one fetch the news alone in its place.
constexpr std::int64_t kFirstStamp = 1779000000000;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The search resumes past the inserted text, so a replacement that contains the searched text does
// not loop.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A windowBits of 31 (15 plus 16) makes zlib write a gzip header and trailer. The whole input goes
// through one Z_FINISH call into a buffer of deflateBound plus slack, and any result other than
// Z_STREAM_END throws.
std::string gzip(const unsigned char* data, std::size_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// Doubles single quotes, so it's becomes 'it''s'.
std::string sqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// The error text is copied before sqlite3_free, then rethrown as runtime_error.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string reason = message ? message : "unknown";
    sqlite3_free(message);
    throw std::runtime_error("content database: " + reason);
  }
}

}  // namespace

ContentPublisher::ContentPublisher(std::string seedSql)
    : seedSql_(seedSql.empty() ? shippedFile("tollivance.sql", TOLLIVANCE_SERVICE_SEED_SQL) : std::move(seedSql)) {}

// Only the first part is checked here; answer matches the rest.
bool ContentPublisher::isContentPath(const std::vector<std::string>& parts) {
  return !parts.empty() && parts[0] == "content";
}

std::string ContentPublisher::newestTitle(int version) {
  return "内容更新第" + std::to_string(version) + "期：新的一周 (update " + std::to_string(version) + ")";
}

int ContentPublisher::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// For version 3 this is kFirstStamp plus 3000, so every publish yields a larger stamp.
std::int64_t ContentPublisher::stamp() const {
  std::lock_guard lock(mutex_);
  return kFirstStamp + version_ * 1000;
}

// For version 2 the name is "tollivance-v2.db.gz", so each publish gives clients a new URL.
std::string ContentPublisher::archiveName() const {
  std::lock_guard lock(mutex_);
  return "tollivance-v" + std::to_string(version_) + ".db.gz";
}

// The new minimum applies only to archives built from now on; archives already cached for earlier
// versions stay as they were.
void ContentPublisher::publishNewerContent(std::size_t minimumDatabaseBytes) {
  std::lock_guard lock(mutex_);
  ++version_;
  minimumBytes_ = minimumDatabaseBytes;
}

void ContentPublisher::setDescriptorOverride(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  descriptorOverride_ = std::move(text);
}

void ContentPublisher::putFile(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(bytes);
}

// Passing nullopt to setDescriptorOverride brings back this generated form. The lock is released
// before stamp() and archiveName() are called, because both take mutex_ themselves.
std::string ContentPublisher::descriptor(const std::string& origin) const {
  std::unique_lock lock(mutex_);
  if (descriptorOverride_) {
    std::string text = *descriptorOverride_;
    replaceAll(text, "{origin}", origin);
    return text;
  }
  lock.unlock();
  return "{\"lastmoddate\": " + std::to_string(stamp()) + ", \"dburl\": \"" + origin + "/content/db/" + archiveName() +
         "\"}";
}

// The cache key is the origin, a space and the version. The build runs outside the lock. If two
// builds of the same key race, emplace keeps the first one stored and returns it.
std::string ContentPublisher::archive(const std::string& origin) {
  int version;
  std::size_t minimum;
  {
    std::lock_guard lock(mutex_);
    version = version_;
    minimum = minimumBytes_;
    auto it = built_.find(origin + " " + std::to_string(version));
    if (it != built_.end()) return it->second;
  }
  std::string made = buildArchive(version, minimum);
  std::lock_guard lock(mutex_);
  return built_.emplace(origin + " " + std::to_string(version), std::move(made)).first->second;
}

std::string ContentPublisher::buildArchive(int version, std::size_t minimumBytes) const {
  std::string sql = readFile(seedSql_);
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("content database: cannot open");
  }
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close(db); }
  } closer{db};
  exec(db, sql);
  // The likes table is the app's own, made in every database it switches to.
  exec(db, "DROP INDEX IF EXISTS likes_article; DROP TABLE likes;");
  std::string newer = "BEGIN;";
  // Rows are added for every version from 1 up to the current one. For v=2 the id is "1002" and
  // the stamp is kFirstStamp plus 2000.
  for (int v = 1; v <= version; ++v) {
    const std::string id = std::to_string(1000 + v);
    const std::int64_t made = kFirstStamp + v * 1000;
    char date[32];
    // The day is 1+(v-1)%28 and the minute is (v-1)/28%60. For v=30 that gives day 02 and minute
    // 01.
    std::snprintf(date, sizeof date, "2026-06-%02d 09:%02d:00", 1 + (v - 1) % 28, (v - 1) / 28 % 60);
    newer += "INSERT INTO articles VALUES (" + sqlLiteral(id) + ", " + std::to_string(made) + ", " + id + ", 1, " +
             sqlLiteral(newestTitle(v)) + ", '宣传部', " +
             sqlLiteral("/images/articles/" + std::to_string(v) + ".png") + ", " +
             sqlLiteral("/images/articles/" + std::to_string(v) + ".png") + ", " + sqlLiteral(date) + ", " +
             sqlLiteral(date) + ");";
    newer += "INSERT INTO channel_articles VALUES (" + id + ", " + std::to_string(made) + ", " + std::to_string(made) +
             ", " + id + ", 1);";
    // Content row ids are 100000+v, each linked back to its article id.
    newer += "INSERT INTO article_contents VALUES (" + std::to_string(100000 + v) + ", " + std::to_string(made) + ", " +
             std::to_string(made) + ", 1, 'text', NULL, " +
             sqlLiteral("第" + std::to_string(v) + "期内容更新：本周公司新闻汇总。This week's company news in brief.") +
             ", NULL, " + sqlLiteral(id) + ");";
  }
  newer += "COMMIT;";
  exec(db, newer);
  if (minimumBytes > 0) {
    // Long article texts (varied, so they compress like real text) until the file is big enough.
    exec(db, "BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO article_contents (createddate, lastmoddate, sequence, type, text_content, article_id) "
        "VALUES (?, ?, ?, 'text', ?, '1')",
        -1, &insert, nullptr);
    static const char* const words[] = {"Vantor ", "织布 ", "quality ", "安全 ", "weaving ", "员工 ", "results ",
                                        "培训 ",   "the ",  "and ",     "生产 ", "news ",    "公司 ", "plant "};
    // The fixed seed and linear congruential step make the padding text identical on every build
    // with the same inputs.
    std::uint32_t seed = 12345;
    // The current database size is page_count times page_size, or 0 if the query yields no row.
    auto size = [&] {
      sqlite3_stmt* q = nullptr;
      sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()", -1, &q,
                         nullptr);
      std::int64_t bytes = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
      sqlite3_finalize(q);
      return static_cast<std::size_t>(bytes);
    };
    // Size is checked only between batches of 200 rows, so the result can overshoot the minimum by
    // up to one batch.
    for (int row = 1; size() < minimumBytes; ++row) {
      for (int batch = 0; batch < 200; ++batch, ++row) {
        std::string text;
        // Each text reaches at least 1000 bytes. Words are picked from bits 16 and up, modulo the
        // 14 entries, and a number is sometimes added.
        while (text.size() < 1000) {
          seed = seed * 1103515245u + 12345u;
          text += words[(seed >> 16) % 14];
          if ((seed >> 8) % 7 == 0) text += std::to_string(seed % 1000) + " ";
        }
        sqlite3_bind_int64(insert, 1, kFirstStamp);
        sqlite3_bind_int64(insert, 2, kFirstStamp);
        sqlite3_bind_int(insert, 3, row);
        sqlite3_bind_text(insert, 4, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
  }
  sqlite3_int64 size = 0;
  // With flags 0, sqlite3_serialize returns a fresh copy, which must be freed with sqlite3_free.
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  if (!bytes) throw std::runtime_error("content database: cannot serialize");
  std::string archive = gzip(bytes, static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  return archive;
}

// The parts arrive with "content" first. A path of content/content/json/china.json returns the
// descriptor, and content/db/name returns a stored file or the current archive. Anything else gets
// a 404 with a JSON error body.
void ContentPublisher::answer(const std::vector<std::string>& parts, const std::string& origin,
                              httplib::Response& res) {
  if (parts.size() == 4 && parts[1] == "content" && parts[2] == "json" && parts[3] == "china.json") {
    res.set_content(descriptor(origin), "application/json");
    return;
  }
  if (parts.size() == 3 && parts[1] == "db") {
    std::optional<std::string> body;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(parts[2]);
      if (it != files_.end()) body = it->second;
    }
    // A generated archive is served only under the current version's name. Older names return 404
    // unless a file was stored under that name.
    if (!body && parts[2] == archiveName()) body = archive(origin);
    if (body) {
      res.set_content(std::move(*body), "application/octet-stream");
      return;
    }
  }
  res.status = 404;
  res.set_content("{\"error\": \"not_found\", \"error_description\": \"No such content\"}", "application/json");
}

}  // namespace service
