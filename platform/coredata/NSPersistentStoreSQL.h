#pragma once

// What the SQLite store's sources share (NSPersistentStore*.cpp, NSPersistentStoreCoordinator.cpp):
// table and column names, values to and from columns, and the store's connection. Not for use
// outside platform/coredata.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/coredata/NSPersistentStoreCoordinator.h"

namespace platform {

namespace sqlstore {

Error storeError(long long code, const std::string& text);

// Entity and property names are plain identifiers (the model checks them); quoted all the same.
inline std::string quoteIdent(const std::string& s) { return "\"" + s + "\""; }
inline std::string tableName(const NSEntityDescription& e) { return quoteIdent("Z_" + e.name()); }
inline std::string tableName(const std::string& e) { return quoteIdent("Z_" + e); }
inline std::string attrColumn(const std::string& a) { return quoteIdent("A_" + a); }
inline std::string relColumn(const std::string& r) { return quoteIdent("R_" + r); }
// Beside the reference of a to-one relationship whose inverse is ordered: the member's position.
inline std::string positionColumn(const std::string& r) { return quoteIdent("O_" + r); }

// A value bound as the attribute's column type; NULL for a null value.
void bindValue(sqlite3_stmt* st, int i, const Value& v, AttributeType t);
// The column read back as the attribute's value.
Value columnValue(sqlite3_stmt* st, int i, AttributeType t);

}  // namespace sqlstore

// The store's connection: one SQLite database with the model's tables, its prepared statements
// cached by SQL text. Used under the coordinator's lock.
struct NSPersistentStore::Impl {
  sqlite3* db = nullptr;
  std::shared_ptr<NSManagedObjectModel> model;
  std::map<std::string, sqlite3_stmt*> statements;
  bool ubiquitous = false;
  std::int64_t lastSeenChange = 0;

  ~Impl() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }

  std::string lastError() const { return db ? sqlite3_errmsg(db) : "no database"; }

  // A cached prepared statement, reset and with its bindings cleared. With manyConstants (a
  // predicate of thousands of terms) SQLite is asked not to hoist constants: it compares each
  // with all before it, which is quadratic in their number.
  sqlite3_stmt* prepare(const std::string& sql, Error* error, bool manyConstants = false);
  bool exec(const std::string& sql, Error* error);
  bool step(sqlite3_stmt* st, Error* error);
  bool tableExists(const std::string& name);
  bool createEntityTable(const NSEntityDescription& e, Error* error);
  bool createIndex(const NSEntityDescription& e, const std::string& rel, Error* error);
  // Whether the table (its plain name) has the column (its plain name).
  bool columnExists(const std::string& table, const std::string& column);
  // Gives each member of the to-one relationship's ordered inverse that has no position one
  // after the positions of its list, in the order of the members' keys.
  bool numberPositions(const NSEntityDescription& e, const NSRelationshipDescription& r, Error* error);
  bool insertPrimaryKeyRow(const std::string& entity, Error* error);
  bool writeMetadata(const std::string& identifier, Error* error);
  // Brings a stored schema to the model, when that can be inferred and the model is not older
  // than the one that wrote the store (storedVersion).
  bool migrate(const Value& stored, long long storedVersion, bool mayMigrate, std::string& identifier, Error* error);
  bool open(const std::string& path, const Dictionary& options, std::string& identifier, Error* error);
};

}  // namespace platform
