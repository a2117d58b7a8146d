// Lists of a per-user resource, filtered and ordered by a column, are read by walking an index
// (no scan and no sort) and answer the rows a scan and sort find, in the same order: ties broken
// by the key, NULLs and values of mixed kinds where SQLite puts them. Files made before the
// indexes get them when opened.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "service/ServiceStore.h"

namespace {

using service::Json;

Json seed() {
  return Json::parse(R"({
    "settings": {"oauthClientId": "client", "oauthClientSecret": "secret"},
    "users": [],
    "resources": {
      "tasks": {"key": "code", "owner": "who",
                "columns": {"code": "text", "who": "text", "rank": "integer", "title": "text", "done": "boolean"}}
    }
  })");
}

struct Raw {
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
  // The first column of every row, as text ("<null>" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string plan(const std::string& sql) {
    std::string text;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      text += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("; ");
    sqlite3_finalize(st);
    return text;
  }
  sqlite3* db = nullptr;
};

class ListOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = platform::Sandbox::root() + "/list-order.sqlite";
    { service::ServiceStore created(path, seed()); }
    Raw raw(path);
    // Ties, NULLs, text and reals in the integer column, keys out of insertion order, two owners.
    raw.exec(
        "INSERT INTO r_tasks(code, who, rank, title, done, _modified) VALUES"
        "('k9','u1',2,'b',0,0),('k1','u1',2,'a',1,0),('k5','u1',NULL,'c',0,0),('k3','u1',3,'a',0,0),"
        "('k7','u1','x',NULL,1,0),('k2','u1',2.5,'d',0,0),('k4','u2',2,'a',0,0),('k0','u1',1,'e',NULL,0),"
        "('k8','u1',3,'a',1,0),('k6','u2',9,'z',0,0)");
  }

  // The keys the service answers for `queryText` as u1.
  std::vector<std::string> keys(const std::string& queryText) {
    service::ServiceStore store(path, seed());
    const service::ResourceSpec* spec = store.resource("tasks");
    EXPECT_NE(spec, nullptr);
    auto query = service::parseResourceQuery(queryText);
    EXPECT_TRUE(query);
    service::Writer reader;
    reader.username = "u1";
    service::QueryResult result = store.query(*spec, *query, &reader, true);
    std::vector<std::string> out;
    for (const Json& record : Json::parse(*result.text)) out.push_back(record["code"].get<std::string>());
    return out;
  }

  std::string path;
};

TEST_F(ListOrderTest, IndexedOrdersAnswerAsAScanAndSort) {
  struct Case {
    const char* query;
    const char* scanned;  // the same read by a scan and a sort
  };
  const Case cases[] = {
      {"rank[gte]=2&$orderby=rank%20asc", "who = 'u1' AND rank >= 2 ORDER BY rank ASC, code ASC"},
      {"$orderby=rank%20desc", "who = 'u1' ORDER BY rank DESC, code ASC"},
      {"$orderby=title%20asc", "who = 'u1' ORDER BY title ASC, code ASC"},
      {"$orderby=done%20desc", "who = 'u1' ORDER BY done DESC, code ASC"},
      {"title=a&$orderby=rank%20asc", "who = 'u1' AND title = 'a' ORDER BY rank ASC, code ASC"},
      {"", "who = 'u1' ORDER BY code ASC"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected;
    {
      Raw raw(path);
      expected = raw.column(std::string("SELECT code FROM r_tasks NOT INDEXED WHERE ") + c.scanned);
    }
    ASSERT_FALSE(expected.empty()) << c.query;
    EXPECT_EQ(keys(c.query), expected) << c.query;
  }
}

TEST_F(ListOrderTest, OwnListsInAColumnsOrderWalkAnIndexEvenInOlderFiles) {
  const std::string sql =
      "SELECT * FROM r_tasks WHERE \"who\" = 'u1' AND \"rank\" >= 2 ORDER BY \"rank\" ASC, \"code\" ASC";
  {
    Raw raw(path);
    std::string plan = raw.plan(sql);
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    // A file from before the indexes.
    for (const std::string& name :
         raw.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'r_tasks.%'"))
      raw.exec("DROP INDEX \"" + name + "\"");
    EXPECT_NE(raw.plan(sql).find("TEMP B-TREE"), std::string::npos);
  }
  EXPECT_EQ(keys("rank[gte]=2&$orderby=rank%20asc"), (std::vector<std::string>{"k1", "k9", "k2", "k3", "k8", "k7"}));
  Raw raw(path);
  EXPECT_EQ(raw.plan(sql).find("TEMP B-TREE"), std::string::npos) << raw.plan(sql);
}

}  // namespace
