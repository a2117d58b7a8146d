// Lists whose members are looked up in a set bound to the statement ([nin], and a group's lists
// beside the one that leads it): the lookup is SQL's own `=` over the members, so text matches
// byte for byte (never regardless of case), a record without a value is in no list and out of
// none, and each set lives only as long as its read.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <set>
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
    "resources": {"notes": {"columns": {"id": "integer", "title": "text", "priority": "integer"}}}
  })");
}

struct Row {
  long long id;
  std::optional<std::string> title;
  std::optional<long long> priority;
};

// Titles that differ only in case, or by a space, and records without a title or a priority.
const Row kRows[] = {
    {1, "Abc", 1},
    {2, "abc", 2},
    {3, "ABC", std::nullopt},
    {4, "xyz", 3},
    {5, "Xyz", std::nullopt},
    {6, std::nullopt, 4},
    {7, "other", 5},
    {8, "ab", 6},
    {9, "Abc ", 7},
    {10, "中文", 1},
    {11, "abc", std::nullopt},
    {12, "Other", 9},
};

class MemberSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = platform::Sandbox::root() + "/member-set.sqlite";
    { service::ServiceStore created(path, seed()); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO r_notes(id, title, priority, _modified) VALUES(?,?,?,0)", -1, &st, nullptr),
        SQLITE_OK);
    for (const Row& row : kRows) {
      sqlite3_bind_int64(st, 1, row.id);
      if (row.title) sqlite3_bind_text(st, 2, row.title->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, 2);
      if (row.priority) sqlite3_bind_int64(st, 3, *row.priority);
      else sqlite3_bind_null(st, 3);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    store.emplace(path, seed());
    spec = store->resource("notes");
    ASSERT_NE(spec, nullptr);
  }

  std::set<long long> ids(const std::string& text) {
    auto query = service::parseResourceQuery(text);
    EXPECT_TRUE(query) << text;
    std::set<long long> out;
    if (!query) return out;
    for (const Json& record : store->query(*spec, *query).records) out.insert(record.at("id").get<long long>());
    return out;
  }

  std::string path;
  std::optional<service::ServiceStore> store;
  const service::ResourceSpec* spec = nullptr;
};

TEST_F(MemberSetTest, ListsMatchTextByteForByteAndLeaveOutRecordsWithoutAValue) {
  struct Case {
    const char* query;
    std::set<long long> expected;
  } cases[] = {
      // NOT IN: every other title, whatever its case; no record without a title.
      {"title[nin]=Abc,xyz", {2, 3, 5, 7, 8, 9, 10, 11, 12}},
      {"title[nin]=abc,ABC,中文", {1, 4, 5, 7, 8, 9, 12}},
      {"priority[nin]=1,2", {4, 6, 7, 8, 9, 12}},
      // The titles lead the ids (the shorter list): the ids are looked up in a set.
      {"id[in]=1,2,3,4,5,6,7,8,9,10,11,12&title[in]=Abc,xyz", {1, 4}},
      // The ids lead: the titles are the set, and only their own case matches.
      {"id[in]=1,2,3,5,12&title[in]=Abc,xyz,Other,q1,q2,q3,q4,q5", {1, 12}},
      {"id[in]=2,3,4,5,11&title[in]=abc,XYZ,Abc%20,q1,q2,q3,q4,q5", {2, 11}},
      {"id[in]=2,3,4&title[nin]=abc,ABC,q1,q2,q3,q4,q5", {4}},
      // Priorities as the set: records without one are in no list.
      {"id[in]=1,3,5,6,7&priority[in]=1,2,3,4,5,6", {1, 6, 7}},
      {"id[in]=3,5,11,12&priority[in]=1,2,3,4,5,6,7,8,9", {12}},
      {"id[in]=3,5,6,11&priority[nin]=1,2,3,5,6,7,8,9", {6}},
      // In an OR, beside plain terms.
      {"title[in]=Abc,xyz|priority[in]=5,6,7", {1, 4, 7, 8, 9}},
      {"title[nin]=Abc,abc,ABC,xyz,Xyz,other,Other,ab|id=6", {6, 9, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.query), c.expected) << c.query;
}

// Every set goes with its read: none is left behind, however many reads of every form there were
// (a set kept after its read would be kept for ever, one more with every read).
TEST_F(MemberSetTest, NoSetOutlivesItsRead) {
  const long long before = service::ServiceStore::liveMemberSets();
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& text : {
             "title[nin]=Abc,q" + n,
             "priority[nin]=1," + n,
             "id[in]=1,2,3,4,5&title[in]=Abc,xyz,Other,q1,q2,q3,q" + n,
             "id[in]=1,3,5,6,7&priority[in]=1,2,3,4,5," + n,
         }) {
      ids(text);
      ASSERT_EQ(service::ServiceStore::liveMemberSets(), before) << "after " << text;
    }
  }
  store.reset();
  EXPECT_EQ(service::ServiceStore::liveMemberSets(), before);
}

}  // namespace
