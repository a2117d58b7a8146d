// Lists read over a table of 100,000 records, and over 100,000 records of one reader on a per-user
// resource: whatever a request's shape, an index serves each list where plain terms use one (the
// plan searches, never scans, where theirs does), a read costs about what its members cost as plain
// terms (SQLite's steps and memory), and the answers are the conditions' own. On a table of a few
// rows a scan costs nothing, so this is where it shows. Costs are counted as SQLite counts them,
// which the machine's load does not change; the times are bench/service_list_costs.sh's.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Sandbox.h"
#include "service/ServiceStore.h"

namespace {

using service::Json;

constexpr long long kRows = 100000;
constexpr long long kFolders = 1200;
constexpr std::size_t kTerms = service::kMaxQueryTerms;

Json seed() {
  return Json::parse(R"({
    "settings": {"oauthClientId": "client", "oauthClientSecret": "secret"},
    "users": [],
    "resources": {
      "folders": {"columns": {"id": "integer", "name": "text"}},
      "notes": {"columns": {"id": "integer", "title": "text", "priority": "integer", "rating": "real",
                            "folder": {"type": "integer", "expand": "folders"}}},
      "tickets": {"owner": {"column": "user", "claim": "user_id"},
                  "columns": {"id": "integer", "user": "integer", "task": "integer", "status": "integer"}}
    }
  })");
}

// Record i's values: each title on two records, each priority on a hundred, no rating on every
// seventh, folders 1..1300 of which the last hundred do not exist.
std::string titleOf(long long i) { return "t" + std::to_string(i % 50000); }
long long priorityOf(long long i) { return i % 1000; }
std::optional<double> ratingOf(long long i) {
  if (i % 7 == 0) return std::nullopt;
  return static_cast<double>(i % 10) * 0.5;
}
long long folderOf(long long i) { return i % 1300 + 1; }

// Tickets 1..100,000 are the reader's (user 10001), the next 2,000 another's, with the same tasks:
// twenty tickets of the reader for each task, each status on a third.
constexpr long long kTickets = 100000;
constexpr long long kOthersTickets = 2000;
constexpr long long kTasks = 5000;
long long taskOf(long long i) { return i % kTasks; }
long long statusOf(long long i) { return i % 3; }
const service::Writer kReader{"u1", Json(10001)};

// A condition of a generated request, written as the query language writes it and evaluated
// here on its own for the expected answer.
struct Term {
  enum Kind { In, NotIn, Equal, NotEqual, Greater };
  Kind kind;
  std::string column;  // id, title, priority or rating
  std::vector<std::string> values;

