// The object store against raw SQLite doing the same work in the same run:
//   - inserting 100,000 objects (an integer key, a name, an age) and saving them in one save,
//     against one transaction of 100,000 prepared inserts into the same columns;
//   - fetching the 10,000 of them whose age is below 100 into objects, against a prepared
//     select stepped into plain structs.
//   - a CONTAINS[cd] fetch with a 1 MB argument over 17 rows, against a select of the 17 names
//     with the argument folded once and each name folded and searched (the work that is left
//     when the constant is folded once per fetch).
//   - an ordered list of 10,000 members: appended one by one to an owner and saved, then read
//     back in order in a new coordinator, against one transaction of inserts carrying the owner
//     and the position and a select ordered by position; the same list unordered shows what the
//     order itself costs.
// Both use a write-ahead journal. Repetitions are interleaved at random (bench/InterleavedMain.h);
// the medians and their ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/InterleavedMain.h"
#include "platform/coredata/NSManagedObjectContext.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

namespace {

// Both insert benchmarks write this many rows. The fetch benchmarks expect kObjects / 1000 *
// kAgeBelow of them back, which is 100 * 100 = 10,000.
constexpr int kObjects = 100000;
constexpr int kAgeBelow = 100;  // ages run 0..999, so a tenth match

// A single Person entity whose three attributes match the personID, name and age columns of the
// raw person table, so both sides store the same fields.
const char* kModel = R"({"entities": [{"name": "Person", "attributes": [
  {"name": "personID", "type": "integer64"}, {"name": "name", "type": "string"}, {"name": "age", "type": "integer32"}]}]})";

// The lambda runs once, on the first call. mkdtemp replaces the XXXXXX in place, which is why it
// gets the writable tmpl.data(). The directory it makes becomes the Sandbox root, every store path
// in this file is built under it, and main removes it at the end.
std::string root() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "coredata-bench-XXXXXX").string();
    std::string made = mkdtemp(tmpl.data());
    Sandbox::setRoot(made);
    return made;
  }();
  return dir;
}

// Parsed once and shared by every openStore call, so building the model from JSON is never part of
// a timed step.
std::shared_ptr<NSManagedObjectModel> model() {
  static auto m = NSManagedObjectModel::modelWithJSON(
      *JSONSerialization::JSONObjectWithData(Data(kModel, kModel + std::strlen(kModel))));
  return m;
}

Dictionary walOptions() {
  return Dictionary{{kSQLitePragmasOption, Value(Dictionary{{"journal_mode", Value("WAL")}})}};
}

// Deletes the database together with its -wal and -shm side files, so each timed run starts with
// no file at all. A file that is not there is skipped.
void removeStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Gives "person 0" for i = 0. Both sides store the same names, and the list benchmarks check the
// last one.
std::string nameOf(int i) { return "person " + std::to_string(i); }

// Each call builds a new coordinator and context over the file, so each fetch repetition starts
// from a store freshly opened on disk. A store that cannot be added aborts the run.
std::shared_ptr<NSManagedObjectContext> openStore(const std::string& path) {
  auto coordinator = NSPersistentStoreCoordinator::create(model());
  if (!coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false), walOptions(),
                                               nullptr))
    std::abort();
  auto context = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::PrivateQueue);
  context->setPersistentStoreCoordinator(coordinator);
  return context;
}

// Every object is inserted into the context first, and then one save writes all 100,000. A failed
// save aborts the run.
void oursInsert(const std::string& path) {
  auto context = openStore(path);
  for (int i = 0; i < kObjects; ++i) {
    auto p = context->insertNewObjectForEntityForName("Person");
    p->setValueForKey(Value::int64(i), "personID");
    p->setValueForKey(Value(nameOf(i)), "name");
    // i % 1000 gives ages 0..999, so each block of 1,000 objects has 100 ages below kAgeBelow.
    p->setValueForKey(Value(i % 1000), "age");
  }
  Error error;
  if (!context->save(&error)) std::abort();
}

