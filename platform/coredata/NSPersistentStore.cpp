// The SQLite store's connection: opening a file, creating the model's tables, and inferring a
// migration when the stored schema differs from the model.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "platform/coredata/NSPersistentStoreCoordinator.h"
#include "platform/coredata/NSPersistentStoreSQL.h"
#include "platform/foundation/JSONSerialization.h"

namespace platform {

using sqlstore::attrColumn;
using sqlstore::bindValue;
using sqlstore::positionColumn;
using sqlstore::quoteIdent;
using sqlstore::relColumn;
using sqlstore::storeError;
using sqlstore::tableName;

namespace {

// Maps an attribute type to the column type used by CREATE TABLE and ADD COLUMN; Undefined, or any
// value outside the listed cases, yields an empty string, which leaves the column with no declared
// type.
const char* sqlType(AttributeType t) {
  switch (t) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean: return "INTEGER";
    case AttributeType::Double:
    case AttributeType::Float:
    case AttributeType::Date: return "REAL";
    case AttributeType::Decimal:
    case AttributeType::String: return "TEXT";
    case AttributeType::Binary: return "BLOB";
    case AttributeType::Undefined: break;
  }
  return "";
}

// Accepts only 1 to 64 characters, each a letter or digit as std::isalnum sees it, '_' or '-'. For
// example, "journal_mode" and "WAL" pass, while "WAL;" fails because of the semicolon, and so does
// an empty value.
bool isPlainWord(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// The schema the store keeps: what decides whether a stored file fits a model.
Value schemaOf(const NSManagedObjectModel& model) {
  // Only entity, attribute and relationship names, attribute types, optional flags, destinations,
  // kinds and the ordered flag enter the result; defaults do not, so changing only a default
  // leaves a stored file matching. migrate compares this value with == and writeMetadata stores it
  // as the first element of the metadata array.
  Dictionary entities;
  for (const auto& e : model.entities()) {
    Dictionary attrs, rels;
    for (const auto& a : e->attributes()) {
      Dictionary d;
      d.set("type", Value(attributeTypeName(a->attributeType())));
      d.set("optional", Value(a->isOptional()));
      attrs.set(a->name(), Value(std::move(d)));
    }
    for (const auto& r : e->relationships()) {
      Dictionary d;
      d.set("destination", Value(r->destinationEntityName()));
      d.set("toMany", Value(r->isToMany()));
      d.set("optional", Value(r->isOptional()));
      // Only when set, so that stores without ordered relationships keep the schema they had.
      if (r->isOrdered()) d.set("ordered", Value(true));
      rels.set(r->name(), Value(std::move(d)));
    }
    Dictionary ed;
    ed.set("attributes", Value(std::move(attrs)));
    ed.set("relationships", Value(std::move(rels)));
    entities.set(e->name(), Value(std::move(ed)));
  }
  return Value(std::move(entities));
}

// cd_strop(op, options, a, b): the predicate's string operators, so SQL answers as memory does.
// Options 256 and 512 say that a or b was folded already (a constant, folded once per fetch).
void sqlStringOperation(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // A NULL or non-text operand, such as a number or a blob, never matches. The result is 0 rather
  // than NULL, so the predicate is simply false.
  if (sqlite3_value_type(argv[2]) != SQLITE_TEXT || sqlite3_value_type(argv[3]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  int op = sqlite3_value_int(argv[0]);
  // Only operators from Like through Contains, in the enum's numbering, are handled; any other
  // code gives 0.
  if (op < static_cast<int>(PredicateOperator::Like) || op > static_cast<int>(PredicateOperator::Contains)) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  auto flags = static_cast<unsigned>(sqlite3_value_int(argv[1]));
  // Only the case and diacritic bits are kept as fold options; 256, 512 and any other bits are
  // masked out, so they never reach fold.
  unsigned options = flags & (kCaseInsensitivePredicateOption | kDiacriticInsensitivePredicateOption);
  std::string a(reinterpret_cast<const char*>(sqlite3_value_text(argv[2])), sqlite3_value_bytes(argv[2]));
  std::string b(reinterpret_cast<const char*>(sqlite3_value_text(argv[3])), sqlite3_value_bytes(argv[3]));
  // With no insensitivity option, neither side is folded. Flag 256 skips a and 512 skips b; for
  // example, flags = case-insensitive | 512 folds only a.
  if (options && !(flags & 256)) a = NSPredicate::fold(a, options);
  if (options && !(flags & 512)) b = NSPredicate::fold(b, options);
  sqlite3_result_int(ctx, NSPredicate::foldedStringOperation(static_cast<PredicateOperator>(op), a, b) ? 1 : 0);
}

// Folds a text value with the option bits given as the second argument. Non-text values, NULL
// included, are returned unchanged.
void sqlFold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  std::string a(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])), sqlite3_value_bytes(argv[0]));
  std::string f = NSPredicate::fold(a, static_cast<unsigned>(sqlite3_value_int(argv[1])));
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the local string f is destroyed.
  sqlite3_result_text(ctx, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
}

}  // namespace

