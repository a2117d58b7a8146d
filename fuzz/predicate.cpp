// Predicates: parse a format (with a fixed list of arguments for its %@ and %K), evaluate it in
// memory, and fetch with it from a small store, both from saved rows (SQL) and from unsaved
// objects (memory). With FUZZ_PREDICATE_AGREE set, the two fetches must find the same rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/coredata/NSManagedObjectContext.h"
#include "platform/foundation/JSONSerialization.h"

using namespace platform;

namespace {

// People with attributes of many types and a to-many pets relationship whose inverse, owner, ties
// each Pet to one Person.
const char* kModel = R"({"entities": [
  {"name": "Person",
   "attributes": [{"name": "key", "type": "integer64"}, {"name": "name", "type": "string"},
                  {"name": "age", "type": "integer32"}, {"name": "score", "type": "double"},
                  {"name": "salary", "type": "decimal"}, {"name": "born", "type": "date"},
                  {"name": "active", "type": "boolean"}, {"name": "photo", "type": "binary"}],
   "relationships": [{"name": "pets", "destination": "Pet", "inverse": "owner", "toMany": true}]},
  {"name": "Pet",
   "attributes": [{"name": "name", "type": "string"}],
   "relationships": [{"name": "owner", "destination": "Person", "inverse": "pets"}]}]})";

struct Row {
  Value name, age, score, active;
};

// Six people: one with every field null, non-ASCII names, a negative age, negative zero, a large
// age and score, and an empty name; salary, born and photo are never set.
const Row kRows[] = {
    {Value("Ann"), Value(20), Value(1.5), Value(true)},
    {Value("émile"), Value(34), Value(3.5), Value(false)},
    {Value(), Value(), Value(), Value()},
    {Value("Zoë"), Value(-7), Value(-0.0), Value(true)},
    {Value("m"), Value(2000000000), Value(1e300), Value()},
    {Value(""), Value(0), Value(2.25), Value(false)},
};

// Built once and shared by every input: saved holds the rows in the coordinator's store, and
// unsaved holds the same rows only as inserted objects.
struct Store {
  std::shared_ptr<NSPersistentStoreCoordinator> coordinator;
  std::shared_ptr<NSManagedObjectContext> saved, unsaved;
  Array arguments;
};

void fill(const std::shared_ptr<NSManagedObjectContext>& ctx) {
  // Keys run from 1 to 6 in row order in both contexts, so keys() can match rows across the two
  // fetches.
  long long key = 1;
  for (const auto& r : kRows) {
    auto p = ctx->insertNewObjectForEntityForName("Person");
    p->setValueForKey(Value::int64(key++), "key");
    p->setValueForKey(r.name, "name");
    p->setValueForKey(r.age, "age");
    p->setValueForKey(r.score, "score");
    p->setValueForKey(r.active, "active");
    auto pet = ctx->insertNewObjectForEntityForName("Pet");
    pet->setValueForKey(r.name, "name");
    pet->setObjectForKey(p, "owner");
  }
}

Store& store() {
  // The lambda runs on the first call only, and the fixture lives for the whole process.
  static Store* s = [] {
    auto* st = new Store;
    auto json = JSONSerialization::JSONObjectWithData(Data(kModel, kModel + std::strlen(kModel)));
    st->coordinator = NSPersistentStoreCoordinator::create(NSManagedObjectModel::modelWithJSON(*json));
    if (!st->coordinator->addPersistentStoreWithType(kInMemoryStoreType, "", std::nullopt, {}, nullptr)) std::abort();
    st->saved = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
    st->saved->setPersistentStoreCoordinator(st->coordinator);
    fill(st->saved);
    // Any failure while building aborts, since every later input would run against a store without
    // its rows.
    if (!st->saved->save(nullptr)) std::abort();
    // The same rows again, never saved, in a context of their own with an empty store below.
    auto emptyStore = NSPersistentStoreCoordinator::create(st->coordinator->managedObjectModel());
    if (!emptyStore->addPersistentStoreWithType(kInMemoryStoreType, "", std::nullopt, {}, nullptr)) std::abort();
    st->unsaved = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
    st->unsaved->setPersistentStoreCoordinator(emptyStore);
    fill(st->unsaved);
    // Consumed in order by the format's %@ and %K: for example "%K == %@" reads as name == 20, and
    // a following "%K IN %@" as age IN {20, null, 34}.
    st->arguments = Array{Value("name"),
                          Value(20),
                          Value(Array{Value(20), Value(), Value(34)}),
                          Value("age"),
                          Value(Set{Value("Ann"), Value("m")}),
                          Value(2.5),
                          Value(),
                          Value("pets.name")};
    return st;
  }();
  return *s;
}

// A multiset, so a row found twice counts twice; a failed fetch gives an empty set.
std::multiset<long long> keys(const std::optional<std::vector<ManagedObjectPtr>>& objects) {
  std::multiset<long long> out;
  if (objects)
    for (const auto& o : *objects) out.insert(o->valueForKey("key").longLongValue());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Store& s = store();
  std::string format(reinterpret_cast<const char*>(data), size);
  Error error;
  auto predicate = NSPredicate::predicateWithFormat(format, s.arguments, &error);
  if (!predicate) return 0;
  (void)predicate->predicateFormat();
  (void)predicate->evaluateWithObject(Value(Dictionary{{"name", Value("Ann")}, {"age", Value(20)}}));
  (void)predicate->evaluateWithObject(Value());
  for (const char* entity : {"Person", "Pet"}) {
    NSFetchRequest request(entity);
    request.setPredicate(predicate);
    Error savedError, unsavedError;
    // The same request runs against the saved rows and the unsaved objects, each with its own
    // error.
    auto fromStore = s.saved->fetchObjects(request, &savedError);
    auto fromMemory = s.unsaved->fetchObjects(request, &unsavedError);
    (void)s.saved->countForFetchRequest(request, nullptr);
    // Checked only when FUZZ_PREDICATE_AGREE is set and both fetches succeeded; comparing keys
    // ignores the order of the rows.
    if (std::getenv("FUZZ_PREDICATE_AGREE") && fromStore && fromMemory && keys(fromStore) != keys(fromMemory)) {
      std::fprintf(stderr, "%s: the store found %zu, memory %zu\n", entity, fromStore->size(), fromMemory->size());
      std::abort();
    }
  }
  return 0;
}