  std::string text() const {
    static const char* const ops[] = {"[in]=", "[nin]=", "=", "[ne]=", "[gt]="};
    std::string out = column + ops[kind];
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out;
  }
  // The members an index can serve as plain terms, an equality each (!= and > are left out: as
  // plain terms in an OR they would scan the table).
  std::vector<std::string> plain() const {
    std::vector<std::string> out;
    if (kind == In || kind == Equal)
      for (const std::string& v : values) out.push_back(column + "=" + v);
    return out;
  }
  // Whether record i meets it (a record without a value meets no comparison).
  bool holds(long long i) const {
    if (column == "title") {
      const std::string title = titleOf(i);
      if (kind == Greater) return title > values[0];
      if (texts.empty()) texts.insert(values.begin(), values.end());
      const bool member = texts.count(title) > 0;
      return (kind == In || kind == Equal) ? member : !member;
    }
    std::optional<double> value;
    if (column == "id") value = static_cast<double>(i);
    if (column == "priority") value = static_cast<double>(priorityOf(i));
    if (column == "rating") value = ratingOf(i);
    if (!value) return false;
    if (kind == Greater) return *value > std::stod(values[0]);
    if (numbers.empty())
      for (const std::string& v : values) numbers.insert(std::stod(v));
    const bool member = numbers.count(*value) > 0;
    return (kind == In || kind == Equal) ? member : !member;
  }
  mutable std::set<std::string> texts;  // the values, once looked for
  mutable std::set<double> numbers;
  // The records it can hold for, when few: nullopt when it is not an equality on one of them.
  std::optional<std::vector<long long>> candidates() const {
    if (kind != In && kind != Equal) return std::nullopt;
    std::vector<long long> out;
    for (const std::string& v : values) {
      if (column == "id") {
        out.push_back(std::stoll(v));
      } else if (column == "title") {
        const long long k = std::stoll(v.substr(1));
        for (long long i : {k, k + 50000, k + 100000})
          if (i % 50000 == k) out.push_back(i);
      } else if (column == "priority") {
        for (long long i = std::stoll(v); i <= kRows; i += 1000) out.push_back(i);
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
};

using Group = std::vector<Term>;  // ANDed; groups are joined with OR

std::string queryText(const std::vector<Group>& groups) {
  std::string text;
  for (const Group& group : groups)
    for (std::size_t t = 0; t < group.size(); ++t) text += (text.empty() ? "" : t ? "&" : "|") + group[t].text();
  return text;
}

class ListScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = platform::Sandbox::root() + "/lists.sqlite";
    { service::ServiceStore created(path, seed()); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The store makes its indexes again when it opens: sorting once is quicker than placing each row.
    sqlite3_exec(db,
                 "PRAGMA cache_size = -65536; DROP INDEX \"r_notes.by.title\"; DROP INDEX \"r_notes.by.priority\";"
                 "DROP INDEX \"r_notes.by.rating\"; DROP INDEX \"r_notes.by.folder\"; BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* note = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r_notes(id, title, priority, rating, folder, _modified) VALUES(?,?,?,?,?,0)",
                       -1, &note, nullptr);
    for (long long i = 1; i <= kRows; ++i) {
      const std::string title = titleOf(i);
      sqlite3_bind_int64(note, 1, i);
      sqlite3_bind_text(note, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(note, 3, priorityOf(i));
      if (auto rating = ratingOf(i)) sqlite3_bind_double(note, 4, *rating);
      else sqlite3_bind_null(note, 4);
      sqlite3_bind_int64(note, 5, folderOf(i));
      ASSERT_EQ(sqlite3_step(note), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(note);
    }
    sqlite3_finalize(note);
    sqlite3_stmt* folder = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r_folders(id, name, _modified) VALUES(?, 'f' || ?1, 0)", -1, &folder, nullptr);
    for (long long i = 1; i <= kFolders; ++i) {
      sqlite3_bind_int64(folder, 1, i);
      ASSERT_EQ(sqlite3_step(folder), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(folder);
    }
    sqlite3_finalize(folder);
    sqlite3_exec(db,
                 "DROP INDEX \"r_tickets.owner\"; DROP INDEX \"r_tickets.by.task\"; DROP INDEX \"r_tickets.by.status\"",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ticket = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO r_tickets(id, user, task, status, _modified) VALUES(?, ?, ?, ?, 0)", -1,
                       &ticket, nullptr);
    for (long long i = 1; i <= kTickets + kOthersTickets; ++i) {
      sqlite3_bind_int64(ticket, 1, i);
      sqlite3_bind_int64(ticket, 2, i <= kTickets ? 10001 : 10002);
      sqlite3_bind_int64(ticket, 3, taskOf(i));
      sqlite3_bind_int64(ticket, 4, statusOf(i));
      ASSERT_EQ(sqlite3_step(ticket), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(ticket);
    }
    sqlite3_finalize(ticket);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    store = std::make_unique<service::ServiceStore>(path, seed());
    notes = store->resource("notes");
    ASSERT_NE(notes, nullptr);
    tickets = store->resource("tickets");
    ASSERT_NE(tickets, nullptr);
  }

  // One read as the service makes it (the answer as text): the steps SQLite's statements took
  // (all of them, and those of full scans), SQLite's memory at its peak above what it held before,
  // and the count of all records a page was taken from.
  struct Read {
    std::set<long long> ids;
    long long steps = 0;
    long long fullScanSteps = 0;
    double peakMb = 0;
    long long total = 0;
    std::string plan;
  };
  Read read(const std::string& text, bool withIds = true, const service::ResourceSpec* spec = nullptr,
            const service::Writer* reader = nullptr) {
    if (!spec) spec = notes;
    auto query = service::parseResourceQuery(text);
    EXPECT_TRUE(query) << text.substr(0, 80);
    Read r;
    if (!query) return r;
    const sqlite3_int64 before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    const auto work = service::ServiceStore::statementWork();
    service::QueryResult result = store->query(*spec, *query, reader, true);
    r.steps = service::ServiceStore::statementWork().steps - work.steps;
    r.fullScanSteps = service::ServiceStore::statementWork().fullScanSteps - work.fullScanSteps;
    r.peakMb = static_cast<double>(sqlite3_memory_highwater(0) - before) / (1024.0 * 1024.0);
    r.total = result.total;
    if (withIds)
      for (const Json& record : Json::parse(*result.text)) r.ids.insert(record["id"].get<long long>());
    r.plan = store->queryPlan(*spec, *query, reader);
    return r;
  }

  std::unique_ptr<service::ServiceStore> store;
  const service::ResourceSpec* notes = nullptr;
  const service::ResourceSpec* tickets = nullptr;
};

// The records the groups hold for, evaluated here.
std::set<long long> expectedIds(const std::vector<Group>& groups) {
  std::vector<char> found(static_cast<std::size_t>(kRows) + 1, 0);
  for (const Group& group : groups) {
    std::optional<std::vector<long long>> candidates;
    for (const Term& term : group)
      if ((candidates = term.candidates())) break;
    auto check = [&](long long i) {
      if (i < 1 || i > kRows || found[static_cast<std::size_t>(i)]) return;
      for (const Term& term : group)
        if (!term.holds(i)) return;
      found[static_cast<std::size_t>(i)] = 1;
    };
    if (candidates) {
      for (long long i : *candidates) check(i);
    } else {
      for (long long i = 1; i <= kRows; ++i) check(i);
    }
  }
  std::set<long long> ids;
  for (long long i = 1; i <= kRows; ++i)
    if (found[static_cast<std::size_t>(i)]) ids.insert(i);
  return ids;
}

bool scans(const std::string& plan) { return plan.find("SCAN") != std::string::npos; }

// Generated requests of every shape, up to the terms a query may hold: lists of one to a
// thousand members, NOT IN, plain terms, joined with OR and AND at random.
TEST_F(ListScaleTest, EveryShapeSearchesWherePlainTermsDoAndCostsWhatTheyCost) {
  std::mt19937 random(2024);
  auto pick = [&](long long n) { return static_cast<long long>(random() % static_cast<unsigned long long>(n)); };
  // Values that are there and some that are not.
  auto id = [&] { return std::to_string(1 + pick(kRows + 100)); };
  auto title = [&] { return "t" + std::to_string(pick(50100)); };
  auto priority = [&] { return std::to_string(pick(1010)); };
  auto rating = [&] {
    static const char* const ratings[] = {"0", "0.5", "1", "2.5", "4.5", "7"};
    return std::string(ratings[pick(6)]);
  };
  auto term = [&](int kind, std::size_t count) {
    Term t{Term::In, "id", {}};
    auto fill = [&](auto value) {
      for (std::size_t i = 0; i < count; ++i) t.values.push_back(value());
    };
    switch (kind) {
      case 0: fill(id); break;
      case 1: t = {Term::NotIn, "id", {}}, fill(id); break;
      case 2: t.column = "title", fill(title); break;
      case 3: t = {Term::NotIn, "title", {}}, fill(title); break;
      case 4: t = {Term::NotIn, "rating", {}}, fill(rating); break;  // leaves out the records without one
      case 5: t.column = "priority", fill(priority); break;
      case 6: t = {Term::Equal, "priority", {priority()}}; break;
      case 7: t = {Term::NotEqual, "id", {id()}}; break;
      case 8: t = {Term::Equal, "id", {id()}}; break;
      default: t = {Term::Greater, "rating", {rating()}}; break;
    }
    return t;
  };
  struct Shape {
    const char* name;
    std::size_t members;  // per list
    double orShare;       // of the joins
    std::vector<int> kinds;
  };
  const Shape shapes[] = {
      {"one-member lists, OR", 1, 1.0, {0, 2, 5}},
      {"key lists of 3, OR", 3, 1.0, {0}},
      {"lists of 9, OR", 9, 1.0, {0, 2}},
      {"lists of 60, OR", 60, 1.0, {0, 2, 5}},
      {"lists and ranges in groups, mostly OR", 3, 0.7, {0, 2, 5, 9}},
      {"lists with NOT IN in groups, mostly OR", 3, 0.6, {0, 2, 1, 3, 4, 7}},
      {"lists of 20 with NOT IN in groups, mostly OR", 20, 0.6, {0, 2, 3, 4}},
      {"short lists of every kind, mixed", 3, 0.5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"lists of 7, AND", 7, 0.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"lists of 300, mixed", 300, 0.5, {0, 2, 3, 5}},
      {"one list at the limit", kTerms, 0.0, {2}},
  };
  for (const Shape& shape : shapes) {
    std::vector<Group> groups(1);
    std::size_t terms = 0;
    while (true) {
      const bool opens = groups.back().empty() || std::uniform_real_distribution<double>(0, 1)(random) < shape.orShare;
      // A group opens with an equality or a list: one of NOT IN, != or > alone would have a
      // plain term's plan scan the table too.
      int kind;
      do {
        kind = shape.kinds[static_cast<std::size_t>(pick(static_cast<long long>(shape.kinds.size())))];
      } while (opens && (kind == 1 || kind == 3 || kind == 4 || kind == 7 || kind == 9));
      std::size_t count = kind >= 6 ? 1 : std::max<std::size_t>(1, shape.members - static_cast<std::size_t>(pick(2)));
      while (terms + count > kTerms && count > shape.members / 8 && count > 1) count = count * 3 / 4;
      if (terms + count > kTerms) break;
      terms += count;
      if (opens && !groups.back().empty()) groups.emplace_back();
      groups.back().push_back(term(kind, count));
    }
    std::string plain;
    for (const Group& group : groups)
      for (const Term& t : group)
        for (const std::string& p : t.plain()) plain += (plain.empty() ? "" : "|") + p;
    const std::string lists = queryText(groups);
    SCOPED_TRACE(std::string(shape.name) + ": " + lists.substr(0, 100));

    const Read asPlain = read(plain, false);
    const Read asLists = read(lists);
    EXPECT_EQ(asLists.ids, expectedIds(groups));
    // An index serves the lists where one serves their members as plain terms: with a scan, a
    // read compares each of the 100,000 records with its members.
    if (!scans(asPlain.plan)) {
      EXPECT_FALSE(scans(asLists.plan)) << asLists.plan.substr(0, 300);
      EXPECT_EQ(asLists.fullScanSteps, 0);
    }
    EXPECT_LE(asLists.steps, 3 * asPlain.steps + 50000) << "plain terms: " << asPlain.steps << " steps";
    // SQLite's tables for IN lists (some 100 KB each) stay out of reads that hold hundreds of lists.
    EXPECT_LE(asLists.peakMb, 2 * asPlain.peakMb + 1.0) << "plain terms: " << asPlain.peakMb << " MB";
  }
}

// Each form a list is written in, where it stands, searches the index and answers as its members
// do: the lone list of a query (a table SQLite fills), a list in an OR alone in its group, beside a
// comparison, beside only terms no index serves (with the bound that lets the group search), and
// the group's other lists and NOT IN lists beside them.
TEST_F(ListScaleTest, EveryFormOfAListSearchesTheIndex) {
  struct Case {
    std::string query;
    std::set<long long> ids;
  };
  // Ten lists of three in an OR, more than a statement once filled tables for.
  std::string tenLists;
  std::set<long long> tenIds;
  for (long long i = 0; i < 30; i += 3) {
    tenLists += (i ? "|id[in]=" : "id[in]=") + std::to_string(100 + i) + "," + std::to_string(101 + i) + "," +
                std::to_string(102 + i);
    tenIds.insert({100 + i, 101 + i, 102 + i});
  }
  const Case cases[] = {
      {tenLists, tenIds},
      {"id[in]=5,6,7", {5, 6, 7}},
      {"title[in]=t5,t6,t7", {5, 6, 7, 50005, 50006, 50007}},
      {"id[in]=5,6,7&title[in]=t5,t6", {5, 6}},
      {"id[in]=5,6,7|title[in]=t8,t9", {5, 6, 7, 8, 9, 50008, 50009}},
      {"id[in]=5,6,7&rating[gt]=1|title=t9", {5, 6, 9, 50009}},
      {"id[in]=5,6,7&title[ne]=t6|title[in]=t8,t9&rating[nin]=4", {5, 7, 9, 50009}},
      {"id[in]=5,6,7,8&title[in]=t5,t6,t8,t9,t10|priority=3&id[lt]=2000", {5, 6, 8, 3, 1003}},
      {"id[in]=5,6,7,14&rating[nin]=2.5,9&priority[nin]=7,8|title=t8", {6, 8, 50008}},
      {"priority[in]=5,6,7&id[in]=5,6,7,1005,2006,99999|priority[in]=1,2&id[lt]=3", {5, 6, 7, 1005, 2006, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Read r = read(c.query);
    EXPECT_EQ(r.ids, c.ids);
    EXPECT_FALSE(scans(r.plan)) << r.plan;
    EXPECT_NE(r.plan.find("SEARCH r_notes USING"), std::string::npos) << r.plan;
  }
}

// A list no index serves (NOT IN, and a group's lists after its lead) costs a lookup per record
// it tests, whatever its length: within a small multiple of one comparison making the same scan,
// as a page (its count and its records) and whole. Records without a value stay left out.
TEST_F(ListScaleTest, ListsNoIndexServesCostOneComparisonPerRecord) {
  std::mt19937 random(87);
  auto pick = [&](long long n) { return static_cast<long long>(random() % static_cast<unsigned long long>(n)); };
  auto joined = [](const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& v : values) text += (text.empty() ? "" : ",") + v;
    return text;
  };
  auto titles = [&](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(pick(50100)));
    return out;
  };
  std::vector<std::string> ids, priorities, ratings;
  for (int i = 0; i < 100; ++i) ids.push_back(std::to_string(1 + pick(kRows + 100)));
  for (int i = 0; i < 500; ++i) priorities.push_back(std::to_string(i));
  ratings = {"1", "2.5"};
  for (int i = 0; i < 598; ++i) ratings.push_back(std::to_string(10 + i * 0.25));
  struct Case {
    std::vector<Group> groups;
    std::string page;       // "" or "&$limit=20"
    std::string yardstick;  // one comparison making the same scan
  };
  const std::vector<std::string> titles1000 = titles(1000);
  const std::vector<std::string> titles500 = titles(500);
  const Case cases[] = {
      {{{{Term::NotIn, "id", ids}}}, "&$limit=20", "title[ne]=x&$limit=20"},
      {{{{Term::NotIn, "title", titles1000}}}, "&$limit=20", "title[ne]=x&$limit=20"},
      {{{{Term::NotIn, "title", titles(kTerms)}}}, "", "title[ne]=x"},
      {{{{Term::NotIn, "rating", ratings}}}, "&$limit=20", "rating[ne]=7&$limit=20"},
      // The lead's 50,000 records, each tested against the other list.
      {{{{Term::In, "priority", priorities}, {Term::In, "title", titles500}}},
       "",
       "priority[in]=" + joined(priorities) + "&title[ne]=x"},
      {{{{Term::In, "priority", std::vector<std::string>(priorities.begin(), priorities.begin() + 400)},
         {Term::In, "title", std::vector<std::string>(titles500.begin(), titles500.begin() + 400)}},
        {{Term::Equal, "id", {"5"}}}},
       "",
       "priority[in]=" + joined(std::vector<std::string>(priorities.begin(), priorities.begin() + 400)) +
           "&title[ne]=x|id=5"},
      {{{{Term::In, "priority", priorities}, {Term::NotIn, "title", titles500}}},
       "&$limit=20",
       "priority[in]=" + joined(priorities) + "&title[ne]=x&$limit=20"},
  };
  for (const Case& c : cases) {
    const std::string text = queryText(c.groups) + c.page;
    SCOPED_TRACE(text.substr(0, 60));
    const Read yardstick = read(c.yardstick, false);
    const Read r = read(text);
    const std::set<long long> expected = expectedIds(c.groups);
    if (c.page.empty()) {
      EXPECT_EQ(r.ids, expected);
    } else {
      EXPECT_EQ(r.total, static_cast<long long>(expected.size()));
      auto end = expected.begin();
      std::advance(end, std::min<std::size_t>(20, expected.size()));
      EXPECT_EQ(r.ids, std::set<long long>(expected.begin(), end));
    }
    EXPECT_LE(r.steps, 3 * yardstick.steps + 1000) << "one comparison: " << yardstick.steps << " steps";
    EXPECT_LE(r.fullScanSteps, 3 * yardstick.fullScanSteps + 1000) << "one comparison: " << yardstick.fullScanSteps;
  }
}

// Lists in an OR over the reader's own records, all 100,000 of them, with another's beside them:
// each read searches the index on (owner, column) that its members' plain terms search, never the
// owner's records one by one, costs what those plain terms cost, and answers the reader's records
// only. So does a synchronisation's read of the changes under such a filter.
TEST_F(ListScaleTest, ListsInAnOrOverTheReadersOwnRecordsSearchWherePlainTermsDo) {
  std::mt19937 random(1);
  auto pick = [&](long long n) { return static_cast<long long>(random() % static_cast<unsigned long long>(n)); };
  // A group: its lead list (tasks or keys), and what it holds beside it.
  struct TicketGroup {
    std::string column;  // task or id
    std::vector<long long> members;
    std::string beside;  // e.g. "&status=1"
    std::function<bool(long long)> holds = [](long long) { return true; };
  };
  auto tasks = [&](std::size_t n) {
    std::vector<long long> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pick(kTasks + 10));
    return out;
  };
  auto keys = [&](std::size_t n) {
    std::vector<long long> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(1 + pick(kTickets + kOthersTickets));
    return out;
  };
  auto lists = [&](std::size_t count, std::size_t size, const std::string& beside = "",
                   std::function<bool(long long)> holds = nullptr, const std::string& column = "task") {
    std::vector<TicketGroup> groups;
    for (std::size_t g = 0; g < count; ++g) {
      groups.push_back({column, column == "task" ? tasks(size) : keys(size), beside});
      if (holds) groups.back().holds = holds;
    }
    return groups;
  };
  auto status1 = [](long long i) { return statusOf(i) == 1; };
  auto status0 = [](long long i) { return statusOf(i) == 0; };
  struct Case {
    std::string name;
    std::vector<TicketGroup> groups;
    std::string plainTail;  // plain terms the lists are read with beside their members'
  };
  std::vector<Case> cases = {
      {"200 lists of three tasks", lists(200, 3)},
      {"100 lists of three keys", lists(100, 3, "", nullptr, "id")},
      {"lists beside a comparison", lists(100, 3, "&status=1", status1)},
      {"lists beside NOT IN", lists(100, 5, "&status[nin]=1,2", status0)},
      {"lists beside a longer list",
       lists(60, 4, "&status[in]=0,1,0,1,0", [](long long i) { return statusOf(i) != 2; })},
      {"lists and plain terms", lists(100, 3), "|task=17|status=2"},
  };
  // A long lead beside a comparison, and a list in another group.
  cases.push_back({"a long lead beside a comparison", lists(1, 600, "&status=1", status1)});
  for (TicketGroup& g : lists(2, 3)) cases.back().groups.push_back(g);
  // Members of another's only.
  cases.push_back({"lists of another's keys",
                   {{"id", {kTickets + 1, kTickets + 2, kTickets + 3}, ""}, {"id", {kTickets + 4, kTickets + 5}, ""}}});
  for (const Case& c : cases) {
    std::string lists;
    std::string plain;
    std::vector<char> found(static_cast<std::size_t>(kTickets) + 1, 0);
    for (const TicketGroup& g : c.groups) {
      lists += (lists.empty() ? "" : "|") + g.column + "[in]=";
      for (std::size_t i = 0; i < g.members.size(); ++i) {
        lists += (i ? "," : "") + std::to_string(g.members[i]);
        plain += (plain.empty() ? "" : "|") + g.column + "=" + std::to_string(g.members[i]);
        const long long m = g.members[i];
        auto check = [&](long long t) {
          if (t >= 1 && t <= kTickets && g.holds(t)) found[static_cast<std::size_t>(t)] = 1;
        };
        if (g.column == "id") check(m);
        else if (m < kTasks)
          for (long long t = m; t <= kTickets; t += kTasks) check(t);
      }
      lists += g.beside;
    }
    lists += c.plainTail;
    plain += c.plainTail;
    std::set<long long> expected;
    for (long long t = 1; t <= kTickets; ++t)
      if (found[static_cast<std::size_t>(t)]) expected.insert(t);
    if (c.plainTail == "|task=17|status=2")
      for (long long t = 1; t <= kTickets; ++t)
        if (taskOf(t) == 17 || statusOf(t) == 2) expected.insert(t);
    SCOPED_TRACE(c.name + ": " + lists.substr(0, 60));

    const Read asPlain = read(plain, false, tickets, &kReader);
    const Read asLists = read(lists, true, tickets, &kReader);
    EXPECT_EQ(asLists.ids, expected);
    // The plain terms' own index is searched, with the owner: never the owner's records alone.
    EXPECT_FALSE(scans(asLists.plan)) << asLists.plan.substr(0, 300);
    EXPECT_EQ(asLists.plan.find("(user=?)"), std::string::npos) << asLists.plan.substr(0, 300);
    const char* searched =
        c.groups.front().column == "id" ? "USING INTEGER PRIMARY KEY" : "r_tickets.by.task (user=? AND task=?)";
    EXPECT_NE(asLists.plan.find(searched), std::string::npos) << asLists.plan.substr(0, 300);
    EXPECT_LE(asLists.steps, 3 * asPlain.steps + 20000) << "plain terms: " << asPlain.steps << " steps";

    // The synchronisation reads the reader's changes under the same filter.
    auto synchronised = [&](const std::string& text, std::set<long long>* ids) {
      auto filter = service::parseResourceQuery(text);
      EXPECT_TRUE(filter);
      if (!filter) return 0LL;
      const auto work = service::ServiceStore::statementWork();
      const service::SyncAnswer answer = store->synchronize(*tickets, Json::object(), std::nullopt, *filter, &kReader);
      const long long steps = service::ServiceStore::statementWork().steps - work.steps;
      if (ids)
        for (const Json& record : answer.createOrUpdate) ids->insert(record["id"].get<long long>());
      return steps;
    };
    std::set<long long> synced;
    const long long syncPlain = synchronised(plain, nullptr);
    const long long syncLists = synchronised(lists, &synced);
    EXPECT_EQ(synced, expected);
    EXPECT_LE(syncLists, 3 * syncPlain + 20000) << "plain terms: " << syncPlain << " steps";
  }
}

// An OR is planned in time in proportion to its terms: SQLite weighing each term's index order for
// the answer's order grew with their square (some 0.2 s at the limit; bench/service_or_lists.sh
// gives the time of a first read). SQLite counts nothing of its planning; that it weighs no index's
// order for an OR shows where the OR's terms scan: the records are sorted (the plan's temporary
// B-tree, a sort SQLite counts) rather than read in an index's order. A read of the limit's members
// joined with OR, in whatever order, does what one list of them does.
TEST_F(ListScaleTest, OrsArePlannedInProportionToTheirTerms) {
  std::vector<std::string> ids;
  std::set<long long> expected;
  for (std::size_t i = 0; i < kTerms; ++i) {
    ids.push_back(std::to_string(1 + 97 * i));
    expected.insert(static_cast<long long>(1 + 97 * i));
  }
  auto joined = [&](const std::string& head, const std::string& separator, std::size_t group) {
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) text += (i % group ? separator : i ? "|" + head : head) + ids[i];
    return text;
  };
  const Read alone = read(joined("id[in]=", ",", kTerms));
  ASSERT_EQ(alone.ids, expected);
  for (const std::string order : {"", "&$orderby=title%20desc", "&$orderby=priority%20asc"}) {
    for (const std::string& ors : {joined("id=", "|id=", 1), joined("id[in]=", ",", 2)}) {
      SCOPED_TRACE(ors.substr(0, 30) + order);
      const Read r = read(ors + order);
      EXPECT_EQ(r.ids, expected);
      EXPECT_LE(r.steps, 4 * alone.steps + 1000) << "one list: " << alone.steps;
    }
    SCOPED_TRACE("scanned" + order);
    const Read scanned = read("title[ne]=t5|priority[ne]=7" + order, false);
    EXPECT_NE(scanned.plan.find("SCAN r_notes; USE TEMP B-TREE FOR ORDER BY"), std::string::npos) << scanned.plan;
  }
  // A synchronisation reads the service's changes under the same filter.
  auto synchronised = [&](const std::string& text, long long* sorts = nullptr) {
    auto filter = service::parseResourceQuery(text);
    EXPECT_TRUE(filter);
    Read r;
    if (!filter) return r;
    const auto work = service::ServiceStore::statementWork();
    const service::SyncAnswer answer = store->synchronize(*notes, Json::object(), std::nullopt, *filter, nullptr);
    r.steps = service::ServiceStore::statementWork().steps - work.steps;
    if (sorts) *sorts = service::ServiceStore::statementWork().sorts - work.sorts;
    for (const Json& record : answer.createOrUpdate) r.ids.insert(record["id"].get<long long>());
    return r;
  };
  const Read syncAlone = synchronised(joined("id[in]=", ",", kTerms));
  ASSERT_EQ(syncAlone.ids, expected);
  for (const std::string& ors : {joined("id=", "|id=", 1), joined("id[in]=", ",", 2)}) {
    SCOPED_TRACE("synchronised " + ors.substr(0, 30));
    const Read r = synchronised(ors);
    EXPECT_EQ(r.ids, expected);
    EXPECT_LE(r.steps, 2 * syncAlone.steps + 1000) << "one list: " << syncAlone.steps;
  }
  // Beside the same scan without an OR, read in the key's order, one sort more.
  long long sorts = 0;
  long long scanSorts = 0;
  synchronised("title[ne]=t5|priority[ne]=7", &sorts);
  synchronised("title[ne]=t5", &scanSorts);
  EXPECT_EQ(sorts, scanSorts + 1) << "an OR's changes read in an index's order";
}

// An expansion reads its keys in batches of 500: every key of every batch finds its record, and
// keys without one find none.
TEST_F(ListScaleTest, ExpansionsFindEveryKeyOfEveryBatch) {
  auto query = service::parseResourceQuery("id[lte]=1300&$expand=folder");
  ASSERT_TRUE(query);
  const service::QueryResult result = store->query(*notes, *query);
  ASSERT_EQ(result.records.size(), 1300u);
  for (const Json& record : result.records) {
    const long long key = folderOf(record["id"].get<long long>());
    SCOPED_TRACE(key);
    if (key > kFolders) {
      EXPECT_TRUE(record["folder"].is_null());
      continue;
    }
    ASSERT_TRUE(record["folder"].is_object()) << record.dump();
    EXPECT_EQ(record["folder"]["id"], key);
    EXPECT_EQ(record["folder"]["name"], "f" + std::to_string(key));
  }
}

}  // namespace