// Returns the cached statement for identical SQL text, reset and with bindings cleared, so callers
// must bind every parameter again; otherwise it compiles and caches a new one. The cache owns
// every statement, so callers never finalize them. A pointer obtained earlier must not be used
// after a later prepare, because once more than 256 are cached, all of them are finalized at once.
sqlite3_stmt* NSPersistentStore::Impl::prepare(const std::string& sql, Error* error, bool manyConstants) {
  auto it = statements.find(sql);
  if (it != statements.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* st = nullptr;
  constexpr int kFactorOutConstants = 0x0008;  // SQLite's SQLITE_FactorOutConst
  // For SQL with many constants, the factor-out-constant optimization is switched off for this one
  // compile, and all optimizations are switched back on right after.
  if (manyConstants) sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, kFactorOutConstants);
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (manyConstants) sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, 0);
  if (rc != SQLITE_OK) {
    if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + lastError());
    return nullptr;
  }
  // The size check runs before the insert, so the cache holds at most 257 statements, and the new
  // statement is always kept.
  if (statements.size() > 256) {
    for (auto& [s, old] : statements) sqlite3_finalize(old);
    statements.clear();
  }
  statements[sql] = st;
  return st;
}

// Runs one or more statements whose rows are not needed. SQLite's message becomes the error text
// and is freed here with sqlite3_free.
bool NSPersistentStore::Impl::exec(const std::string& sql, Error* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    if (error)
      *error = storeError(kPersistentStoreOperationError, std::string("SQL error: ") + (message ? message : ""));
    sqlite3_free(message);
    return false;
  }
  return true;
}

// Counts both a finished statement and a produced row as success, which suits INSERT, UPDATE and
// statements whose rows are ignored; it neither resets nor finalizes st.
bool NSPersistentStore::Impl::step(sqlite3_stmt* st, Error* error) {
  int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + lastError());
  return false;
}

// A failed prepare reports the table as absent and records no error. The reset ends the read, so
// the cached statement does not keep the database busy.
bool NSPersistentStore::Impl::tableExists(const std::string& name) {
  sqlite3_stmt* st = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", nullptr);
  if (!st) return false;
  sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_reset(st);
  return found;
}

// Builds one entity's table with Z_PK and Z_OPT, a typed column per attribute, an INTEGER key
// column per to-one relationship, and a position column for each relationship that keeps its place
// in the inverse; to-many relationships add no key column here. Each to-one column then gets an
// index, and the entity gets a Z_PRIMARYKEY counter row, so Z_PRIMARYKEY must already exist.
// Callers run this inside their own transaction.
bool NSPersistentStore::Impl::createEntityTable(const NSEntityDescription& e, Error* error) {
  std::string sql = "CREATE TABLE " + tableName(e) + " (Z_PK INTEGER PRIMARY KEY, Z_OPT INTEGER";
  for (const auto& a : e.attributes()) sql += ", " + attrColumn(a->name()) + " " + sqlType(a->attributeType());
  for (const auto& r : e.relationships())
    if (!r->isToMany()) sql += ", " + relColumn(r->name()) + " INTEGER";
  for (const auto& r : e.relationships())
    if (r->keepsPositionInInverse()) sql += ", " + positionColumn(r->name()) + " INTEGER";
  sql += ")";
  if (!exec(sql, error)) return false;
  for (const auto& r : e.relationships())
    if (!r->isToMany() && !createIndex(e, r->name(), error)) return false;
  return insertPrimaryKeyRow(e.name(), error);
}

bool NSPersistentStore::Impl::columnExists(const std::string& table, const std::string& column) {
  sqlite3_stmt* st = prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", nullptr);
  if (!st) return false;
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, column.c_str(), -1, SQLITE_TRANSIENT);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_reset(st);
  return found;
}