// Writes the same rows as oursInsert, wrapped in BEGIN and COMMIT so all the inserts share one
// transaction, as one save does.
void rawInsert(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE person (pk INTEGER PRIMARY KEY, personID INTEGER, name TEXT, age INTEGER)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO person (pk, personID, name, age) VALUES (?, ?, ?, ?)", -1, &st, nullptr);
  for (int i = 0; i < kObjects; ++i) {
    std::string name = nameOf(i);
    // The pk is set explicitly to i + 1, so rows get keys 1..100,000 in insertion order.
    sqlite3_bind_int64(st, 1, i + 1);
    sqlite3_bind_int64(st, 2, i);
    // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed at the end of each
    // loop pass.
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, i % 1000);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    // Reset lets the one prepared statement be bound and stepped again for the next row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Deleting the old store happens with timing paused, so only creating the store, inserting and
// saving are measured. Iterations(1) makes each repetition exactly one full run.
void BM_ObjectStoreInsertAndSave(benchmark::State& state) {
  std::string path = root() + "/insert-ours.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    removeStore(path);
    state.ResumeTiming();
    oursInsert(path);
  }
}
BENCHMARK(BM_ObjectStoreInsertAndSave)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RawSQLiteInsert(benchmark::State& state) {
  std::string path = root() + "/insert-raw.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    removeStore(path);
    state.ResumeTiming();
    rawInsert(path);
  }
}
BENCHMARK(BM_RawSQLiteInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

// The static flag builds the store once per process, before the loop, so setup is never timed. The
// request and its predicate are also made once and reused by every repetition.
void BM_ObjectStoreFetch(benchmark::State& state) {
  std::string path = root() + "/fetch-ours.sqlite";
  static bool made = false;
  if (!made) {
    removeStore(path);
    oursInsert(path);
    made = true;
  }
  auto request = NSFetchRequest::fetchRequestWithEntityName("Person");
  request->setPredicate(NSPredicate::predicateWithFormat("age < %@", {Value(kAgeBelow)}));
  for (auto _ : state) {
    state.PauseTiming();
    // Opening the store is untimed, so the measurement covers only the fetch and the materialising
    // of the 10,000 objects.
    auto context = openStore(path);
    state.ResumeTiming();
    auto objects = context->fetchObjects(*request, nullptr);
    if (!objects || objects->size() != kObjects / 1000 * kAgeBelow) std::abort();
    benchmark::DoNotOptimize(objects);
  }
}
BENCHMARK(BM_ObjectStoreFetch)->Unit(benchmark::kMillisecond)->Iterations(1);

// The plain struct that each raw row is copied into, standing in for a fetched object.
struct Person {
  long long pk, personID;
  std::string name;
  int age;
};

// Opening and closing the connection are paused so they are not timed. Preparing, binding,
// stepping and copying are timed, because that is the work matched against the fetch.
void BM_RawSQLiteSelect(benchmark::State& state) {
  std::string path = root() + "/fetch-raw.sqlite";
  static bool made = false;
  if (!made) {
    removeStore(path);
    rawInsert(path);
    made = true;
  }
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT pk, personID, name, age FROM person WHERE age < ? ORDER BY pk", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, kAgeBelow);
    std::vector<Person> people;
    while (sqlite3_step(st) == SQLITE_ROW)
      people.push_back({sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), sqlite3_column_int(st, 3)});
    sqlite3_finalize(st);
    if (people.size() != kObjects / 1000 * kAgeBelow) std::abort();
    benchmark::DoNotOptimize(people);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RawSQLiteSelect)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kFoldRows = 17;

// Repeats the phrase until the size first reaches 1u << 20 = 1,048,576 bytes or more, so the
// argument ends slightly over 1 MB.
std::string foldArgument() {
  std::string text;
  while (text.size() < (1u << 20)) text += "Émile Zoë ";
  return text;
}

// Every name is far shorter than the argument, so no row can contain it. Both CONTAINS benchmarks
// therefore expect an empty result and abort on any match.
std::string foldName(int i) { return "émile " + std::to_string(i) + " zoë of the store"; }

