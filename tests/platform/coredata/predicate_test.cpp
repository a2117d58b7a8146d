#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "platform/coredata/NSManagedObjectContext.h"
#include "tests/platform/coredata/CoreDataTestModels.h"

using namespace platform;

namespace {

const char* kModel = R"({"entities": [
  {"name": "Item",
   "attributes": [{"name": "key", "type": "integer64"}, {"name": "name", "type": "string"},
                  {"name": "age", "type": "integer32"}, {"name": "score", "type": "double"},
                  {"name": "born", "type": "date"}, {"name": "active", "type": "boolean"}],
   "relationships": [{"name": "parts", "destination": "Part", "inverse": "item", "toMany": true}]},
  {"name": "Part", "attributes": [{"name": "label", "type": "string"}],
   "relationships": [{"name": "item", "destination": "Item", "inverse": "parts"}]}]})";

struct Row {
  Value name, age, score;
};

// Rows with every kind of missing value, saved in one store and left unsaved in another.
const Row kRows[] = {
    {Value("Ann"), Value(20), Value(1.5)},  {Value("bob"), Value(34), Value(3.5)}, {Value(), Value(), Value()},
    {Value("Émile"), Value(), Value(2.0)},  {Value("Zed"), Value(41), Value()},    {Value(""), Value(0), Value(-1.0)},
    {Value("Mia"), Value(20), Value(4.25)},
};

class PredicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = contextOnNewStore();
    fill(saved);
    Error error;
    ASSERT_TRUE(saved->save(&error)) << error.description();
    unsaved = contextOnNewStore();
    fill(unsaved);
  }

  static std::shared_ptr<NSManagedObjectContext> contextOnNewStore() {
    auto coordinator = NSPersistentStoreCoordinator::create(coredata_test::model(kModel));
    EXPECT_TRUE(coordinator->addPersistentStoreWithType(kInMemoryStoreType, "", std::nullopt, {}, nullptr));
    auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
    ctx->setPersistentStoreCoordinator(coordinator);
    return ctx;
  }

  static void fill(const std::shared_ptr<NSManagedObjectContext>& ctx) {
    long long key = 1;
    for (const auto& r : kRows) {
      auto o = ctx->insertNewObjectForEntityForName("Item");
      o->setValueForKey(Value::int64(key++), "key");
      o->setValueForKey(r.name, "name");
      o->setValueForKey(r.age, "age");
      o->setValueForKey(r.score, "score");
    }
  }

  // Keys found, or nullopt with the error's text.
  static std::optional<std::set<long long>> keys(const std::shared_ptr<NSManagedObjectContext>& ctx,
                                                 const std::shared_ptr<NSPredicate>& predicate, std::string* why) {
    NSFetchRequest request("Item");
    request.setPredicate(predicate);
    Error error;
    auto found = ctx->fetchObjects(request, &error);
    if (!found) {
      if (why) *why = error.localizedDescription();
      return std::nullopt;
    }
    std::set<long long> out;
    for (const auto& o : *found) out.insert(o->valueForKey("key").longLongValue());
    return out;
  }

  std::shared_ptr<NSManagedObjectContext> saved, unsaved;
};