bool NSPersistentStore::Impl::numberPositions(const NSEntityDescription& e, const NSRelationshipDescription& r,
                                              Error* error) {
  // Members without a position follow those with one, in the order of their keys.
  const std::string table = tableName(e), ref = relColumn(r.name()), position = positionColumn(r.name());
  // Holds, for each owner key, the highest position already stored. An owner whose positions are
  // all NULL reads back as 0, the same as an owner that is absent.
  std::map<std::int64_t, std::int64_t> last;
  sqlite3_stmt* st = prepare(
      "SELECT " + ref + ", max(" + position + ") FROM " + table + " WHERE " + ref + " IS NOT NULL GROUP BY " + ref,
      error);
  if (!st) return false;
  while (sqlite3_step(st) == SQLITE_ROW) last[sqlite3_column_int64(st, 0)] = sqlite3_column_int64(st, 1);
  sqlite3_reset(st);
  std::vector<std::pair<std::int64_t, std::int64_t>> numbered;
  // Unpositioned members arrive ordered by owner and then by their own key, and each gets the next
  // number after its owner's maximum. For example, if owner 7 already has positions up to 3 and
  // unpositioned members 10 and 12, those members become 4 and 5; an owner with no positioned
  // members starts at 1.
  st = prepare("SELECT Z_PK, " + ref + " FROM " + table + " WHERE " + ref + " IS NOT NULL AND " + position +
                   " IS NULL ORDER BY " + ref + ", Z_PK",
               error);
  if (!st) return false;
  while (sqlite3_step(st) == SQLITE_ROW)
    numbered.emplace_back(sqlite3_column_int64(st, 0), ++last[sqlite3_column_int64(st, 1)]);
  // Both reads finish before any UPDATE runs, so the updates cannot disturb the rows being read.
  sqlite3_reset(st);
  st = prepare("UPDATE " + table + " SET " + position + " = ? WHERE Z_PK = ?", error);
  if (!st) return false;
  // The cached UPDATE is reset before each new binding because one statement serves every row.
  for (const auto& [pk, n] : numbered) {
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, n);
    sqlite3_bind_int64(st, 2, pk);
    if (!step(st, error)) return false;
  }
  return true;
}

// The index is named I_<entity>_<relationship>, the same name migrate creates and drops. IF NOT
// EXISTS leaves an index that is already there in place.
bool NSPersistentStore::Impl::createIndex(const NSEntityDescription& e, const std::string& rel, Error* error) {
  return exec("CREATE INDEX IF NOT EXISTS " + quoteIdent("I_" + e.name() + "_" + rel) + " ON " + tableName(e) + " (" +
                  relColumn(rel) + ")",
              error);
}

// OR IGNORE keeps an existing counter, so an entity that already has a row continues from its old
// Z_MAX instead of restarting at 0.
bool NSPersistentStore::Impl::insertPrimaryKeyRow(const std::string& entity, Error* error) {
  sqlite3_stmt* st = prepare("INSERT OR IGNORE INTO Z_PRIMARYKEY (Z_ENT, Z_MAX) VALUES (?, 0)", error);
  if (!st) return false;
  sqlite3_bind_text(st, 1, entity.c_str(), -1, SQLITE_TRANSIENT);
  return step(st, error);
}

bool NSPersistentStore::Impl::writeMetadata(const std::string& identifier, Error* error) {
  // The schema, then the model's version (a store made before versions has only the schema).
  auto json = JSONSerialization::dataWithJSONObject(
      Value(Array{schemaOf(*model), Value(Dictionary{{"modelVersion", Value::int64(model->versionNumber())}})}));
  // A serialization failure returns false without setting error.
  if (!json) return false;
  // The metadata is a single row with Z_VERSION 1. REPLACE overwrites the whole row, Z_UUID
  // included, with the identifier passed in; open has already set that identifier from the stored
  // row when there is one.
  sqlite3_stmt* st = prepare("INSERT OR REPLACE INTO Z_METADATA (Z_VERSION, Z_UUID, Z_SCHEMA) VALUES (1, ?, ?)", error);
  if (!st) return false;
  sqlite3_bind_text(st, 1, identifier.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, reinterpret_cast<const char*>(json->data()), static_cast<int>(json->size()),
                    SQLITE_TRANSIENT);
  return step(st, error);
}

