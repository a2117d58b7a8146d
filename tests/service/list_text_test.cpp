// Lists answered as text written straight from the rows say exactly what the records, made as
// values and serialised, say: every column type, every kind of stored text (escapes, control
// characters, Chinese, text that is not UTF-8, the origin marker), numbers at their edges,
// stored JSON that is and is not JSON, and empty lists.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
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
      "things": {"columns": {"id": "integer", "name": "text", "score": "real", "done": "boolean",
                             "extra": "json", "count": "integer"}}
    }
  })");
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text.push_back(static_cast<char>(v));
  return text;
}

// Rows written with the database's own statements, so that stored values the service would
// refuse to store (text that is not UTF-8, JSON that is not JSON) are there too: a name and
// the stored JSON text of each ("<null>" for NULL); the other columns cycle through edge values.
class ListTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = platform::Sandbox::root() + "/list-text.sqlite";
    { service::ServiceStore created(path, seed()); }
  }

  void insert(const std::vector<std::pair<std::string, std::string>>& rows) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, "INSERT INTO r_things(id, name, score, done, extra, count, _modified) VALUES(?,?,?,?,?,?,0)", -1,
                  &st, nullptr),
              SQLITE_OK);
    int id = 0;
    for (const auto& [name, extra] : rows) {
      ++id;
      sqlite3_bind_int(st, 1, id);
      if (name == "<null>") sqlite3_bind_null(st, 2);
      else sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      static const double scores[] = {3.0, 0.1, 1e300, -0.0, 123456789.125, 5e-324, -2.5e-7, 1e21};
      if (id % 9 == 0) sqlite3_bind_null(st, 3);
      else sqlite3_bind_double(st, 3, scores[id % 8]);
      if (id % 5 == 0) sqlite3_bind_null(st, 4);
      else sqlite3_bind_int(st, 4, id % 2);
      if (extra == "<null>") sqlite3_bind_null(st, 5);
      else sqlite3_bind_text(st, 5, extra.data(), static_cast<int>(extra.size()), SQLITE_TRANSIENT);
      static const long long counts[] = {0, -1, std::numeric_limits<long long>::min(),
                                         std::numeric_limits<long long>::max(), 1700000000000};
      sqlite3_bind_int64(st, 6, counts[id % 5]);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // The text answer and the values' serialisation of the same query.
  void expectSameAnswers(const std::string& queryText) {
    service::ServiceStore store(path, seed());
    store.setOrigin("http://127.0.0.1:8080");
    const service::ResourceSpec* spec = store.resource("things");
    ASSERT_NE(spec, nullptr);
    auto query = service::parseResourceQuery(queryText);
    ASSERT_TRUE(query);
    service::QueryResult values = store.query(*spec, *query);
    service::QueryResult text = store.query(*spec, *query, nullptr, true);
    ASSERT_FALSE(values.text);
    ASSERT_TRUE(text.text);
    EXPECT_EQ(*text.text, service::dumpJson(values.records));
    EXPECT_EQ(text.textRecords, static_cast<long long>(values.records.size()));
    EXPECT_EQ(text.total, values.total);
    EXPECT_EQ(text.offset, values.offset);
    // Twice: what a thread remembers of stored JSON answers the same.
    EXPECT_EQ(*store.query(*spec, *query, nullptr, true).text, *text.text);
  }

  std::string path;
};

TEST_F(ListTextTest, EveryKindOfStoredValueIsWrittenAsItsRecordIsSerialised) {
  insert({
      {"plain", "[1,2]"},
      {"quote \" backslash \\ slash /", R"({"a":"\u00e9","b":[true,null,1.5,-0.0,1e400]})"},
      {"tab\tnewline\ncr\rbackspace\bformfeed\f", "not json {"},
      {bytes({1, 0x1f, 0x7f, 'x', 0}), R"("a string")"},
      {"中文标题 and emoji 😀", "  [ 1 , {\"z\" : 2 , \"a\" : 1} ]  "},
      {bytes({'a', 0xff, 'b'}), "<null>"},
      {bytes({0xc0, 0x80}), "{}"},                                   // overlong
      {bytes({0xed, 0xa0, 0x80}), "[]"},                             // a surrogate
      {bytes({0xe4, 0xb8}), bytes({'"', 0xff, '"'})},                // cut short; JSON text not UTF-8
      {bytes({0xf4, 0x90, 0x80, 0x80}), "12345678901234567890123"},  // past U+10FFFF; a big number
      {bytes({0xf0, 0x9f, 0x98, 0x80, 0xe2, 0x82}), "1e999"},
      {"{origin}/images/1.png", "\"{origin}/stays\""},
      {"<null>", "[\"中\",\"\\ud83d\\ude00\"]"},
      {"", "null"},
      {std::string(300, 'x') + "\x01", "[" + std::string(200, '1') + "]"},
  });
  expectSameAnswers("");
  expectSameAnswers("$orderby=name%20desc");
}

TEST_F(ListTextTest, PagesFiltersAndEmptyListsAnswerAlike) {
  insert({{"a", "[1]"}, {"b", "[2]"}, {"c", "<null>"}, {"d", "[]"}});
  for (const char* query :
       {"$limit=2", "$limit=2&$offset=3", "$offset=10", "name=zzz", "id[gte]=2&$orderby=id%20desc", ""})
    expectSameAnswers(query);
}

TEST_F(ListTextTest, ExpansionsAndSelectionsAnswerAsValues) {
  insert({{"a", "[1]"}});
  service::ServiceStore store(path, seed());
  const service::ResourceSpec* spec = store.resource("things");
  ASSERT_NE(spec, nullptr);
  auto selected = service::parseResourceQuery("$select=name");
  ASSERT_TRUE(selected);
  service::QueryResult result = store.query(*spec, *selected, nullptr, true);
  EXPECT_FALSE(result.text);
  EXPECT_EQ(result.records, Json::parse(R"([{"name":"a"}])"));
}

// A list answered again on the same readers follows every commit: the service's own writes
// and a change another connection makes to the file behind its back.
TEST_F(ListTextTest, ListsReadAgainFollowEveryCommit) {
  insert({{"a", "[1]"}, {"b", "[2]"}});
  service::ServiceStore store(path, seed());
  const service::ResourceSpec* spec = store.resource("things");
  ASSERT_NE(spec, nullptr);
  auto query = service::parseResourceQuery("$orderby=name%20asc");
  ASSERT_TRUE(query);
  // Every reader of the pool, each in turn more than once (the pool has at most 16).
  auto answersAll = [&](const std::string& what) {
    for (int i = 0; i < 40; ++i) {
      service::QueryResult text = store.query(*spec, *query, nullptr, true);
      ASSERT_TRUE(text.text);
      ASSERT_EQ(*text.text, service::dumpJson(store.query(*spec, *query).records)) << what << " " << i;
      ASSERT_NE(text.text->find(what), std::string::npos) << what << " " << i;
    }
  };
  answersAll("\"a\"");
  store.create(*spec, Json{{"id", 3}, {"name", "c-new"}});
  answersAll("\"c-new\"");
  store.update(*spec, "1", Json{{"name", "a-renamed"}});
  answersAll("\"a-renamed\"");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE r_things SET name = 'from-outside' WHERE id = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  answersAll("\"from-outside\"");
  store.remove(*spec, "3");
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(store.query(*spec, *query, nullptr, true).text->find("c-new"), std::string::npos) << i;
}

}  // namespace
