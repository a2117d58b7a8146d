#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/coredata/NSManagedObjectContext.h"
#include "platform/foundation/Sandbox.h"
#include "tests/platform/coredata/CoreDataTestModels.h"

using namespace platform;

namespace {

// Playlists keep their tracks in order; their tags are an unordered list beside them.
const char* kPlaylistModel = R"({"entities": [
  {"name": "Playlist", "attributes": [{"name": "title", "type": "string"}],
   "relationships": [
     {"name": "tracks", "destination": "Track", "inverse": "playlist", "toMany": true, "ordered": true},
     {"name": "tags", "destination": "Tag", "inverse": "playlist", "toMany": true}]},
  {"name": "Track", "attributes": [{"name": "name", "type": "string"}],
   "relationships": [{"name": "playlist", "destination": "Playlist", "inverse": "tracks"}]},
  {"name": "Tag", "attributes": [{"name": "name", "type": "string"}],
   "relationships": [{"name": "playlist", "destination": "Playlist", "inverse": "tags"}]}]})";

// The same model before its tracks were ordered.
std::string unorderedModel() {
  std::string json = kPlaylistModel;
  std::string flag = R"(, "ordered": true)";
  json.erase(json.find(flag), flag.size());
  return json;
}

Dictionary migratingOptions() {
  return Dictionary{{kMigratePersistentStoresAutomaticallyOption, Value(true)},
                    {kInferMappingModelAutomaticallyOption, Value(true)},
                    {kSQLitePragmasOption, Value(Dictionary{{"journal_mode", Value("WAL")}})}};
}

using Ctx = std::shared_ptr<NSManagedObjectContext>;

class OrderedRelationshipTest : public ::testing::Test {
 protected:
  void SetUp() override { path = Sandbox::documents() + "/Playlists.sqlite"; }

  std::shared_ptr<NSPersistentStoreCoordinator> open(const std::string& modelJSON, const Dictionary& options,
                                                     Error* error = nullptr) {
    auto c = NSPersistentStoreCoordinator::create(coredata_test::model(modelJSON.c_str()));
    if (!c->addPersistentStoreWithType(kSQLiteStoreType, "", Url::fileURLWithPath(path, false), options, error))
      return nullptr;
    return c;
  }

  static Ctx context(const std::shared_ptr<NSPersistentStoreCoordinator>& c) {
    auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
    ctx->setPersistentStoreCoordinator(c);
    return ctx;
  }

  static Ctx child(const Ctx& parent) {
    auto ctx = NSManagedObjectContext::create(ManagedObjectContextConcurrencyType::Confinement);
    ctx->setParentContext(parent);
    return ctx;
  }

  static ManagedObjectPtr named(const Ctx& ctx, const std::string& entity, const std::string& name) {
    NSFetchRequest request(entity);
    request.setPredicate(NSPredicate::predicateWithFormat("name = %@", {Value(name)}));
    if (entity == "Playlist") request.setPredicate(NSPredicate::predicateWithFormat("title = %@", {Value(name)}));
    auto found = ctx->fetchObjects(request, nullptr);
    return found && found->size() == 1 ? (*found)[0] : nullptr;
  }

  static std::string names(const ManagedObjectPtr& owner, const std::string& key = "tracks") {
    std::string out;
    if (!owner) return "(no owner)";
    for (const auto& o : owner->objectsForKey(key)) out += o->valueForKey("name").stringValue();
    return out;
  }

  static ManagedObjectPtr add(const Ctx& ctx, const ManagedObjectPtr& owner, const std::string& entity,
                              const std::string& name, const std::string& key) {
    auto o = ctx->insertNewObjectForEntityForName(entity);
    o->setValueForKey(Value(name), "name");
    EXPECT_TRUE(owner->addObjectForKey(o, key));
    return o;
  }

  // Raw SQLite on the file: the column names of a table.
  std::vector<std::string> columns(const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::string storedSchema() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT Z_SCHEMA FROM Z_METADATA", -1, &st, nullptr);
    std::string schema;
    if (sqlite3_step(st) == SQLITE_ROW) schema = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return schema;
  }

  void rawExec(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  void removeStore() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }

  std::string path;
};