// Brings the tables in line with the model in four stages. It first refuses a newer stored version
// and returns early when the schemas are equal. It then plans every change, reading only the
// stored schema and the column lists, and finally applies the plan in one immediate transaction.
// Nothing is written before the plan is complete, so every refusal leaves the file untouched.
bool NSPersistentStore::Impl::migrate(const Value& stored, long long storedVersion, bool mayMigrate,
                                      std::string& identifier, Error* error) {
  Value current = schemaOf(*model);
  const long long version = model->versionNumber();
  // An older model never writes over a newer store: it would lose what it does not know.
  if (storedVersion > version) {
    if (error)
      *error = storeError(kMigrationMissingSourceModelError,
                          "The store was written by a newer model (version " + std::to_string(storedVersion) +
                              ") than the one opening it (version " + std::to_string(version) + ")");
    return false;
  }
  // Equal schemas need only a metadata rewrite, and only when the model's version is higher; by
  // this point storedVersion cannot exceed version.
  if (stored == current) {
    if (storedVersion == version) return true;
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    if (!writeMetadata(identifier, error)) {
      exec("ROLLBACK", nullptr);
      return false;
    }
    return exec("COMMIT", error);
  }
  if (!mayMigrate) {
    if (error)
      *error = storeError(kPersistentStoreIncompatibleVersionHashError,
                          "The model used to open the store is incompatible with the one used to create the store");
    return false;
  }
  auto cannot = [&](const std::string& why) {
    if (error)
      *error = storeError(kMigrationMissingSourceModelError, "Cannot infer a mapping for the stored model: " + why);
    return false;
  };
  // What the model lacks is dropped only for a model of a higher version: with the same
  // version the store may have been written by a newer build that did not raise it.
  const bool forward = version > storedVersion;
  auto older = [&](const std::string& what) {
    if (error)
      *error =
          storeError(kMigrationMissingSourceModelError,
                     "The store keeps " + what + ", which the model does not know: it was written by a newer model");
    return false;
  };
  std::vector<std::string> statementsToRun;
  // A default to write into a newly added column on every existing row, together with the
  // attribute type that bindValue needs to bind it.
  struct Fill {
    std::string table, column;
    Value value;
    AttributeType type;
  };
  std::vector<Fill> fills;
  std::vector<const NSEntityDescription*> newEntities;
  // To-one relationships whose members get positions numbered in the migration.
  std::vector<std::pair<const NSEntityDescription*, const NSRelationshipDescription*>> numberings;
  const Dictionary* storedEntities = stored.asDictionary();
  if (!storedEntities) return cannot("the stored schema is unreadable");
  // Whether the stored schema keeps the to-many inverse of a to-one relationship in order.
  auto storedOrdered = [&](const NSRelationshipDescription& toOne) {
    const auto* inverse = toOne.inverseRelationship();
    return inverse &&
           storedEntities->get(toOne.destinationEntityName())["relationships"][inverse->name()]["ordered"].boolValue();
  };
  for (const auto& e : model->entities()) {
    const Value& se = storedEntities->get(e->name());
    // An entity missing from the stored schema is created whole by createEntityTable later, rather
    // than through column changes.
    if (se.isNull()) {
      newEntities.push_back(e.get());
      continue;
    }
    const Dictionary* sattrs = se["attributes"].asDictionary();
    const Dictionary* srels = se["relationships"].asDictionary();
    if (!sattrs || !srels) return cannot("the stored schema is unreadable");
    for (const auto& a : e->attributes()) {
      const Value& sa = sattrs->get(a->name());
      // A new attribute becomes a new column. A required one must have a default, which a fill
      // later writes into every existing row; an optional one without a default stays NULL.
      if (sa.isNull()) {
        if (!a->isOptional() && a->defaultValue().isNull())
          return cannot(e->name() + "." + a->name() + " is required and has no default");
        statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " ADD COLUMN " + attrColumn(a->name()) + " " +
                                  sqlType(a->attributeType()));
        if (!a->defaultValue().isNull())
          fills.push_back({tableName(*e), attrColumn(a->name()), a->defaultValue(), a->attributeType()});
      } else if (sa["type"].stringValue() != attributeTypeName(a->attributeType())) {
        return cannot(e->name() + "." + a->name() + " changed its type");
      }
    }
    // A stored attribute the model lacks is dropped only when moving to a higher version; with an
    // equal version, migration stops instead.
    for (const auto& [name, sa] : *sattrs)
      if (!e->attributeNamed(name)) {
        if (!forward) return older(e->name() + "." + name);
        statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " DROP COLUMN " + attrColumn(name));
      }
    for (const auto& r : e->relationships()) {
      const Value& sr = srels->get(r->name());
      // A new relationship must be optional because existing rows have no value for it. A new
      // to-one gains a key column, its index and, when it is ordered in the inverse, a position
      // column; a new to-many plans nothing for this table.
      if (sr.isNull()) {
        if (!r->isOptional()) return cannot(e->name() + "." + r->name() + " is a new required relationship");
        if (!r->isToMany()) {
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " ADD COLUMN " + relColumn(r->name()) +
                                    " INTEGER");
          statementsToRun.push_back("CREATE INDEX IF NOT EXISTS " + quoteIdent("I_" + e->name() + "_" + r->name()) +
                                    " ON " + tableName(*e) + " (" + relColumn(r->name()) + ")");
          if (r->keepsPositionInInverse())
            statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " ADD COLUMN " + positionColumn(r->name()) +
                                      " INTEGER");
        }
        continue;
      }
      // An existing relationship must keep both its destination and its to-one or to-many kind;
      // changing either is refused rather than converted.
      if (sr["destination"].stringValue() != r->destinationEntityName() || sr["toMany"].boolValue() != r->isToMany())
        return cannot(e->name() + "." + r->name() + " changed its destination or kind");
      if (r->isToMany()) continue;
      // An existing list that becomes ordered keeps its members in the order of their keys. A
      // build that did not know the order may have left the column with rows added since.
      const bool hasColumn = columnExists("Z_" + e->name(), "O_" + r->name());
      // When order is added, the position column is added only if no earlier build left one, and
      // numbering is queued for after the column exists. When order is removed, the column is
      // dropped only moving forward, and only if it exists.
      if (r->keepsPositionInInverse() && !storedOrdered(*r)) {
        if (!hasColumn)
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " ADD COLUMN " + positionColumn(r->name()) +
                                    " INTEGER");
        numberings.emplace_back(e.get(), r.get());
      } else if (!r->keepsPositionInInverse() && storedOrdered(*r)) {
        if (!forward)
          return older("the order of " + r->destinationEntityName() + "." + r->inverseRelationship()->name());
        if (hasColumn)
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " DROP COLUMN " + positionColumn(r->name()));
      }
    }
    // This pass only refuses unknown relationships. The next pass plans drops for the to-one ones,
    // whose columns live in this table.
    for (const auto& [name, sr] : *srels)
      if (!e->relationshipNamed(name) && !forward) return older(e->name() + "." + name);
    for (const auto& [name, sr] : *srels)
      if (!e->relationshipNamed(name) && !sr["toMany"].boolValue()) {
        // The position column and the index go before the key column, because SQLite refuses to
        // drop a column that an index uses.
        if (columnExists("Z_" + e->name(), "O_" + name))
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " DROP COLUMN " + positionColumn(name));
        statementsToRun.push_back("DROP INDEX IF EXISTS " + quoteIdent("I_" + e->name() + "_" + name));
        statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " DROP COLUMN " + relColumn(name));
      }
  }
  // Tables of entities that the stored schema has but the model lacks are dropped, again only when
  // moving forward.
  for (const auto& [name, se] : *storedEntities)
    if (!model->entityNamed(name)) {
      if (!forward) return older(name);
      statementsToRun.push_back("DROP TABLE IF EXISTS " + tableName(name));
    }

  // The order of steps matters. New tables come first, then the planned ALTER and DROP statements,
  // then numbering, which needs the added position columns. Defaults go into the added columns
  // next, and the metadata comes last. A failure at any step rolls the whole migration back.
  if (!exec("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    exec("ROLLBACK", nullptr);
    return false;
  };
  for (const auto& e : newEntities)
    if (!createEntityTable(*e, error)) return rollback();
  for (const auto& sql : statementsToRun)
    if (!exec(sql, error)) return rollback();
  for (const auto& [e, r] : numberings)
    if (!numberPositions(*e, *r, error)) return rollback();
  // Each fill sets the column on every row of the table, since every existing row predates the
  // column.
  for (const auto& f : fills) {
    sqlite3_stmt* st = prepare("UPDATE " + f.table + " SET " + f.column + " = ?", error);
    if (!st) return rollback();
    bindValue(st, 1, f.value, f.type);
    if (!step(st, error)) return rollback();
  }
  if (!writeMetadata(identifier, error)) return rollback();
  // A failed COMMIT still issues ROLLBACK, and the call returns false.
  return exec("COMMIT", error) || rollback();
}