std::shared_ptr<NSPredicate> parse(const std::string& format, const Array& args = {}) {
  Error error;
  auto p = NSPredicate::predicateWithFormat(format, args, &error);
  EXPECT_TRUE(p) << format << ": " << error.localizedDescription();
  return p;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// The saved store (SQL) and unsaved objects (memory) find the same rows for the same fetch,
// whatever NULL meets: NOT, IN with a nil member, BETWEEN, values of another kind.
TEST_F(PredicateTest, TheStoreAndUnsavedObjectsAnswerAlike) {
  struct Case {
    std::string format;
    Array args;
    std::set<long long> expected;
  };
  const std::vector<Case> cases = {
      {"NOT (age > 20)", {}, {1, 3, 4, 6, 7}},
      {"NOT (age IN {20, 34})", {}, {3, 4, 5, 6}},
      {"NOT (score BETWEEN {1.5, 3.5})", {}, {3, 5, 6, 7}},
      {"NOT (name < 'M')", {}, {2, 3, 4, 5, 7}},
      {"age IN {20, nil}", {}, {1, 3, 4, 7}},
      {"age IN %@", {Value(Array{Value(34), Value()})}, {2, 3, 4}},
      {"NOT (age IN {20, nil})", {}, {2, 5, 6}},
      {"age = nil", {}, {3, 4}},
      {"age != nil AND NOT (age >= 34)", {}, {1, 6, 7}},
      {"NOT (name BEGINSWITH[c] 'e')", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"NOT (name BEGINSWITH[cd] 'e')", {}, {1, 2, 3, 5, 6, 7}},
      {"age < 20.5", {}, {1, 6, 7}},
      {"age = '20'", {}, {}},
      {"NOT (age = '20')", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"age < 'M' OR NOT (name > 5)", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"name IN {'Ann', 20, nil}", {}, {1, 3}},
      {"{'Mia', 'bob'} CONTAINS name", {}, {2, 7}},
      {"'xbobx' CONTAINS name AND name != ''", {}, {2}},
      {"name IN 'AnnMia'", {}, {1, 6, 7}},
      {"score BETWEEN {nil, 5}", {}, {}},
      {"age BETWEEN {'a', 'z'}", {}, {}},
      {"NOT (score > age)", {}, {1, 2, 3, 4, 5, 6, 7}},
      {"score = age", {}, {3}},
      {"age < 1e300 AND age > -9223372036854775808", {}, {1, 2, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    auto predicate = parse(c.format, c.args);
    if (!predicate) continue;
    std::string why;
    auto fromStore = keys(saved, predicate, &why);
    ASSERT_TRUE(fromStore) << c.format << ": " << why;
    auto fromMemory = keys(unsaved, predicate, &why);
    ASSERT_TRUE(fromMemory) << c.format << ": " << why;
    EXPECT_EQ(*fromMemory, c.expected) << c.format << " in memory";
    EXPECT_EQ(*fromStore, c.expected) << c.format << " from the store";
    NSFetchRequest request("Item");
    request.setPredicate(predicate);
    EXPECT_EQ(saved->countForFetchRequest(request, nullptr), c.expected.size()) << c.format;
    EXPECT_EQ(unsaved->countForFetchRequest(request, nullptr), c.expected.size()) << c.format;
  }
}

// Hostile or malformed formats end in a clear error (or a right answer), never in a crash.
TEST_F(PredicateTest, MalformedFormatsAreErrorsAndOddOnesAnswerRightly) {
  const std::string refused[] = {
      " l<=-00ee",
      "NO400<28988888888888880E",
      "age > 99999999999999999999",
      "age > 1e999",
      "age > 1e",
      "age > 5x",
      "age > 1.2.3",
      repeat("{", 50000) + "1" + repeat("}", 50000) + " CONTAINS 1",
      "age IN " + repeat("{", 50000),
      repeat("NOT ", 50000) + "age = 1",
      repeat("(", 50000) + "age = 1" + repeat(")", 50000),
      repeat("!", 30) + "age = 1",
  };
  for (const auto& format : refused) {
    Error error;
    EXPECT_FALSE(NSPredicate::predicateWithFormat(format, {}, &error)) << format.substr(0, 40);
    EXPECT_EQ(error.code, 2048) << format.substr(0, 40);
    EXPECT_FALSE(error.localizedDescription().empty());
  }
  struct Answer {
    std::string format;
    bool value;
  };
  const Answer answers[] = {{"8=2E18", false},
                            {"8 < 2E18", true},
                            {"age = 9223372036854775807", false},
                            {"-9223372036854775808 < age", true},
                            {"2.5e-3 < 0.01", true},
                            {"age < 1e300", true},
                            {"age = 7", true}};
  Value object(Dictionary{{"age", Value(7)}});
  for (const auto& a : answers) {
    auto p = parse(a.format);
    if (p) {
      EXPECT_EQ(p->evaluateWithObject(object), a.value) << a.format;
    }
  }
  // The deepest nesting a format may have still runs in SQL.
  const int depth = NSPredicate::kMaxNesting;
  const std::string deepest[] = {
      repeat("NOT ", depth) + "age > 20",
      repeat("(age > 40 OR (name = 'Ann' AND ", depth / 2) + "age >= 0" + repeat("))", depth / 2),
      "age IN " + repeat("{", depth - 1) + "20" + repeat("}", depth - 1),
  };
  for (const auto& format : deepest) {
    auto p = parse(format);
    if (!p) continue;
    std::string why;
    auto fromStore = keys(saved, p, &why);
    ASSERT_TRUE(fromStore) << format << ": " << why;
    EXPECT_EQ(fromStore, keys(unsaved, p, nullptr)) << format;
  }
  EXPECT_FALSE(NSPredicate::predicateWithFormat(repeat("NOT ", depth + 1) + "age > 20"));
}

// A chain of one kind is one compound however long, and runs in SQL and in memory alike.
TEST_F(PredicateTest, LongChainsAreFlatAndRun) {
  for (const char* op : {" OR ", " AND "}) {
    std::string format = "age = 20";
    for (int i = 1; i < 20000; ++i)
      format += std::string(op) + (op[1] == 'O' ? "age = " : "age != ") + std::to_string(1000 + i);
    auto p = parse(format);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subpredicates().size(), 20000u) << op;
    std::string why;
    auto fromStore = keys(saved, p, &why);
    ASSERT_TRUE(fromStore) << op << why;
    EXPECT_EQ(*fromStore, (std::set<long long>{1, 7})) << op;
    EXPECT_EQ(keys(unsaved, p, nullptr), fromStore) << op;
  }
  // Parenthesised parts of the same kind join the chain; compounds built in code too.
  auto grouped = parse("(age = 1 OR age = 2) OR (age = 3 OR (age = 4))");
  EXPECT_EQ(grouped->subpredicates().size(), 4u);
  auto a = parse("age = 1"), b = parse("age = 2");
  auto both = NSPredicate::compound(NSPredicate::Kind::And, {NSPredicate::compound(NSPredicate::Kind::And, {a, b}), a});
  EXPECT_EQ(both->subpredicates().size(), 3u);

  // A predicate built in code deeper than a format may be is refused by the store with an error.
  auto deep = parse("age = 20");
  for (int i = 0; i < 5000; ++i) deep = NSPredicate::compound(NSPredicate::Kind::Not, {deep});
  std::string why;
  EXPECT_FALSE(keys(saved, deep, &why));
  EXPECT_NE(why.find("nested deeper"), std::string::npos) << why;
  EXPECT_FALSE(deep->evaluateWithObject(Value(Dictionary{{"age", Value(20)}})));
}

// Lists joined with OR, a thousand of them: SQLite answers an IN list from a table of its own (some
// 100 KB each), so a fetch writes only its first few lists so. Such a fetch holds little memory
// and answers as memory does.
TEST_F(PredicateTest, ManyListsJoinedWithOrHoldLittleMemory) {
  const std::string terms[] = {"age IN {1, 2, 3}", "name IN {'x', 'y', 'z'}", "NOT (score IN {7, 8, 9.5})",
                               "age IN {5, 6, 7, 8, 9, 10, 11, 12, 13}", "name IN {'q'}"};
  for (const std::string& term : terms) {
    std::string format = term;
    for (int i = 1; i < 1000; ++i) format += " OR " + term;
    format += " OR age = 41";
    auto p = parse(format);
    ASSERT_TRUE(p);
    const sqlite3_int64 before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    std::string why;
    auto fromStore = keys(saved, p, &why);
    const double peakMb = static_cast<double>(sqlite3_memory_highwater(0) - before) / (1024 * 1024);
    ASSERT_TRUE(fromStore) << term << ": " << why;
    EXPECT_EQ(fromStore, keys(unsaved, p, nullptr)) << term;
    EXPECT_LE(peakMb, 16.0) << term;
  }
}

// Sorting: missing values first going up and last going down; equal values keep the order the
// rows were made in, from the store and in memory alike.
TEST_F(PredicateTest, SortsBreakTiesInTheOrderRowsWereMade) {
  struct Case {
    bool ascending;
    std::vector<long long> expected;
  };
  for (const auto& c : {Case{true, {3, 4, 6, 1, 7, 2, 5}}, Case{false, {5, 2, 1, 7, 6, 3, 4}}}) {
    NSFetchRequest request("Item");
    request.setSortDescriptors({{"age", c.ascending}});
    for (const auto& ctx : {saved, unsaved}) {
      auto found = ctx->fetchObjects(request, nullptr);
      ASSERT_TRUE(found);
      std::vector<long long> order;
      for (const auto& o : *found) order.push_back(o->valueForKey("key").longLongValue());
      EXPECT_EQ(order, c.expected) << (c.ascending ? "up" : "down")
                                   << (ctx == saved ? " from the store" : " in memory");
    }
  }
}

// Key paths through dictionaries: each step reads inside the value it replaces (run under
// AddressSanitizer, scripts/fuzz, this once read freed memory).
TEST(PredicateKeyPaths, ReadThroughNestedDictionaries) {
  Value inner(Dictionary{{"c", Value(1)}, {"name", Value(std::string(64, 'x'))}});
  Value object(Dictionary{{"a", Value(Dictionary{{"b", inner}})}, {"age", Value(20)}});
  struct Case {
    const char* format;
    bool expected;
  };
  const Case cases[] = {
      {"a.b.c == 1", true}, {"a.b.name BEGINSWITH 'xx'", true}, {"a.b.d == nil", true}, {"a.x.c == nil", true},
      {"age > 20", false},  {"SELF.a.b.c = 1", true},           {"age.b == nil", true}, {"a.b == nil", false}};
  for (const auto& c : cases) {
    auto p = parse(c.format);
    if (p) {
      EXPECT_EQ(p->evaluateWithObject(object), c.expected) << c.format;
    }
  }
  EXPECT_EQ(valueForKeyPath(object, "a.b.c"), Value(1));
}