// Every change of order, seen by the context that made it, by its parent once the child saves,
// by a second context merging the save, and by a new coordinator reading the file.
TEST_F(OrderedRelationshipTest, OrderSurvivesEditsSavesMergesAndReloads) {
  using Edit = std::function<void(const Ctx&, const ManagedObjectPtr&, const std::function<ManagedObjectPtr(char)>&)>;
  struct Case {
    const char* label;
    Edit edit;
    const char* expected;
  };
  auto fresh = [](const Ctx& ctx, const std::string& name) {
    auto o = ctx->insertNewObjectForEntityForName("Track");
    o->setValueForKey(Value(name), "name");
    return o;
  };
  const Case cases[] = {
      {"append", [&](auto& ctx, auto& p, auto&) { EXPECT_TRUE(p->addObjectForKey(fresh(ctx, "E"), "tracks")); },
       "ABCDE"},
      {"append from the to-one side",
       [&](auto& ctx, auto& p, auto&) { EXPECT_TRUE(fresh(ctx, "E")->setObjectForKey(p, "playlist")); }, "ABCDE"},
      {"insert at the front",
       [&](auto& ctx, auto& p, auto&) { EXPECT_TRUE(p->insertObjectForKey(fresh(ctx, "E"), 0, "tracks")); }, "EABCD"},
      {"insert in the middle",
       [&](auto& ctx, auto& p, auto&) { EXPECT_TRUE(p->insertObjectForKey(fresh(ctx, "E"), 2, "tracks")); }, "ABECD"},
      {"insert a member moves it",
       [&](auto&, auto& p, auto& t) { EXPECT_TRUE(p->insertObjectForKey(t('D'), 1, "tracks")); }, "ADBC"},
      {"remove", [&](auto&, auto& p, auto& t) { EXPECT_TRUE(p->removeObjectForKey(t('B'), "tracks")); }, "ACD"},
      {"delete a member", [&](auto& ctx, auto&, auto& t) { ctx->deleteObject(t('C')); }, "ABD"},
      {"removed and added again goes last",
       [&](auto&, auto& p, auto& t) {
         EXPECT_TRUE(p->removeObjectForKey(t('A'), "tracks"));
         EXPECT_TRUE(p->addObjectForKey(t('A'), "tracks"));
       },
       "BCDA"},
      {"move the last to the front", [&](auto&, auto& p, auto&) { EXPECT_TRUE(p->moveObjectForKey(3, 0, "tracks")); },
       "DABC"},
      {"move the first to the end", [&](auto&, auto& p, auto&) { EXPECT_TRUE(p->moveObjectForKey(0, 3, "tracks")); },
       "BCDA"},
      {"set the whole list",
       [&](auto&, auto& p, auto& t) {
         Array list{Value(t('C')), Value(t('A')), Value(t('D')), Value(t('B'))};
         EXPECT_TRUE(p->setValueForKey(Value(list), "tracks"));
       },
       "CADB"},
      {"out of range changes nothing",
       [&](auto& ctx, auto& p, auto&) {
         EXPECT_FALSE(p->moveObjectForKey(4, 0, "tracks"));
         EXPECT_FALSE(p->insertObjectForKey(fresh(ctx, "E"), 5, "tracks"));
         EXPECT_FALSE(p->insertObjectForKey(fresh(ctx, "F"), 0, "tags"));  // not ordered
       },
       "ABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    removeStore();
    auto coordinator = open(kPlaylistModel, migratingOptions());
    ASSERT_TRUE(coordinator);
    auto root = context(coordinator);
    auto playlist = root->insertNewObjectForEntityForName("Playlist");
    playlist->setValueForKey(Value("P"), "title");
    for (const char* n : {"A", "B", "C", "D"}) add(root, playlist, "Track", n, "tracks");
    Error error;
    ASSERT_TRUE(root->save(&error)) << error.description();

    // A second context on the same store, with the list loaded before the change.
    auto other = context(coordinator);
    ASSERT_EQ(names(named(other, "Playlist", "P")), "ABCD");
    auto token = NotificationCenter::defaultCenter().addObserverForName(
        kManagedObjectContextDidSaveNotification, Value(root), NotificationExecutor(),
        [&](const Notification& note) { other->mergeChangesFromContextDidSaveNotification(note); });

    auto editor = child(root);
    auto p = named(editor, "Playlist", "P");
    ASSERT_TRUE(p);
    c.edit(editor, p, [&](char n) { return named(editor, "Track", std::string(1, n)); });
    EXPECT_EQ(names(p), c.expected) << "in the editing context";
    ASSERT_TRUE(editor->save(&error)) << error.description();
    EXPECT_EQ(names(named(root, "Playlist", "P")), c.expected) << "in the parent";
    ASSERT_TRUE(root->save(&error)) << error.description();
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(names(named(other, "Playlist", "P")), c.expected) << "merged into another context";

    auto reloaded = open(kPlaylistModel, migratingOptions());
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(names(named(context(reloaded), "Playlist", "P")), c.expected) << "read back from the file";
  }
}

// The order lives in the store: a list read back in a new coordinator is in the saved order,
// not in the order the rows were made, and refreshing or rolling back restores it.
TEST_F(OrderedRelationshipTest, PositionsAreStoredBesideTheReference) {
  auto coordinator = open(kPlaylistModel, migratingOptions());
  ASSERT_TRUE(coordinator);
  auto ctx = context(coordinator);
  auto p = ctx->insertNewObjectForEntityForName("Playlist");
  p->setValueForKey(Value("P"), "title");
  for (const char* n : {"A", "B", "C"}) add(ctx, p, "Track", n, "tracks");
  for (const char* n : {"x", "y"}) add(ctx, p, "Tag", n, "tags");
  ASSERT_TRUE(ctx->save(nullptr));
  ASSERT_TRUE(p->moveObjectForKey(2, 0, "tracks"));
  ASSERT_TRUE(ctx->save(nullptr));

  EXPECT_EQ(columns("Z_Track"), (std::vector<std::string>{"Z_PK", "Z_OPT", "A_name", "R_playlist", "O_playlist"}));
  EXPECT_EQ(columns("Z_Tag"), (std::vector<std::string>{"Z_PK", "Z_OPT", "A_name", "R_playlist"}));

  auto reader = context(open(kPlaylistModel, migratingOptions()));
  auto loaded = named(reader, "Playlist", "P");
  EXPECT_EQ(names(loaded), "CAB");
  EXPECT_EQ(names(loaded, "tags"), "xy");

  // Local moves undone by a rollback, and a refresh reads the saved order again.
  ASSERT_TRUE(loaded->moveObjectForKey(0, 2, "tracks"));
  EXPECT_EQ(names(loaded), "ABC");
  reader->rollback();
  EXPECT_EQ(names(loaded), "CAB");
  ASSERT_TRUE(p->moveObjectForKey(0, 1, "tracks"));
  ASSERT_TRUE(ctx->save(nullptr));
  for (const auto& t : loaded->objectsForKey("tracks")) reader->refreshObject(t, false);
  EXPECT_EQ(names(loaded), "ACB");

  // A member added to a list read from the store goes after the stored positions.
  auto another = context(open(kPlaylistModel, migratingOptions()));
  add(another, named(another, "Playlist", "P"), "Track", "D", "tracks");
  ASSERT_TRUE(another->save(nullptr));
  EXPECT_EQ(names(named(context(open(kPlaylistModel, migratingOptions())), "Playlist", "P")), "ACBD");
}

// Members a fetch request loaded carry their stored positions: what is appended after them goes
// last and what is inserted goes where it was put, in the file too.
TEST_F(OrderedRelationshipTest, MembersLoadedByAFetchKeepTheirStoredPositions) {
  {
    auto ctx = context(open(kPlaylistModel, migratingOptions()));
    for (const char* title : {"P", "Q"}) {
      auto playlist = ctx->insertNewObjectForEntityForName("Playlist");
      playlist->setValueForKey(Value(title), "title");
      for (const char* n : {"A", "B", "C", "D"}) add(ctx, playlist, "Track", std::string(title) + n, "tracks");
      // Positions that differ from the order of the keys.
      ASSERT_TRUE(playlist->moveObjectForKey(2, 0, "tracks"));
      ASSERT_TRUE(playlist->moveObjectForKey(3, 2, "tracks"));
    }
    ASSERT_TRUE(ctx->save(nullptr));
  }
  auto ctx = context(open(kPlaylistModel, migratingOptions()));
  // Every track is loaded by the fetch before any list is.
  auto tracks = ctx->fetchObjects(NSFetchRequest("Track"), nullptr);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 8u);
  auto p = named(ctx, "Playlist", "P");
  auto q = named(ctx, "Playlist", "Q");
  ASSERT_EQ(names(p), "PCPAPDPB");
  ASSERT_EQ(names(q), "QCQAQDQB");
  add(ctx, p, "Track", "PE", "tracks");
  auto inserted = ctx->insertNewObjectForEntityForName("Track");
  inserted->setValueForKey(Value("QE"), "name");
  ASSERT_TRUE(q->insertObjectForKey(inserted, 1, "tracks"));
  add(ctx, q, "Track", "QF", "tracks");
  EXPECT_EQ(names(p), "PCPAPDPBPE");
  EXPECT_EQ(names(q), "QCQEQAQDQBQF");
  Error error;
  ASSERT_TRUE(ctx->save(&error)) << error.description();

  auto reopened = context(open(kPlaylistModel, migratingOptions()));
  EXPECT_EQ(names(named(reopened, "Playlist", "P")), "PCPAPDPBPE") << "appended after members loaded by a fetch";
  EXPECT_EQ(names(named(reopened, "Playlist", "Q")), "QCQEQAQDQBQF");
}