bool NSPersistentStore::Impl::open(const std::string& path, const Dictionary& options, std::string& identifier,
                                   Error* error) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = storeError(kPersistentStoreOpenError, "Cannot open the store at " + path + ": " + lastError());
    return false;
  }
  // Waits up to 5000 ms for another connection's lock before failing as busy. Extended result
  // codes make the error codes more specific.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  // Both functions are registered as deterministic, which lets SQLite evaluate them once for
  // constant arguments. They exist only on this connection, so SQL that uses them works only
  // through db.
  sqlite3_create_function_v2(db, "cd_strop", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlStringOperation,
                             nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "cd_fold", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlFold, nullptr, nullptr,
                             nullptr);
  // A file that is not a database shows here.
  if (!exec("SELECT count(*) FROM sqlite_master", nullptr)) {
    if (error) *error = storeError(kFileReadCorruptFileError, "The store at " + path + " is not a database");
    return false;
  }
  if (const Dictionary* pragmas = options.get(kSQLitePragmasOption).asDictionary()) {
    for (const auto& [name, value] : *pragmas) {
      std::string v = value.stringValue();
      // Pragmas cannot take bound parameters: only plain names and values are passed on.
      if (!isPlainWord(name) || !isPlainWord(v)) {
        if (error) *error = storeError(kPersistentStoreOpenError, "Refused pragma " + name);
        return false;
      }
      if (!exec("PRAGMA " + name + " = " + v, error)) return false;
    }
  }
  // Migration needs both options set; either one alone leaves a mismatched store refused.
  bool mayMigrate = options.get(kMigratePersistentStoresAutomaticallyOption).boolValue() &&
                    options.get(kInferMappingModelAutomaticallyOption).boolValue();
  // No Z_METADATA means a new store. The metadata, primary key counter and change log tables are
  // created first, because createEntityTable writes into Z_PRIMARYKEY; then every entity table is
  // created and the metadata written, all in one transaction, so a failure leaves no partial
  // schema.
  if (!tableExists("Z_METADATA")) {
    if (!exec("BEGIN IMMEDIATE", error)) return false;
    bool ok = exec("CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID TEXT, Z_SCHEMA TEXT)", error) &&
              exec("CREATE TABLE Z_PRIMARYKEY (Z_ENT TEXT PRIMARY KEY, Z_MAX INTEGER)", error) &&
              exec(
                  "CREATE TABLE Z_CHANGELOG (Z_SEQ INTEGER PRIMARY KEY AUTOINCREMENT, Z_PEER TEXT, Z_ENT TEXT, "
                  "Z_PK INTEGER, Z_KIND INTEGER)",
                  error);
    for (const auto& e : model->entities()) ok = ok && createEntityTable(*e, error);
    ok = ok && writeMetadata(identifier, error);
    if (!ok) {
      exec("ROLLBACK", nullptr);
      return false;
    }
    return exec("COMMIT", error);
  }
  // Without a row, or with JSON that does not parse, stored stays Null and storedVersion stays 0,
  // and migrate decides what happens. Z_SCHEMA is read as a byte count rather than as a
  // NUL-terminated string.
  sqlite3_stmt* st = prepare("SELECT Z_UUID, Z_SCHEMA FROM Z_METADATA WHERE Z_VERSION = 1", error);
  if (!st) return false;
  Value stored;
  long long storedVersion = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const char* uuid = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (uuid) identifier = uuid;
    const auto* text = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
    Data json(text, text + sqlite3_column_bytes(st, 1));
    if (auto parsed = JSONSerialization::JSONObjectWithData(json)) {
      stored = (*parsed)[0];
      // Negative stored versions are clamped to 0.
      storedVersion = std::max(0LL, (*parsed)[1]["modelVersion"].longLongValue());
    }
  }
  // The reset ends this read before migrate starts its own immediate transaction.
  sqlite3_reset(st);
  return migrate(stored, storedVersion, mayMigrate, identifier, error);
}

NSPersistentStore::~NSPersistentStore() = default;

// In-memory stores have no url_, so they print as (memory).
std::string NSPersistentStore::description() const {
  return "<NSPersistentStore: " + type_ + " " + (url_ ? url_->path() : std::string("(memory)")) + ">";
}

}  // namespace platform