void BM_ObjectStoreContainsFolded(benchmark::State& state) {
  std::string path = root() + "/fold-ours.sqlite";
  static bool made = false;
  if (!made) {
    removeStore(path);
    auto context = openStore(path);
    for (int i = 0; i < kFoldRows; ++i) {
      auto p = context->insertNewObjectForEntityForName("Person");
      p->setValueForKey(Value::int64(i), "personID");
      p->setValueForKey(Value(foldName(i)), "name");
      p->setValueForKey(Value(i), "age");
    }
    // Passing nullptr means no error details are collected. A failed save still aborts the run.
    if (!context->save(nullptr)) std::abort();
    made = true;
  }
  // Built once per process outside the loop, so building the 1 MB text is never timed.
  // BM_RawContainsFolded has its own separate static with the same contents.
  static const std::string argument = foldArgument();
  // One context serves all repetitions here, unlike BM_ObjectStoreFetch, so opening the store is
  // not part of what is measured.
  auto context = openStore(path);
  for (auto _ : state) {
    auto request = NSFetchRequest::fetchRequestWithEntityName("Person");
    // The request and predicate are rebuilt inside the loop, so each repetition pays to parse a
    // predicate carrying the 1 MB argument and then to fetch.
    request->setPredicate(NSPredicate::predicateWithFormat("name CONTAINS[cd] %@", {Value(argument)}));
    auto objects = context->fetchObjects(*request, nullptr);
    if (!objects || !objects->empty()) std::abort();
    benchmark::DoNotOptimize(objects);
  }
}
BENCHMARK(BM_ObjectStoreContainsFolded)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RawContainsFolded(benchmark::State& state) {
  std::string path = root() + "/fold-raw.sqlite";
  static bool made = false;
  if (!made) {
    removeStore(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE person (pk INTEGER PRIMARY KEY, name TEXT)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Leaving pk out lets INTEGER PRIMARY KEY assign 1..17 in insertion order.
    sqlite3_prepare_v2(db, "INSERT INTO person (name) VALUES (?)", -1, &st, nullptr);
    for (int i = 0; i < kFoldRows; ++i) {
      std::string name = foldName(i);
      sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    made = true;
  }
  static const std::string argument = foldArgument();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Case- and diacritic-insensitive options together, the same pair that [cd] asks for in the
  // object store's predicate.
  const unsigned options = kCaseInsensitivePredicateOption | kDiacriticInsensitivePredicateOption;
  for (auto _ : state) {
    // The argument is folded once per repetition. Each name is then folded as its row is read, and
    // a plain substring search is run on the two folded strings.
    std::string folded = NSPredicate::fold(argument, options);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT pk, name FROM person ORDER BY pk", -1, &st, nullptr);
    std::vector<long long> found;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string name = NSPredicate::fold(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), options);
      if (name.find(folded) != std::string::npos) found.push_back(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    if (!found.empty()) std::abort();
    benchmark::DoNotOptimize(found);
  }
  // The connection is opened once before the loop and closed after all repetitions, so neither
  // step is timed.
  sqlite3_close(db);
}
BENCHMARK(BM_RawContainsFolded)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kMembers = 10000;

// The two models are identical except that the ordered one marks the items relationship "ordered":
// true. This lets the ordered and unordered results be compared directly.
const char* listModel(bool ordered) {
  return ordered ? R"({"entities": [
  {"name": "Owner", "attributes": [{"name": "name", "type": "string"}], "relationships": [
    {"name": "items", "destination": "Item", "inverse": "owner", "toMany": true, "ordered": true}]},
  {"name": "Item", "attributes": [{"name": "name", "type": "string"}],
   "relationships": [{"name": "owner", "destination": "Owner", "inverse": "items"}]}]})"
                 : R"({"entities": [
  {"name": "Owner", "attributes": [{"name": "name", "type": "string"}], "relationships": [
    {"name": "items", "destination": "Item", "inverse": "owner", "toMany": true}]},
  {"name": "Item", "attributes": [{"name": "name", "type": "string"}],
   "relationships": [{"name": "owner", "destination": "Owner", "inverse": "items"}]}]})";
}

// Unlike openStore, this parses its model on every call. It also uses a Confinement context rather
// than a PrivateQueue one.
std::shared_ptr<NSManagedObjectContext> openList(const std::string& path, bool ordered) {
  const char* json = listModel(ordered);
  auto coordinator = NSPersistentStoreCoordinator::create(NSManagedObjectModel::modelWithJSON(
      *JSONSerialization::JSONObjectWithData(Data(json, json + std::strlen(json)))));
  if (!coordinator->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false), walOptions(),
                                               nullptr))
    std::abort();
  auto context = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
  context->setPersistentStoreCoordinator(coordinator);
  return context;
}

void oursList(benchmark::State& state, bool ordered) {
  std::string path = root() + (ordered ? "/list-ordered.sqlite" : "/list-unordered.sqlite");
  for (auto _ : state) {
    state.PauseTiming();
    removeStore(path);
    state.ResumeTiming();
    {
      auto context = openList(path, ordered);
      auto owner = context->insertNewObjectForEntityForName("Owner");
      for (int i = 0; i < kMembers; ++i) {
        auto item = context->insertNewObjectForEntityForName("Item");
        item->setValueForKey(Value(nameOf(i)), "name");
        // Appending goes one member at a time through the owner's items relationship. A false
        // return aborts the run.
        if (!owner->addObjectForKey(item, "items")) std::abort();
      }
      if (!context->save(nullptr)) std::abort();
    }
    auto context = openList(path, ordered);
    auto owners = context->fetchObjects(NSFetchRequest("Owner"), nullptr);
    if (!owners || owners->size() != 1) std::abort();
    auto items = (*owners)[0]->objectsForKey("items");
    // The count must be 10,000 and the last member must be named "person 9999".
    if (items.size() != kMembers || items.back()->valueForKey("name") != Value(nameOf(kMembers - 1))) std::abort();
    benchmark::DoNotOptimize(items);
  }
}

