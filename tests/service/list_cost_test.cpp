#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/ServiceStore.h"
#include "tests/service/ServiceTestSupport.h"

// What list conditions cost: whatever a request's shape (lists joined with OR or AND, NOT IN,
// $expand, their mixes) up to the terms a query may hold and the length a URL may have, a read
// takes memory and SQLite's steps in proportion to its terms, about what as many plain terms take,
// and gives its memory back when it ends. (The times: bench/service_or_lists.sh.)

namespace service_test {
namespace {

constexpr std::size_t kTerms = service::kMaxQueryTerms;
// The URL length the requests here reach (the service takes 8 KB).
constexpr std::size_t kUrlLimit = 7800;

double residentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

double mb(sqlite3_int64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::set<long long> idsOf(const Json& records) {
  std::set<long long> out;
  if (records.is_array())
    for (const Json& r : records) out.insert(r.value("id", -1LL));
  return out;
}

// `term` joined with itself by `joiner` as often as the URL holds, `count` times at most.
std::string repeated(const std::string& term, char joiner, std::size_t count) {
  std::string query = term;
  while (--count > 0 && query.size() + 1 + 2 * term.size() + 16 < kUrlLimit) query += joiner + term;
  return query;
}

class ListCostTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
  }

  // A read's answer, the steps SQLite's statements took for it (the most of `tries`; the first
  // read, which prepares its statements, and those after, which find them kept, take the same)
  // and SQLite's memory at its peak above what it held before.
  struct Cost {
    int status = 0;
    std::string body;
    long long steps = 0;
    double peakMb = 0;
  };
  Cost measure(const std::string& target, int tries = 3) {
    Cost cost;
    for (int i = 0; i < tries; ++i) {
      const sqlite3_int64 before = sqlite3_memory_used();
      sqlite3_memory_highwater(1);
      const auto work = service::ServiceStore::statementWork();
      auto res = signedGet(u1, target);
      cost.steps = std::max(cost.steps, service::ServiceStore::statementWork().steps - work.steps);
      cost.peakMb = std::max(cost.peakMb, mb(sqlite3_memory_highwater(0) - before));
      cost.status = res ? res->status : 0;
      cost.body = res ? res->body : "";
    }
    return cost;
  }

  Grant u1;
};

// Lists joined with OR up to the URL's length, read from 16 connections at once: each read costs
// about what as many plain terms cost, and the service is left near its idle size.
TEST_F(ListCostTest, ListsJoinedWithOrCostWhatPlainTermsCost) {
  struct Shape {
    std::string lists;  // the lists, joined with OR
    std::string plain;  // as many plain terms
    std::set<long long> ids;
  };
  const Shape shapes[] = {
      {repeated("id[in]=0", '|', kTerms), repeated("id=0", '|', kTerms), {}},
      {repeated("id[in]=0,9", '|', kTerms / 2 - 1) + "|id[in]=3,4",
       repeated("id=0", '|', kTerms - 2) + "|id=3|id=4",
       {3, 4}},
      {repeated("title[in]=x,y,z", '|', kTerms / 3 - 1) + "|title[in]=beta,q,r",
       repeated("title=x", '|', kTerms - 1) + "|title=beta",
       {2}},
      {repeated("priority[nin]=1,2,3", '|', kTerms / 3), repeated("priority[ne]=1", '|', kTerms), {5}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.lists.substr(0, 40));
    ASSERT_LE(shape.lists.size(), kUrlLimit);
    const Cost plain = measure("/api/notes?" + shape.plain);
    ASSERT_EQ(plain.status, 200) << plain.body;
    const Cost lists = measure("/api/notes?" + shape.lists);
    ASSERT_EQ(lists.status, 200) << lists.body;
    EXPECT_EQ(idsOf(Json::parse(lists.body, nullptr, false)), shape.ids);
    // One list's table is some 100 KB: one per list would be tens of MB a read.
    EXPECT_LE(lists.peakMb, 8.0);
    EXPECT_LE(lists.steps, 6 * plain.steps + 1000) << "plain terms: " << plain.steps << " steps";
  }

  // All at once: the memory of each read is given back when it ends.
  const double idle = residentMb();
  const sqlite3_int64 held = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  constexpr int kConnections = 16;
  std::vector<int> wrong(kConnections, 0);
  std::vector<std::thread> readers;
  for (int c = 0; c < kConnections; ++c)
    readers.emplace_back([&, c] {
      httplib::Client reader("127.0.0.1", service->port());
      reader.set_url_encode(false);
      reader.set_read_timeout(600);
      const Shape& shape = shapes[static_cast<std::size_t>(c) % std::size(shapes)];
      const std::string target = "/api/notes?" + shape.lists;
      for (int i = 0; i < 3; ++i) {
        auto res = reader.Get(target.c_str(),
                              {{"Accept", "application/json"}, {"Authorization", macAuthorization(u1, "GET", target)}});
        if (!res || res->status != 200 || idsOf(Json::parse(res->body, nullptr, false)) != shape.ids) ++wrong[c];
      }
    });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 0), kConnections);
  EXPECT_LE(mb(sqlite3_memory_highwater(0) - held), 64.0);
  EXPECT_LE(mb(sqlite3_memory_used() - held), 8.0);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator keeps what is freed in its quarantine
  EXPECT_LE(residentMb(), idle + 40) << "idle: " << idle << " MB";
#endif
}

