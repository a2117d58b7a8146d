/*
 * Exercises SQLiteStore against a real SQLite file seeded through a raw connection: reads,
 * queries, raw SQL, counts, inserts, updates, deletes, atomic counters, batches, table creation
 * and the shared connection pool. Extra record classes defined here hook validation and delete
 * steps, or leave the key column unmapped, so tests can reach refusal paths. Each test hands an
 * Outcome's success and failure blocks to a store call and then inspects the result, error code
 * and schema, so the checks assume the blocks have run by the time the call returns. Effects are
 * verified by querying the tables directly, including the logs table, whose action column holds 0
 * for the creates, 2 for the updates and 3 for the deletes seen here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Database/DBError.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Model/Db+JA.h"
#include "Datastore/Elements/DbObjectElement.h"
#include "Datastore/Elements/ForeignCollectionElement.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Store/SQLiteStore.h"
#include "platform/foundation/Sandbox.h"
#include "store_test_models.h"
#include "tests/Datastore/StoreOutcome.h"

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Url;
using platform::Value;
using store_test::Outcome;
using store_test::RawDb;

// A table the application creates at run time, and one whose statement fails.
class StoreLikes : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreLikes)
 public:
  Value likeId;
};

const ModelClass& StoreLikes::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<StoreLikes>("StoreLikes", DbObject::staticModelClass(), [](ModelClass& c) {
        // Table likes is absent from the seeded schema, so only createTableForSchema makes it; its
        // statement also adds a count column that no property maps.
        c.setTableName("likes").setIdentity("likeId");
        c.setCreateTableSQL("CREATE TABLE IF NOT EXISTS likes (likeId INTEGER PRIMARY KEY, count INTEGER)");
        c.property("likeId", model_type::Number, &StoreLikes::likeId);
      });
  return cls;
}

class StoreBroken : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreBroken)
};

const ModelClass& StoreBroken::staticModelClass() {
  // The create statement is cut off after its opening parenthesis, so running it fails;
  // TablesAndSchemas uses this to see the error reach the failure block instead of escaping as an
  // exception.
  static const ModelClass& cls = ModelClass::define<StoreBroken>(
      "StoreBroken", DbObject::staticModelClass(),
      [](ModelClass& c) { c.setTableName("broken").setCreateTableSQL("CREATE TABLE broken ("); });
  return cls;
}

// A record of table g that its own validation refuses while its e is "refused".
class StoreCheckedG : public StoreG {
  TOLLIVANCE_DB_MODEL(StoreCheckedG)
 public:
  // Refuses only while e equals "refused", filling error; any other value, null included, passes.
  bool validateForInsertAndUpdate(std::optional<Error>& error) override {
    if (e != Value("refused")) return true;
    error = Error::withDescription("Validation", 1, "refused");
    return false;
  }
};

const ModelClass& StoreCheckedG::staticModelClass() {
  // A null configuration adds nothing of its own, so the class uses StoreG's table, properties and
  // annotation metadata.
  static const ModelClass& cls =
      ModelClass::define<StoreCheckedG>("StoreCheckedG", StoreG::staticModelClass(), nullptr);
  return cls;
}

// A record of table t that refuses to be deleted, and one whose
// after-delete step fails.
class StoreGuardedT : public StoreT {
  TOLLIVANCE_DB_MODEL(StoreGuardedT)
 public:
  // Returning false refuses the delete before it runs; RefusedDeleteIsAFailure expects the row to
  // survive with no log row.
  bool beforeDelete() override { return false; }
};

const ModelClass& StoreGuardedT::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<StoreGuardedT>("StoreGuardedT", StoreT::staticModelClass(), nullptr);
  return cls;
}

class StoreAfterDeleteFailsT : public StoreT {
  TOLLIVANCE_DB_MODEL(StoreAfterDeleteFailsT)
 public:
  // A failing after-delete step still fails the operation; the test expects the row to remain and
  // no delete logged, so the earlier delete does not persist.
  bool afterDelete() override { return false; }
};

const ModelClass& StoreAfterDeleteFailsT::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<StoreAfterDeleteFailsT>("StoreAfterDeleteFailsT", StoreT::staticModelClass(), nullptr);
  return cls;
}

// Table g again, but its annotations map only e: the key column gid is not mapped.
class StoreUnkeyedG : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreUnkeyedG)
 public:
  Value gid, e;
};

const ModelClass& StoreUnkeyedG::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<StoreUnkeyedG>("StoreUnkeyedG", DbObject::staticModelClass(), [](ModelClass& c) {
        // No create statement: table g comes from the seeded schema. With only e mapped in the
        // annotations, a save cannot locate its row by key.
        c.setTableName("g").setIdentity("gid");
        c.property("gid", model_type::Number, &StoreUnkeyedG::gid);
        c.property("e", model_type::String, &StoreUnkeyedG::e);
      });
  return cls;
}

namespace {

class SQLiteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared test models and the classes above are registered before any store call resolves a
    // schema name.
    store_test::useStoreModels();
    ModelClass::registerClasses({&StoreLikes::staticModelClass, &StoreBroken::staticModelClass,
                                 &StoreCheckedG::staticModelClass, &StoreGuardedT::staticModelClass,
                                 &StoreAfterDeleteFailsT::staticModelClass, &StoreUnkeyedG::staticModelClass});
    path = platform::Sandbox::documents() + "/store.db";
    raw = std::make_unique<RawDb>(path);
    ASSERT_TRUE(raw->exec(store_test::kSchemaSql));
    // Seed: t rows 1, 2, 3 have b 1, 2, 3, c 10, 20, 30 and channel 5, 5, 6, with title_col NULL
    // for row 3; k rows 1 and 2 belong to t row 2 and k row 3 to t row 3. Expected ids and counts
    // below follow from these values.
    ASSERT_TRUE(raw->exec(
        "INSERT INTO t (id, a, b, c, channel, title_col, t_id) VALUES (1,'x',1,10,5,'one',1),(2,'y',2,20,5,'two',2),"
        "(3,'z',3,30,6,NULL,3);"
        "INSERT INTO k (kid, kname, t_id) VALUES (1,'n',2),(2,'m',2),(3,'n',3);"));
    // Two connections, so the shared pool holds "default", "db1" and "db2" unless a test opens
    // another store.
    store = SQLiteStore::create(Url::fileURLWithPath(path), 2);
  }

  void TearDown() override {
    // Whatever the outcome, every pooled connection is free again.
    for (const auto& [name, db] : DbPool::sharedInstance().pool()) {
      EXPECT_TRUE(db->isAvailable()) << name;
      EXPECT_FALSE(db->isOpen() && db->inTransaction()) << name;
    }
  }

  std::vector<std::string> column(const std::string& sql) { return raw->run(sql, {}).firstColumn; }
  // Counts change-log rows of one action; 0 follows creates, 2 updates and 3 deletes in these
  // tests.
  int logRows(int action) {
    return std::stoi(column("SELECT count(*) FROM logs WHERE action = " + std::to_string(action)).front());
  }

  // Collects the "id" of each element of an array result, in order; a null or non-array result
  // gives an empty vector.
  static std::vector<Value> ids(const DataElementPtr& result) {
    std::vector<Value> out;
    auto array = result ? result->asArrayElement() : nullptr;
    if (!array) return out;
    for (const auto& element : array->values()) out.push_back(element->asObjectElement()->valueForKey("id"));
    return out;
  }

  std::string path;
  std::unique_ptr<RawDb> raw;
  std::shared_ptr<SQLiteStore> store;
};

TEST_F(SQLiteStoreTest, OpeningFillsThePool) {
  // Eight connections are named "default" then db1 to db8, nine entries, replacing the fixture's;
  // storeWithURL defaults to one, leaving "default" and "db1".
  auto eight = SQLiteStore::create(Url::fileURLWithPath(path), 8);
  std::vector<std::string> names;
  for (const auto& [name, db] : DbPool::sharedInstance().pool()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "db1", "db2", "db3", "db4", "db5", "db6", "db7", "db8"}));

  auto one = Store::storeWithURL<SQLiteStore>(Url::fileURLWithPath(path));
  EXPECT_EQ(one->poolSize(), 1);
  EXPECT_EQ(DbPool::sharedInstance().size(), 2u);

  // A missing file leaves the pool as it was.
  auto missing = SQLiteStore::create(Url::fileURLWithPath(platform::Sandbox::documents() + "/nothing.db"), 4);
  EXPECT_EQ(DbPool::sharedInstance().size(), 2u);
  // For the missing file, replaceConnectionsWithPath also answers false.
  EXPECT_FALSE(missing->replaceConnectionsWithPath(platform::Sandbox::documents() + "/nothing.db"));
}

TEST_F(SQLiteStoreTest, Read) {
  Outcome found;
  store->readElementWithId(Value(2), "StoreT", found.success(), found.failure());
  ASSERT_TRUE(found.succeeded());
  EXPECT_EQ(found.schema, "StoreT");
  auto element = std::dynamic_pointer_cast<DbObjectElement>(found.result);
  ASSERT_TRUE(element);
  EXPECT_EQ(element->valueForKey("a"), Value("y"));
  EXPECT_EQ(element->valueForKey("title"), Value("two"));

  Outcome missing;
  store->readElementWithId(Value(99), "StoreT", missing.success(), missing.failure());
  // An unknown id is no error: success is called with a null result.
  EXPECT_TRUE(missing.succeeded());
  EXPECT_FALSE(missing.result);

  Outcome noId;
  // A null id calls the failure block without an error object.
  store->readElementWithId(Value(), "StoreT", noId.success(), noId.failure());
  EXPECT_TRUE(noId.failedWithoutError());

  // A success block that raises DBError is reported through the failure block as well.
  Outcome raising;
  // The success block throws; the store catches DBError and reports code -1 with empty userInfo
  // instead of letting it escape.
  store->readElementWithId(
      Value(1), "StoreT", [](const DataElementPtr&, const std::string&) { throw DBError("boom"); }, raising.failure());
  EXPECT_TRUE(raising.failedWith(-1));
  EXPECT_TRUE(raising.error->userInfo.empty());
}

TEST_F(SQLiteStoreTest, QueriesAnswerElements) {
  auto q = Query::create();
  q->fieldIsIn("b", Array{Value(1), Value(3)});
  q->fieldIsOrderedBy("c", 1);
  Outcome plain;
  store->performQuery(q, "StoreT", plain.success(), plain.failure());
  ASSERT_TRUE(plain.succeeded());
  // Ordering with 1 sorts descending: b in {1, 3} selects rows 1 and 3, and c 30 before 10 gives
  // ids 3 then 1. Keys come back as 64-bit integers, hence Value::int64.
  EXPECT_EQ(ids(plain.result), (std::vector<Value>{Value::int64(3), Value::int64(1)}));

  auto q2 = Query2::create();
  q2->setWhere(Where::create("channel", Value(5), "="));
  q2->fieldIsOrderedBy("b", 1);
  Outcome tree;
  store->performQuery(q2, "StoreT", tree.success(), tree.failure());
  ASSERT_TRUE(tree.succeeded());
  // A Query2 where tree: channel 5 selects rows 1 and 2, ordered by b descending as 2, 1.
  EXPECT_EQ(ids(tree.result), (std::vector<Value>{Value::int64(2), Value::int64(1)}));

  // A count is a primitive, not an array.
  auto count = Query::create();
  count->selectCount(true);
  count->fieldIsGreaterThan("b", Value(1));
  Outcome counted;
  store->performQuery(count, "StoreT", counted.success(), counted.failure());
  ASSERT_TRUE(counted.succeeded());
  ASSERT_TRUE(counted.result && counted.result->isPrimitive());
  // b > 1 matches rows 2 and 3, so the primitive count is 2.
  EXPECT_EQ(counted.result->asPrimitiveElement()->valueAsInteger(), 2);

  // Untranslatable and failing queries are failures.
  auto badPath = Query::create();
  // The path "zz/y" names nothing the schema knows, so the query cannot be translated and fails
  // with -1.
  badPath->fieldIsEqualTo("zz/y", Value(1));
  Outcome untranslatable;
  store->performQuery(badPath, "StoreT", untranslatable.success(), untranslatable.failure());
  EXPECT_TRUE(untranslatable.failedWith(-1));
}

// A schema whose record class nobody registered (a program that forgot to register its records)
// fails every operation with an error that names the schema, instead of calling no block at all.
TEST_F(SQLiteStoreTest, AnUnregisteredSchemaFailsEveryOperationWithAClearError) {
  const std::string schema = "NoSuchModel";
  // Six operations, each given the unregistered name; every one must call failure once with
  // kJAStoreErrorNotAModel, echo the schema and quote the name in its description.
  const std::pair<const char*, std::function<void(Outcome&)>> operations[] = {
      {"read", [&](Outcome& o) { store->readElementWithId(Value(1), schema, o.success(), o.failure()); }},
      {"delete", [&](Outcome& o) { store->deleteElementWithId(Value(1), schema, o.success(), o.failure()); }},
      {"query", [&](Outcome& o) { store->performQuery(Query::create(), schema, o.success(), o.failure()); }},
      {"raw query", [&](Outcome& o) { store->performQueryRaw("SELECT * FROM t", schema, o.success(), o.failure()); }},
      {"count",
       [&](Outcome& o) { store->numberOfElementsFromQuery(Query::create(), schema, o.success(), o.failure()); }},
      {"table", [&](Outcome& o) { store->createTableForSchema(schema, o.failure()); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    Outcome outcome;
    operation(outcome);
    ASSERT_TRUE(outcome.failedWith(kJAStoreErrorNotAModel));
    EXPECT_EQ(outcome.schema, schema);
    EXPECT_NE(outcome.error->localizedDescription().find("\"NoSuchModel\""), std::string::npos)
        << outcome.error->localizedDescription();
  }
  // isSchemaExist also answers false for the unregistered name rather than failing.
  EXPECT_FALSE(store->isSchemaExist(schema));
}

TEST_F(SQLiteStoreTest, QueryExpandsRelations) {
  auto q = Query::create();
  q->fieldIsEqualTo("id", Value(2));
  q->expandFieldWithPath("kids");
  Outcome outcome;
  store->performQuery(q, "StoreT", outcome.success(), outcome.failure());
  ASSERT_TRUE(outcome.succeeded());
  auto t = std::dynamic_pointer_cast<DbObjectElement>(outcome.result->asArrayElement()->valueAtIndex(0));
  ASSERT_TRUE(t);
  auto kids = std::dynamic_pointer_cast<ForeignCollectionElement>(t->valueForProperty(std::string("kids")));
  ASSERT_TRUE(kids);
  // Expansion loads the relation during the query: k rows 1 and 2 point at t row 2, so it is
  // already refreshed with two members.
  EXPECT_TRUE(kids->isRefreshed());
  EXPECT_EQ(kids->count(), 2u);

  // Without expansion the relation loads itself the first time its members are read.
  auto plain = Query::create();
  plain->fieldIsEqualTo("id", Value(2));
  Outcome unexpanded;
  store->performQuery(plain, "StoreT", unexpanded.success(), unexpanded.failure());
  ASSERT_TRUE(unexpanded.succeeded());
  auto lazy = std::dynamic_pointer_cast<ForeignCollectionElement>(
      unexpanded.result->asArrayElement()->valueAtIndex(0)->asObjectElement()->valueForProperty(std::string("kids")));
  ASSERT_TRUE(lazy);
  EXPECT_FALSE(lazy->isRefreshed());
  // Before loading, count reads 0; reading array() triggers the load, after which the second
  // member's name is "m", the kname of k row 2.
  EXPECT_EQ(lazy->count(), 0u);
  ASSERT_EQ(lazy->array().size(), 2u);
  EXPECT_TRUE(lazy->isRefreshed());
  EXPECT_EQ(lazy->valueAtIndex(1)->asObjectElement()->valueForKey("name"), Value("m"));
}

// The members of an expanded relation refer back to the very owner that holds them; dropping
// the result must free the owner and its members (the back reference must not keep them).
TEST_F(SQLiteStoreTest, DroppingAnExpandedResultFreesOwnerAndMembers) {
  // Weak pointers observe owner and members without keeping them; leaving the block drops every
  // strong reference the test holds.
  std::weak_ptr<DbObject> owner;
  std::vector<std::weak_ptr<DbObject>> members;
  {
    auto q = Query::create();
    q->fieldIsEqualTo("id", Value(2));
    q->expandFieldWithPath("kids");
    Outcome outcome;
    store->performQuery(q, "StoreT", outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.succeeded());
    auto t = std::dynamic_pointer_cast<DbObjectElement>(outcome.result->asArrayElement()->valueAtIndex(0));
    ASSERT_TRUE(t);
    auto record = t->object();
    auto collection = record->valueForKey("kids").asObject<ForeignCollections>();
    ASSERT_TRUE(collection);
    ASSERT_EQ(collection->count(), 2u);
    for (const auto& member : collection->objects()) {
      // Identity, not equality: each member's parent is the owning instance itself.
      EXPECT_EQ(member->valueForKey("parent").asObject(), record) << "a member answers its owner";
      members.push_back(member);
    }
    owner = record;
  }
  // Both expiring shows that no strong reference between owner and members survives once the
  // result is gone.
  EXPECT_TRUE(owner.expired());
  for (const auto& member : members) EXPECT_TRUE(member.expired());
}

TEST_F(SQLiteStoreTest, RawQuery) {
  Outcome rows, count, bad;
  store->performQueryRaw("SELECT * FROM t WHERE b >= 2 ORDER BY id", "StoreT", rows.success(), rows.failure());
  ASSERT_TRUE(rows.succeeded());
  EXPECT_EQ(ids(rows.result), (std::vector<Value>{Value::int64(2), Value::int64(3)}));

  // A single column aliased ja_count_column is answered as a primitive count of 3 instead of an
  // array of records.
  store->performQueryRaw("SELECT count(*) AS ja_count_column FROM t", "StoreT", count.success(), count.failure());
  ASSERT_TRUE(count.succeeded());
  EXPECT_EQ(count.result->asPrimitiveElement()->valueAsInteger(), 3);

  // A table that does not exist fails the raw query with -1.
  store->performQueryRaw("SELECT * FROM nowhere", "StoreT", bad.success(), bad.failure());
  EXPECT_TRUE(bad.failedWith(-1));
}

TEST_F(SQLiteStoreTest, CountBindsItsConditions) {
  struct Case {
    const char* name;
    std::shared_ptr<Query> query;
    long long expected;
  };
  auto in = Query::create();
  in->fieldIsIn("b", Array{Value(1), Value(3)});
  auto between = Query::create();
  between->fieldIsBetween("c", Value(15), Value(35));
  between->fieldIsEqualTo("channel", Value(6));
  auto ordered = Query::create();
  ordered->fieldIsGreaterThan("b", Value(0));
  ordered->fieldIsOrderedBy("c", 1);
  // Expected counts: all rows 3; b in {1, 3} gives 2; c between 15 and 35 with channel 6 leaves
  // row 3 alone; b > 0 with ordering still gives 3, so ordering does not change a count.
  const Case cases[] = {
      {"All", Query::create(), 3}, {"In", in, 2}, {"BetweenAndEqual", between, 1}, {"Ordered", ordered, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    store->numberOfElementsFromQuery(c.query, "StoreT", outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.result->asPrimitiveElement()->valueAsInteger(), c.expected);
  }
  Array arguments;
  // parseQuery numbers placeholders in condition order and appends the bound values to arguments
  // in that same order.
  EXPECT_EQ(store->parseQuery(*between, arguments), "  WHERE c BETWEEN :1 AND :2 AND channel = :3");
  EXPECT_EQ(arguments, (Array{Value(15), Value(35), Value(6)}));
  arguments.clear();
  ordered->limitResultsTo(5);
  ordered->offsetResultsBy(1);
  // Ordering 1 renders as DESC; limit and offset get named placeholders after the numbered ones,
  // and their values follow the conditions: 0, then 5, then 1.
  EXPECT_EQ(store->parseQuery(*ordered, arguments), "  WHERE b > :1  ORDER BY c DESC  LIMIT :limit OFFSET :offset");
  EXPECT_EQ(arguments, (Array{Value(0), Value(5), Value(1)}));

  // A field that is no column fails the count with -1.
  auto badField = Query::create();
  badField->fieldIsEqualTo("nothing", Value(1));
  Outcome failing;
  store->numberOfElementsFromQuery(badField, "StoreT", failing.success(), failing.failure());
  EXPECT_TRUE(failing.failedWith(-1));
}

TEST_F(SQLiteStoreTest, CreateAndUpdate) {
  // A JSON element becomes a record; the key the insert assigned reaches the element.
  auto json =
      JsonObjectElement::elementWithDictionary(*JSONValue(R"({"a":"new","b":7,"headline":"T"})")->asDictionary());
  Outcome created;
  store->createElement(json, "StoreT", created.success(), created.failure());
  ASSERT_TRUE(created.succeeded());
  auto element = std::dynamic_pointer_cast<DbObjectElement>(created.result);
  ASSERT_TRUE(element);
  // The seed holds ids 1 to 3, so the key 4 assigned by the insert is written back to the element.
  EXPECT_EQ(element->valueForKey("id").longLongValue(), 4);
  // The JSON key "headline" lands in column title_col.
  EXPECT_EQ(column("SELECT title_col FROM t WHERE id = 4"), std::vector<std::string>{"T"});
  EXPECT_EQ(logRows(0), 1);

  // Updating the element writes the row again (log action 2).
  element->setValueForProperty(Value("changed"), "a");
  Outcome updated;
  // The element now carries key 4, so that row is rewritten and one update row is logged.
  store->updateElement(element, Value(), "StoreT", updated.success(), updated.failure());
  ASSERT_TRUE(updated.succeeded());
  EXPECT_EQ(column("SELECT a FROM t WHERE id = 4"), std::vector<std::string>{"changed"});
  EXPECT_EQ(logRows(2), 1);

  // 64-bit keys survive the round trip.
  auto big =
      JsonObjectElement::elementWithDictionary(*JSONValue(R"({"id":9007199254740993,"a":"big"})")->asDictionary());
  Outcome bigCreated, bigRead;
  store->insertElement(big, Value(), "StoreT", bigCreated.success(), bigCreated.failure());
  ASSERT_TRUE(bigCreated.succeeded());
  store->readElementWithId(Value::int64(9007199254740993LL), "StoreT", bigRead.success(), bigRead.failure());
  ASSERT_TRUE(bigRead.succeeded() && bigRead.result);
  EXPECT_EQ(bigRead.result->asObjectElement()->valueForKey("id").longLongValue(), 9007199254740993LL);

  // Elements that are no records of the schema.
  Outcome notModel, notObject;
  store->createElement(json, "NoSuchModel", notModel.success(), notModel.failure());
  // An unregistered schema and a primitive element both fail with code 0, unlike the -1 of
  // database errors.
  EXPECT_TRUE(notModel.failedWith(0));
  store->createElement(PrimitiveElement::withBool(true), "StoreT", notObject.success(), notObject.failure());
  EXPECT_TRUE(notObject.failedWith(0));
}

TEST_F(SQLiteStoreTest, FailedSaveIsAFailure) {
  auto h = DbObject::create<StoreH>();  // name is NOT NULL in the table
  h->hid = Value(1);
  Outcome outcome;
  // Without a name the insert breaks NOT NULL: failure -1 with empty userInfo, no row and no
  // insert logged.
  store->createElement(DbObjectElement::create(h), "StoreH", outcome.success(), outcome.failure());
  EXPECT_TRUE(outcome.failedWith(-1));
  EXPECT_TRUE(outcome.error->userInfo.empty());
  EXPECT_EQ(column("SELECT count(*) FROM h"), std::vector<std::string>{"0"});
  EXPECT_EQ(logRows(0), 0);
}

TEST_F(SQLiteStoreTest, RefusedSaveIsAFailure) {
  // The subclass has no annotation file of its own: it shares those loaded for its table.
  ASSERT_FALSE(StoreG::staticModelClass().metadata().isNull());
  auto checked = DbObject::create<StoreCheckedG>();
  checked->gid = Value(1);
  checked->e = Value("refused");
  Outcome refused;
  // Validation refuses before anything is written: failure -1, table g stays empty and nothing is
  // logged.
  store->updateElement(DbObjectElement::create(checked), Value(), "StoreCheckedG", refused.success(),
                       refused.failure());
  EXPECT_TRUE(refused.failedWith(-1)) << "validation said no";
  EXPECT_EQ(column("SELECT count(*) FROM g"), std::vector<std::string>{"0"});
  EXPECT_EQ(logRows(0), 0);

  checked->e = Value("fine");
  Outcome accepted;
  store->updateElement(DbObjectElement::create(checked), Value(), "StoreCheckedG", accepted.success(),
                       accepted.failure());
  EXPECT_TRUE(accepted.succeeded());
  // The accepted update writes the row even though g held none before.
  EXPECT_EQ(column("SELECT e FROM g WHERE gid = 1"), std::vector<std::string>{"fine"});

  // An existing row with nothing but its key to write is not saved either.
  auto keyOnly = DbObject::create<StoreG>();
  keyOnly->gid = Value(1);
  Outcome nothing;
  // keyOnly has gid 1 but no e, so there is nothing to write besides the key: failure -1, e stays
  // "fine" and no update is logged.
  store->updateElement(DbObjectElement::create(keyOnly), Value(), "StoreG", nothing.success(), nothing.failure());
  EXPECT_TRUE(nothing.failedWith(-1));
  EXPECT_EQ(column("SELECT e FROM g WHERE gid = 1"), std::vector<std::string>{"fine"});
  EXPECT_EQ(logRows(2), 0);
}

// An update cannot find its row when the key column is not mapped: a failure, not a
// statement that changes nothing and a change-log row that says it did.
TEST_F(SQLiteStoreTest, UpdateWithoutAMappedKeyColumnFails) {
  // The row exists first, so saving gid 1 has to update it.
  ASSERT_TRUE(raw->exec("INSERT INTO g (gid, e) VALUES (1, 'old')"));
  auto g = DbObject::create<StoreUnkeyedG>();
  g->gid = Value(1);
  g->e = Value("new");
  {
    // The inner scope returns the lease before the checks below and before TearDown asserts every
    // connection is free.
    DbLease db(Db::availableDb());
    EXPECT_THROW(datastore::save(*db, g), DBError);
  }
  // Concatenating gid and e checks both at once: still one row, still "old".
  EXPECT_EQ(column("SELECT gid || e FROM g"), std::vector<std::string>{"1old"});
  EXPECT_EQ(logRows(2), 0);
}

TEST_F(SQLiteStoreTest, RowsOfOneRecordShareOneInstance) {
  Outcome joined;
  // Row 2 joins two k rows, so the raw query returns it twice; both elements must wrap one shared
  // record instance.
  store->performQueryRaw("SELECT t.* FROM t JOIN k ON k.t_id = t.id WHERE t.id = 2", "StoreT", joined.success(),
                         joined.failure());
  ASSERT_TRUE(joined.succeeded());
  auto rows = joined.result->asArrayElement()->values();
  ASSERT_EQ(rows.size(), 2u);
  auto first = std::dynamic_pointer_cast<DbObjectElement>(rows[0]);
  auto second = std::dynamic_pointer_cast<DbObjectElement>(rows[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->object(), second->object());
}

TEST_F(SQLiteStoreTest, OwnTransactionOnABusyConnectionIsRefused) {
  DbLease db(Db::availableDb());
  // A transaction opened by the test itself; the three calls below pass true and so ask for a
  // transaction of their own on this busy connection.
  db->beginTransaction();
  auto g = DbObject::create<StoreG>();
  g->gid = Value(1);
  g->e = Value("e");
  Outcome update, remove, counter;
  store->updateElement(DbObjectElement::create(g), Value(), *db, true, "StoreG", update.success(), update.failure());
  store->deleteElementWithId(Value(1), *db, true, "StoreT", remove.success(), remove.failure());
  store->updateAtomicCounterWithId(Value(1), *db, true, "b", "StoreT", 1, counter.success(), counter.failure());
  // Each refusal uses code 1, distinct from the -1 of statement failures.
  EXPECT_TRUE(update.failedWith(1));
  EXPECT_TRUE(remove.failedWith(1));
  EXPECT_TRUE(counter.failedWith(1));
  EXPECT_TRUE(db->inTransaction());  // left open for its owner
  db->rollbackTransaction();
  // The rollback ends the test's transaction; t still holds its three seeded rows.
  EXPECT_EQ(column("SELECT count(*) FROM t"), std::vector<std::string>{"3"});
}

TEST_F(SQLiteStoreTest, Delete) {
  Outcome removed, missing, notModel;
  // Deleting row 2 calls success with a null result and logs one row with action 3, its target the
  // schema and its identifier the key.
  store->deleteElementWithId(Value(2), "StoreT", removed.success(), removed.failure());
  EXPECT_TRUE(removed.succeeded());
  EXPECT_FALSE(removed.result);
  EXPECT_EQ(column("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(logRows(3), 1);
  EXPECT_EQ(column("SELECT target || ':' || identifier FROM logs"), std::vector<std::string>{"StoreT:2"});

  // Deleting a missing key still succeeds.
  store->deleteElementWithId(Value(42), "StoreT", missing.success(), missing.failure());
  EXPECT_TRUE(missing.succeeded());
  EXPECT_EQ(logRows(3), 1);  // nothing deleted, nothing logged

  store->deleteElementWithId(Value(1), "NoSuchModel", notModel.success(), notModel.failure());
  // An unregistered schema fails with code 0, as for creates.
  EXPECT_TRUE(notModel.failedWith(0));
}

// A record that refuses its delete fails the operation; the row stays and no change-log row
// claims otherwise, alone or inside a batch.
TEST_F(SQLiteStoreTest, RefusedDeleteIsAFailure) {
  // Both hook classes share table t; neither the single nor the batch delete of rows 1 and 2
  // removes anything, so the second iteration sees the same seed.
  for (const char* schema : {"StoreGuardedT", "StoreAfterDeleteFailsT"}) {
    SCOPED_TRACE(schema);
    Outcome single, batch;
    store->deleteElementWithId(Value(2), schema, single.success(), single.failure());
    EXPECT_TRUE(single.failedWith(-1));
    store->deleteElementsWithIds(Array{Value(1), Value(2)}, schema, batch.success(), batch.failure());
    EXPECT_TRUE(batch.failedWith(-1));
    EXPECT_EQ(column("SELECT id FROM t ORDER BY id"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(logRows(3), 0);
  }
}

TEST_F(SQLiteStoreTest, AtomicCounterMovesByItsStep) {
  struct Case {
    const char* name;
    std::string field;
    std::int64_t by;
    bool accepted;
    const char* after;
  };
  // The cases run in order on row 1, whose b starts at 1: +5 gives 6, then -3 gives 3; a zero
  // step, a text column and an unknown column fail without an error and leave 3.
  const Case cases[] = {
      {"PlusFive", "b", 5, true, "6"},   {"MinusThree", "b", -3, true, "3"}, {"Zero", "b", 0, false, "3"},
      {"TextField", "a", 1, false, "3"}, {"Unknown", "zz", 1, false, "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    store->updateAtomicCounterWithId(Value(1), c.field, "StoreT", c.by, outcome.success(), outcome.failure());
    if (c.accepted) EXPECT_TRUE(outcome.succeeded());
    else EXPECT_TRUE(outcome.failedWithoutError());
    EXPECT_EQ(column("SELECT b FROM t WHERE id = 1"), std::vector<std::string>{c.after});
  }
  // The key is bound, never written into the statement.
  Outcome quoted;
  // The text key matches no row: the call succeeds, every b stays as it was (3, 2, 3), and no log
  // row exists, so counter moves log nothing.
  store->updateAtomicCounterWithId(Value("1 OR 1=1"), "b", "StoreT", 1, quoted.success(), quoted.failure());
  EXPECT_TRUE(quoted.succeeded());
  EXPECT_EQ(column("SELECT b FROM t ORDER BY id"), (std::vector<std::string>{"3", "2", "3"}));
  EXPECT_EQ(column("SELECT count(*) FROM logs"), std::vector<std::string>{"0"});
}

TEST_F(SQLiteStoreTest, BatchesAreAllOrNothing) {
  auto good = DbObject::create<StoreH>();
  good->hid = Value(1);
  good->name = Value("ok");
  auto bad = DbObject::create<StoreH>();
  bad->hid = Value(2);
  auto batch = ArrayElement::create();
  batch->addValue(Value(good));
  batch->addValue(Value(bad));
  Outcome failing;
  // bad lacks the NOT NULL name, so the batch fails with -1 and good, though valid, is not
  // inserted either.
  store->createElements(batch, "StoreH", failing.success(), failing.failure());
  EXPECT_TRUE(failing.failedWith(-1));
  EXPECT_EQ(column("SELECT count(*) FROM h"), std::vector<std::string>{"0"});

  bad->name = Value("fine");
  auto fixed = ArrayElement::create();
  fixed->addValue(Value(good));
  fixed->addValue(Value(bad));
  Outcome passing;
  // Here the update batch inserts both records and answers the very array it was given.
  store->updateElements(fixed, Array{}, "StoreH", passing.success(), passing.failure());
  ASSERT_TRUE(passing.succeeded());
  EXPECT_EQ(passing.result, fixed);
  EXPECT_EQ(column("SELECT name FROM h ORDER BY hid"), (std::vector<std::string>{"ok", "fine"}));

  Outcome removed;
  // A missing key (77) does not fail the batch; rows 1 and 3 go, leaving row 2.
  store->deleteElementsWithIds(Array{Value(1), Value(3), Value(77)}, "StoreT", removed.success(), removed.failure());
  EXPECT_TRUE(removed.succeeded());
  EXPECT_EQ(column("SELECT id FROM t"), std::vector<std::string>{"2"});
  Outcome notModel;
  store->deleteElementsWithIds(Array{Value(2)}, "NoSuchModel", notModel.success(), notModel.failure());
  EXPECT_TRUE(notModel.failedWith(0));
}

TEST_F(SQLiteStoreTest, TablesAndSchemas) {
  EXPECT_FALSE(store->isSchemaExist("StoreLikes"));
  Outcome created;
  // Table likes is missing at first; createTableForSchema makes it without calling failure.
  store->createTableForSchema("StoreLikes", created.failure());
  EXPECT_EQ(created.failures, 0);
  EXPECT_TRUE(store->isSchemaExist("StoreLikes"));
  store->createTableForSchema("StoreLikes", created.failure());  // the statement only creates a missing table
  EXPECT_EQ(created.failures, 0);

  Outcome broken;
  // The broken statement is reported through failure with -1 and never thrown, also when no
  // failure block is passed.
  EXPECT_NO_THROW(store->createTableForSchema("StoreBroken", broken.failure()));
  EXPECT_TRUE(broken.failedWith(-1));
  EXPECT_NO_THROW(store->createTableForSchema("StoreBroken"));
  EXPECT_FALSE(store->isSchemaExist("NoSuchModel"));
}

TEST_F(SQLiteStoreTest, EncryptionNeedsACipherThisBuildLacks) {
  // Encrypt and decrypt both answer false, no key is kept, and the store still reads the plain
  // file.
  EXPECT_FALSE(store->encryptStoreWithKey("secret", path));
  EXPECT_FALSE(store->key().has_value());
  EXPECT_FALSE(store->decryptStoreToPath(platform::Sandbox::documents() + "/plain.db"));
  Outcome stillWorks;
  store->readElementWithId(Value(1), "StoreT", stillWorks.success(), stillWorks.failure());
  EXPECT_TRUE(stillWorks.succeeded());
}

TEST_F(SQLiteStoreTest, RemoteUrlsGoToTheRemoteLoader) {
  std::string loaded;
  // The loader records the URL and the pool size it was handed; clearing it right after the create
  // keeps later stores from calling a lambda that captures this test's local.
  SQLiteStore::setRemoteLoader([&loaded](SQLiteStore& s, const Url& url) {
    loaded = url.absoluteString() + " " + std::to_string(s.poolSize());
  });
  auto remote = SQLiteStore::create(*Url::URLWithString("https://example.com/content.db.gz"), 8);
  SQLiteStore::setRemoteLoader(nullptr);
  EXPECT_EQ(loaded, "https://example.com/content.db.gz 8");
  EXPECT_EQ(DbPool::sharedInstance().size(), 3u);  // the pool keeps its connections until the file arrives
}

TEST_F(SQLiteStoreTest, BackgroundLoadHandsRowsToTheDelegate) {
  // The operation runs its SQL on the named pool connection, which must be the very connection the
  // pool holds as "db1".
  auto operation = std::make_shared<DbBackground>("SELECT id, a FROM t ORDER BY id", "db1");
  EXPECT_EQ(operation->db(), DbPool::sharedInstance().getConn("db1"));
  std::vector<Dictionary> rows;
  // Rows arrive as dictionaries from column name to text, so id 2 is "2"; they are present as soon
  // as start returns.
  operation->handleSqlResult = [&rows](const std::vector<Dictionary>& result) { rows = result; };
  operation->start();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].size(), 2u);
  EXPECT_EQ(rows[1]["id"], Value("2"));
  EXPECT_EQ(rows[1]["a"], Value("y"));
}

TEST_F(SQLiteStoreTest, ErrorCodes) {
  // The no-internet error has domain JAStoreError, code 3 and its failure reason; the
  // count-mismatch error has code 7 and no userInfo.
  Error noInternet = datastore::storeNoInternetError();
  EXPECT_EQ(noInternet.domain, "JAStoreError");
  EXPECT_EQ(noInternet.code, 3);
  EXPECT_EQ(noInternet.localizedFailureReason(), "No internet connection");
  EXPECT_TRUE(storeError(kJAStoreErrorCountMismatch).userInfo.empty());
  EXPECT_EQ(storeError(kJAStoreErrorCountMismatch).code, 7);
}

TEST_F(SQLiteStoreTest, BaseStoreAnswersNothing) {
  // A plain Store answers none of these operations, so the outcome sees neither a success nor a
  // failure.
  Store base;
  Outcome outcome;
  base.readElementWithId(Value(1), "StoreT", outcome.success(), outcome.failure());
  base.performQuery(Query::create(), "StoreT", outcome.success(), outcome.failure());
  base.numberOfElementsFromQuery(Query::create(), "StoreT", outcome.success(), outcome.failure());
  base.updateAtomicCounterWithId(Value(1), "b", "StoreT", 1, outcome.success(), outcome.failure());
  EXPECT_TRUE(outcome.silent());

  bool called = false;
  // Both sync variants on a SQLiteStore call neither of their blocks.
  store->syncDataWithLastSyncDateWithQueryInSchema(
      Dictionary{}, std::nullopt, Query::create(), "StoreT",
      [&](const std::optional<Array>&, const std::optional<Array>&, const std::string&) { called = true; },
      [&](const DataElementPtr&, const std::optional<Error>&, const std::string&) { called = true; });
  store->syncDataWithLastSyncDateInSchemaWithQuery(
      Dictionary{}, std::nullopt, "StoreT", Query::create(),
      [&](const std::optional<Array>&, const std::optional<Array>&, const std::string&) { called = true; },
      [&](const DataElementPtr&, const std::optional<Error>&, const std::string&) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