// This and BM_ObjectStoreUnorderedList share one body and differ only in the flag. Their ratio
// shows what keeping the order costs.
void BM_ObjectStoreOrderedList(benchmark::State& state) { oursList(state, true); }
BENCHMARK(BM_ObjectStoreOrderedList)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ObjectStoreUnorderedList(benchmark::State& state) { oursList(state, false); }
BENCHMARK(BM_ObjectStoreUnorderedList)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RawOrderedList(benchmark::State& state) {
  std::string path = root() + "/list-raw.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    removeStore(path);
    state.ResumeTiming();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // A single exec creates both tables, adds an index on item.owner so the read-back can look
    // members up by owner, opens the transaction, and inserts the single owner with pk 1.
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE owner (pk INTEGER PRIMARY KEY, name TEXT); "
                 "CREATE TABLE item (pk INTEGER PRIMARY KEY, name TEXT, owner INTEGER, position INTEGER); "
                 "CREATE INDEX item_owner ON item (owner); BEGIN; INSERT INTO owner (pk) VALUES (1)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO item (pk, name, owner, position) VALUES (?, ?, 1, ?)", -1, &st, nullptr);
    for (int i = 0; i < kMembers; ++i) {
      std::string name = nameOf(i);
      sqlite3_bind_int64(st, 1, i + 1);
      sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      // Position runs from 1 to 10,000 in append order, standing in for the order the relationship
      // keeps.
      sqlite3_bind_int64(st, 3, i + 1);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // Closing and reopening the connection mirrors the new coordinator that oursList uses for its
    // read-back.
    sqlite3_open(path.c_str(), &db);
    // Ordering by position and then pk returns members in append order, with pk as the
    // tie-breaker.
    sqlite3_prepare_v2(db, "SELECT pk, name FROM item WHERE owner = ? ORDER BY position, pk", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, 1);
    std::vector<std::pair<long long, std::string>> items;
    while (sqlite3_step(st) == SQLITE_ROW)
      items.emplace_back(sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (items.size() != kMembers || items.back().second != nameOf(kMembers - 1)) std::abort();
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_RawOrderedList)->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps the median of each benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Only the aggregate named "median" is kept, keyed by function name, and a later report for the
  // same name overwrites it. All runs are still passed on to the console reporter.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Read by main after runInterleaved returns, to print the ratios.
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Called first so the sandbox root and scratch directory exist before any benchmark or store
  // touches them.
  root();
  Collector reporter;
  bench::runInterleaved(argc, argv, reporter);
  // operator[] yields 0.0 for a benchmark that reported no median. The ratio lines below then
  // print 0.00 instead of dividing by zero.
  auto m = [&](const char* n) { return reporter.medians[n]; };
  double insertOurs = m("BM_ObjectStoreInsertAndSave"), insertRaw = m("BM_RawSQLiteInsert");
  double fetchOurs = m("BM_ObjectStoreFetch"), fetchRaw = m("BM_RawSQLiteSelect");
  std::printf("\ninsert and save %d: ours %.1f ms, raw SQLite %.1f ms, ours / raw = %.2f\n", kObjects, insertOurs,
              insertRaw, insertRaw > 0 ? insertOurs / insertRaw : 0.0);
  // kObjects / 10 prints 10,000, the same count the fetch benchmarks check for.
  std::printf("fetch %d by a predicate: ours %.1f ms, raw SQLite %.1f ms, ours / raw = %.2f\n", kObjects / 10,
              fetchOurs, fetchRaw, fetchRaw > 0 ? fetchOurs / fetchRaw : 0.0);
  double foldOurs = m("BM_ObjectStoreContainsFolded"), foldRaw = m("BM_RawContainsFolded");
  std::printf("CONTAINS[cd] with a 1 MB argument over %d rows: ours %.1f ms, raw %.1f ms, ours / raw = %.2f\n",
              kFoldRows, foldOurs, foldRaw, foldRaw > 0 ? foldOurs / foldRaw : 0.0);
  double listOrdered = m("BM_ObjectStoreOrderedList"), listUnordered = m("BM_ObjectStoreUnorderedList"),
         listRaw = m("BM_RawOrderedList");
  std::printf(
      "list of %d appended, saved and read back: ordered %.1f ms, unordered %.1f ms, raw SQLite %.1f ms, "
      "ordered / raw = %.2f, ordered / unordered = %.2f\n",
      kMembers, listOrdered, listUnordered, listRaw, listRaw > 0 ? listOrdered / listRaw : 0.0,
      listUnordered > 0 ? listOrdered / listUnordered : 0.0);
  // Removes the scratch directory and every store file created under it.
  std::filesystem::remove_all(root());
  return 0;
}