// Requests of generated shapes up to the terms a query may hold and the URL's length (lists, NOT IN,
// plain terms, joined with OR and AND at random, with and without $expand) answer as their terms do
// one by one, each within a bound of memory and CPU set by plain terms at the limit.
TEST_F(ListCostTest, GeneratedShapesAtTheTermLimitAnswerAsTheirTermsAndStayBounded) {
  std::mt19937 random(81);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> ids = {"0", "1", "2", "3", "4", "5", "9"};
  const std::vector<std::string> titles = {"alpha", "beta", "gamma", "delta", "epsilon", "zzz", "alpha%00x"};
  const std::vector<std::string> ratings = {"4.5", "3", "2.5", "5", "1"};
  auto members = [&](const std::vector<std::string>& from, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + from[pick(from.size())];
    return text;
  };
  // A term of the given kind with `count` members (lists) or one value.
  auto term = [&](std::size_t kind, std::size_t count) -> std::string {
    switch (kind) {
      case 0: return "id[in]=" + members(ids, count);
      case 1: return "id[nin]=" + members(ids, count);
      case 2: return "title[in]=" + members(titles, count);
      case 3: return "title[nin]=" + members(titles, count);
      case 4: return "rating[nin]=" + members(ratings, count);  // leaves out the record without a rating
      case 5: return "priority[in]=" + members(ids, count);
      case 6: return "priority=" + ids[pick(ids.size())];
      case 7: return "id[ne]=" + ids[pick(ids.size())];
      default: return "id=" + ids[pick(ids.size())];
    }
  };
  std::map<std::string, std::set<long long>> alone;  // each term's own answer
  auto answerOf = [&](const std::string& t) {
    auto found = alone.find(t);
    if (found != alone.end()) return found->second;
    auto res = signedGet(u1, "/api/notes?" + t);
    EXPECT_TRUE(res && res->status == 200) << t;
    return alone[t] = res ? idsOf(json(res)) : std::set<long long>{};
  };

  struct Generated {
    std::string name;
    std::size_t members;  // per list
    double orShare;       // of the joins
    bool expand;
    std::vector<std::size_t> kinds = {0, 1, 2, 3, 4, 5, 6, 7, 8};  // of terms
  };
  const Generated table[] = {
      // Terms on the key alone, joined with OR: a plan of one index search for each.
      {"key lists, OR", 1, 1.0, false, {0}},        {"key pairs and terms, OR", 2, 1.0, true, {0, 8}},
      {"key lists of 3, OR", 3, 1.0, true, {0}},    {"key lists and NOT, mostly OR", 2, 0.8, false, {0, 1, 8}},
      {"one-member lists, OR", 1, 1.0, false},      {"two-member lists, OR", 2, 1.0, false},
      {"short lists, OR", 3, 1.0, false},           {"lists of 7, OR", 7, 1.0, false},
      {"short lists, AND", 3, 0.0, false},          {"lists of 7, AND", 7, 0.0, false},
      {"short lists, mixed", 3, 0.5, false},        {"one-member lists, mixed", 1, 0.7, true},
      {"lists of 40, OR", 40, 1.0, true},           {"lists of 300, mixed", 300, 0.5, false},
      {"one list at the limit", kTerms, 0.0, true},
  };
  // Plain terms at the same length: the yardstick.
  long long plainSteps = 0;
  for (std::size_t terms : {kTerms, kTerms - 1, kTerms - 2}) {
    const Cost plain = measure("/api/notes?" + repeated("priority=9", '|', terms), 1);
    ASSERT_EQ(plain.status, 200);
    plainSteps = std::max(plainSteps, plain.steps);
  }
  for (const Generated& g : table) {
    for (int round = 0; round < 3; ++round) {
      std::string query;
      std::vector<std::vector<std::string>> groups(1);  // OR of ANDs
      std::size_t terms = 0;
      while (true) {
        const std::size_t kind = g.kinds[pick(g.kinds.size())];
        std::size_t count = kind >= 6 ? 1 : std::max<std::size_t>(1, g.members - pick(2));
        std::string next = term(kind, count);
        // The longest lists take what room is left.
        while ((terms + count > kTerms || query.size() + next.size() + 1 > kUrlLimit - 40) && count > g.members / 8 &&
               count > 1)
          next = term(kind, count = count * 3 / 4);
        const bool orJoin = std::uniform_real_distribution<double>(0, 1)(random) < g.orShare;
        if (terms + count > kTerms || query.size() + next.size() + 1 > kUrlLimit - 40) break;
        terms += count;
        if (!query.empty()) {
          query += orJoin ? '|' : '&';
          if (orJoin) groups.emplace_back();
        }
        query += next;
        groups.back().push_back(next);
      }
      if (g.expand) query += "&$expand=folder";
      SCOPED_TRACE(g.name + ": " + query.substr(0, 80));
      const Cost cost = measure("/api/notes?" + query, 2);
      ASSERT_EQ(cost.status, 200) << cost.body.substr(0, 200);
      const Json records = Json::parse(cost.body, nullptr, false);

      std::set<long long> expected;
      for (const auto& group : groups) {
        std::set<long long> all = answerOf(group.front());
        for (const std::string& t : group) {
          std::set<long long> both;
          const std::set<long long> its = answerOf(t);
          std::set_intersection(all.begin(), all.end(), its.begin(), its.end(), std::inserter(both, both.begin()));
          all = std::move(both);
        }
        expected.insert(all.begin(), all.end());
      }
      EXPECT_EQ(idsOf(records), expected);
      if (g.expand)
        for (const Json& r : records) EXPECT_TRUE(r["folder"].is_null() || r["folder"].is_object()) << r.dump();
      EXPECT_LE(cost.peakMb, 8.0);
      EXPECT_LE(cost.steps, 8 * plainSteps + 1000) << "plain terms: " << plainSteps << " steps";
    }
  }
}

}  // namespace
}  // namespace service_test