// A store saved before its list was ordered gets the position column when it is opened with
// the migration options, its members numbered in the order of their keys per owner; positions
// some build already wrote are kept and the unnumbered follow them.
TEST_F(OrderedRelationshipTest, AStoreFromBeforeTheOrderIsNumberedByKey) {
  {
    auto old = open(unorderedModel(), migratingOptions());
    ASSERT_TRUE(old);
    auto ctx = context(old);
    auto p = ctx->insertNewObjectForEntityForName("Playlist");
    p->setValueForKey(Value("P"), "title");
    auto q = ctx->insertNewObjectForEntityForName("Playlist");
    q->setValueForKey(Value("Q"), "title");
    // Keys follow the insertion: A B C D E; P gets A C E, Q gets B D.
    for (const char* n : {"A", "B", "C", "D", "E"})
      add(ctx, std::string("ACE").find(n[0]) != std::string::npos ? p : q, "Track", n, "tracks");
    ASSERT_TRUE(ctx->save(nullptr));
  }
  // Without ordered lists the file is what it always was: no position column, no word of order.
  EXPECT_EQ(columns("Z_Track"), (std::vector<std::string>{"Z_PK", "Z_OPT", "A_name", "R_playlist"}));
  EXPECT_EQ(storedSchema().find("ordered"), std::string::npos);
  auto copy = path + ".copy";
  std::filesystem::copy_file(path, copy);

  // Without the migration options the changed schema is refused and the file left alone.
  Error error;
  EXPECT_FALSE(open(kPlaylistModel, {}, &error));
  EXPECT_EQ(error.code, kPersistentStoreIncompatibleVersionHashError);

  {
    auto migrated = open(kPlaylistModel, migratingOptions(), &error);
    ASSERT_TRUE(migrated) << error.description();
    auto ctx = context(migrated);
    EXPECT_EQ(names(named(ctx, "Playlist", "P")), "ACE");
    EXPECT_EQ(names(named(ctx, "Playlist", "Q")), "BD");
    auto p = named(ctx, "Playlist", "P");
    ASSERT_TRUE(p->insertObjectForKey(named(ctx, "Track", "E"), 0, "tracks"));
    add(ctx, p, "Track", "F", "tracks");
    ASSERT_TRUE(ctx->save(&error)) << error.description();
    EXPECT_EQ(names(named(context(open(kPlaylistModel, migratingOptions())), "Playlist", "P")), "EACF");
  }

  // A build that did not know the order left the column with some positions: C's is kept.
  std::filesystem::copy_file(copy, path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  rawExec("ALTER TABLE Z_Track ADD COLUMN O_playlist INTEGER; UPDATE Z_Track SET O_playlist = 1 WHERE A_name = 'C'");
  auto again = open(kPlaylistModel, migratingOptions(), &error);
  ASSERT_TRUE(again) << error.description();
  EXPECT_EQ(names(named(context(again), "Playlist", "P")), "CAE");
  EXPECT_EQ(names(named(context(again), "Playlist", "Q")), "BD");
}

// The order is forward only: a model of the same version that no longer orders the list does
// not open a store that keeps the order; a newer one drops the column.
TEST_F(OrderedRelationshipTest, DroppingTheOrderNeedsANewerModel) {
  {
    auto c = open(kPlaylistModel, migratingOptions());
    ASSERT_TRUE(c);
    auto ctx = context(c);
    auto p = ctx->insertNewObjectForEntityForName("Playlist");
    p->setValueForKey(Value("P"), "title");
    for (const char* n : {"A", "B"}) add(ctx, p, "Track", n, "tracks");
    ASSERT_TRUE(ctx->save(nullptr));
  }
  Error error;
  EXPECT_FALSE(open(unorderedModel(), migratingOptions(), &error));
  EXPECT_EQ(error.code, kMigrationMissingSourceModelError);
  EXPECT_EQ(columns("Z_Track").back(), "O_playlist");
  std::string newer = unorderedModel();
  newer.insert(1, "\"version\": 1, ");
  auto c = open(newer, migratingOptions(), &error);
  ASSERT_TRUE(c) << error.description();
  EXPECT_EQ(columns("Z_Track"), (std::vector<std::string>{"Z_PK", "Z_OPT", "A_name", "R_playlist"}));
  EXPECT_EQ(names(named(context(c), "Playlist", "P")), "AB");
}

}  // namespace
