// Lists answered as text written straight from the rows say exactly what the records, made as
// values and serialised, say: every column type, every kind of stored text (escapes, control
// characters, Chinese, text that is not UTF-8, the origin marker), numbers at their edges,
// stored JSON that is and is not JSON, and empty lists.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <iterator>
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

// Kept lists learn of commits from the write-ahead log's index, or (where it is not mapped)
// from each reader's data version: both ways are checked.
class KeptListTest : public ListTextTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    service::ServiceStore::watchLogIndexes(GetParam());
    ListTextTest::SetUp();
  }
  void TearDown() override { service::ServiceStore::watchLogIndexes(true); }
};

INSTANTIATE_TEST_SUITE_P(CommitsSeen, KeptListTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FromTheLogIndex" : "FromEachReader";
                         });

// A list kept by the raw query it was asked with is answered again only while nothing was
// committed: the first look after any commit (the store's own or another connection's) finds
// nothing kept, and what is kept again is what the rows say then.
TEST_P(KeptListTest, KeptListsEndWithEveryCommit) {
  insert({{"a", "[1]"}, {"b", "[2]"}});
  service::ServiceStore store(path, seed());
  const service::ResourceSpec* spec = store.resource("things");
  ASSERT_NE(spec, nullptr);
  const std::string raw = "$orderby=name%20asc";
  auto query = service::parseResourceQuery(raw);
  ASSERT_TRUE(query);
  // Asked for once and then found kept on every reader of the pool (at most 16), as it is now.
  auto keptAfterAsking = [&](const std::string& what) {
    service::QueryResult asked = store.query(*spec, *query, nullptr, true, raw);
    ASSERT_TRUE(asked.text);
    const std::string now = service::dumpJson(store.query(*spec, *query).records);
    ASSERT_EQ(*asked.text, now);
    ASSERT_NE(now.find(what), std::string::npos) << what;
    for (int i = 0; i < 40; ++i) {
      auto kept = store.keptList(*spec, raw, nullptr);
      ASSERT_TRUE(kept) << what << " " << i;
      ASSERT_EQ(*kept->text, now) << what << " " << i;
      EXPECT_EQ(kept->textRecords, asked.textRecords);
      EXPECT_EQ(kept->total, asked.total);
    }
  };
  keptAfterAsking("\"a\"");
  EXPECT_FALSE(store.keptList(*spec, "$orderby=name%20desc", nullptr));
  EXPECT_FALSE(store.keptList(*spec, raw + "&", nullptr));

  const std::function<void()> commits[] = {
      [&] {
        store.create(*spec, Json{{"id", 3}, {"name", "c-new"}});
      },
      [&] {
        store.update(*spec, "1", Json{{"name", "a-renamed"}});
      },
      [&] {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(other, "UPDATE r_things SET name = 'from-outside' WHERE id = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(other);
      },
      [&] { store.remove(*spec, "3"); },
  };
  const char* const seen[] = {"\"c-new\"", "\"a-renamed\"", "\"from-outside\"", "\"a-renamed\""};
  for (std::size_t i = 0; i < std::size(commits); ++i) {
    SCOPED_TRACE(seen[i]);
    commits[i]();
    EXPECT_FALSE(store.keptList(*spec, raw, nullptr));
    keptAfterAsking(seen[i]);
  }
  EXPECT_EQ(store.keptList(*spec, raw, nullptr)->text->find("c-new"), std::string::npos);
}

// Each answer is kept for the reader whose records it holds.
TEST_P(KeptListTest, KeptListsOfPerUserRecordsAreTheirOwnersOnly) {
  Json definitions = seed();
  definitions["resources"]["mine"] = Json::parse(R"({
    "owner": {"column": "owner", "claim": "user_id"},
    "columns": {"id": "integer", "owner": "integer", "title": "text"},
    "rows": [{"id": 1, "owner": 7, "title": "seven's"}, {"id": 2, "owner": 8, "title": "eight's"}]
  })");
  const std::string ownPath = platform::Sandbox::root() + "/kept-owners.sqlite";
  service::ServiceStore store(ownPath, definitions);
  const service::ResourceSpec* spec = store.resource("mine");
  ASSERT_NE(spec, nullptr);
  auto query = service::parseResourceQuery("");
  ASSERT_TRUE(query);
  service::Writer seven{"seven", Json(7)}, eight{"eight", Json(8)}, sevenByName{"eight", Json(7)},
      nobody{"nobody", Json(nullptr)};
  ASSERT_NE(store.query(*spec, *query, &seven, true, "").text->find("seven's"), std::string::npos);
  auto own = store.keptList(*spec, "", &seven);
  ASSERT_TRUE(own);
  EXPECT_NE(own->text->find("seven's"), std::string::npos);
  // The owner value decides, not the name; another owner, nobody's and an unlimited read differ.
  EXPECT_TRUE(store.keptList(*spec, "", &sevenByName));
  EXPECT_FALSE(store.keptList(*spec, "", &eight));
  EXPECT_FALSE(store.keptList(*spec, "", &nobody));
  EXPECT_FALSE(store.keptList(*spec, "", nullptr));
  auto eights = store.query(*spec, *query, &eight, true, "");
  EXPECT_EQ(eights.text->find("seven's"), std::string::npos);
  EXPECT_EQ(store.keptList(*spec, "", &eight)->text->find("seven's"), std::string::npos);
  EXPECT_EQ(store.query(*spec, *query, &nobody, true, "").textRecords, 0);
  EXPECT_EQ(store.keptList(*spec, "", &nobody)->textRecords, 0);
  EXPECT_EQ(store.query(*spec, *query, nullptr, true, "").textRecords, 2);
  EXPECT_EQ(store.keptList(*spec, "", &seven)->textRecords, 1);
}

}  // namespace
