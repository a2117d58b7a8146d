// Saving to the SQLite store: one transaction for a context's changes, with optimistic locking on
// each row's version and the merge policy deciding conflicts; ubiquitous stores log each change.
#include <sqlite3.h>

#include <map>
#include <set>

#include "platform/coredata/NSPersistentStoreCoordinator.h"
#include "platform/coredata/NSPersistentStoreSQL.h"

namespace platform {

using sqlstore::attrColumn;
using sqlstore::bindValue;
using sqlstore::positionColumn;
using sqlstore::relColumn;
using sqlstore::storeError;
using sqlstore::tableName;

namespace {

// A member's position, NULL when it belongs to no list.
void bindPosition(sqlite3_stmt* st, int i, const StoreRow& row, const NSRelationshipDescription& r) {
  // A position of 0 means the member is in no list, and a position vector shorter than the
  // relationship's index also counts as 0. A position is written only while the to-one reference
  // is set, so a member with no owner is stored with a NULL position.
  std::int64_t position = r.index() < row.position.size() ? row.position[r.index()] : 0;
  if (position && row.toOne[r.index()]) sqlite3_bind_int64(st, i, position);
  else sqlite3_bind_null(st, i);
}

}  // namespace

// Changes are applied in the order given, inside one BEGIN IMMEDIATE transaction. Any failure
// rolls the whole transaction back and returns false. On success, each change's newVersion (and
// dropped, where the store wins a conflict) tells the caller what the row now holds.
bool NSPersistentStoreCoordinator::save(std::vector<StoreChange>& changes, MergePolicy policy, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return false;
  auto& impl = *store->impl_;
  // Temporary IDs of inserted objects are collected before the transaction, so they are made
  // permanent inside it and a failure there also rolls back.
  std::vector<ObjectIDPtr> temporary;
  for (const auto& c : changes)
    if (c.kind == StoreChange::Kind::Insert && c.objectID->isTemporaryID()) temporary.push_back(c.objectID);
  if (!impl.exec("BEGIN IMMEDIATE", error)) return false;
  // The rollback's own error is discarded (nullptr), so the error that caused it is the one
  // reported.
  auto rollback = [&] {
    impl.exec("ROLLBACK", nullptr);
    return false;
  };
  if (!obtainPermanentIDs(temporary, error)) return rollback();
  // Only ubiquitous stores record changes. The kind is 0 for insert, 1 for update and 2 for
  // delete, as passed at the three call sites below.
  auto logChange = [&](const StoreChange& c, int kind) {
    if (!impl.ubiquitous) return true;
    sqlite3_stmt* st = impl.prepare("INSERT INTO Z_CHANGELOG (Z_PEER, Z_ENT, Z_PK, Z_KIND) VALUES (?, ?, ?, ?)", error);
    if (!st) return false;
    sqlite3_bind_text(st, 1, peer_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, c.objectID->entity()->name().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, c.objectID->primaryKey());
    sqlite3_bind_int(st, 4, kind);
    return impl.step(st, error);
  };
  // Insert SQL is built once per entity per save, and the same text then hits the connection's
  // statement cache.
  std::map<const NSEntityDescription*, std::string> insertSQL;
  for (auto& c : changes) {
    const NSEntityDescription& e = *c.objectID->entity();
    std::int64_t pk = c.objectID->primaryKey();
    if (c.kind == StoreChange::Kind::Insert) {
      std::string& sql = insertSQL[&e];
      if (sql.empty()) {
        // Z_OPT, the row's version, starts at 1 as a literal. The columns follow in the order
        // attributes, to-one references, positions, and the binding loops below must walk the same
        // order; for an entity with two attributes and one to-one relationship the marks read "?,
        // 1, ?, ?, ?".
        std::string cols = "Z_PK, Z_OPT", marks = "?, 1";
        for (const auto& a : e.attributes()) cols += ", " + attrColumn(a->name()), marks += ", ?";
        for (const auto& r : e.relationships())
          if (!r->isToMany()) cols += ", " + relColumn(r->name()), marks += ", ?";
        for (const auto& r : e.relationships())
          if (r->keepsPositionInInverse()) cols += ", " + positionColumn(r->name()), marks += ", ?";
        sql = "INSERT INTO " + tableName(e) + " (" + cols + ") VALUES (" + marks + ")";
      }
      sqlite3_stmt* st = impl.prepare(sql, error);
      if (!st) return rollback();
      int i = 1;
      sqlite3_bind_int64(st, i++, pk);
      for (const auto& a : e.attributes()) bindValue(st, i++, c.row.attributes[a->index()], a->attributeType());
      for (const auto& r : e.relationships()) {
        if (r->isToMany()) continue;
        // A reference of 0 means no destination and is stored as NULL.
        std::int64_t ref = c.row.toOne[r->index()];
        if (ref) sqlite3_bind_int64(st, i++, ref);
        else sqlite3_bind_null(st, i++);
      }
      for (const auto& r : e.relationships())
        if (r->keepsPositionInInverse()) bindPosition(st, i++, c.row, *r);
      if (!impl.step(st, error) || !logChange(c, 0)) return rollback();
      c.newVersion = 1;
    } else if (c.kind == StoreChange::Kind::Update) {
      // The row as stored now, to detect changes made since the object read it.
      sqlite3_stmt* vst = impl.prepare("SELECT Z_OPT FROM " + tableName(e) + " WHERE Z_PK = ?", error);
      if (!vst) return rollback();
      sqlite3_bind_int64(vst, 1, pk);
      // BEGIN IMMEDIATE already holds the write lock, so the version read here cannot change
      // before the UPDATE below; that is why newVersion can be set to stored + 1.
      bool exists = sqlite3_step(vst) == SQLITE_ROW;
      std::int64_t stored = exists ? sqlite3_column_int64(vst, 0) : 0;
      // Reset so the cached statement can be stepped again by the next update of this entity.
      sqlite3_reset(vst);
      if (!exists) continue;  // deleted elsewhere: nothing left to update
      // Example: the object read the row at version 3 and another save has since made it 4, so
      // expectedVersion 3 differs from stored 4 and this is a conflict.
      bool conflict = stored != c.expectedVersion;
      std::vector<bool> attrs = c.changedAttributes, rels = c.changedToOne;
      if (conflict) {
        if (policy == MergePolicy::Error) {
          if (error)
            *error = storeError(kManagedObjectMergeError,
                                "The row of " + c.objectID->URIRepresentation() + " changed since it was read");
          return rollback();
        }
        if (policy == MergePolicy::Rollback || policy == MergePolicy::MergeByPropertyStoreTrump) {
          // Stored values win: leave the row, report the object as refreshed.
          c.dropped = true;
          c.newVersion = stored;
          continue;
        }
        // Overwrite writes every attribute and to-one column from the object. Any policy not
        // handled above writes only the object's changed columns over the stored row.
        if (policy == MergePolicy::Overwrite) {
          attrs.assign(e.attributes().size(), true);
          rels.assign(e.relationships().size(), true);
        }
      }
      // The version is bumped even when no column is marked changed.
      std::string set = "Z_OPT = Z_OPT + 1";
      for (const auto& a : e.attributes())
        if (a->index() < attrs.size() && attrs[a->index()]) set += ", " + attrColumn(a->name()) + " = ?";
      for (const auto& r : e.relationships())
        if (!r->isToMany() && r->index() < rels.size() && rels[r->index()]) {
          set += ", " + relColumn(r->name()) + " = ?";
          // A position column comes right after its reference, and the binding loop below follows
          // the same pairing.
          if (r->keepsPositionInInverse()) set += ", " + positionColumn(r->name()) + " = ?";
        }
      sqlite3_stmt* st = impl.prepare("UPDATE " + tableName(e) + " SET " + set + " WHERE Z_PK = ?", error);
      if (!st) return rollback();
      int i = 1;
      for (const auto& a : e.attributes())
        if (a->index() < attrs.size() && attrs[a->index()])
          bindValue(st, i++, c.row.attributes[a->index()], a->attributeType());
      for (const auto& r : e.relationships()) {
        if (r->isToMany() || r->index() >= rels.size() || !rels[r->index()]) continue;
        std::int64_t ref = c.row.toOne[r->index()];
        if (ref) sqlite3_bind_int64(st, i++, ref);
        else sqlite3_bind_null(st, i++);
        if (r->keepsPositionInInverse()) bindPosition(st, i++, c.row, *r);
      }
      // The primary key is the last parameter, after all the SET values.
      sqlite3_bind_int64(st, i, pk);
      if (!impl.step(st, error) || !logChange(c, 1)) return rollback();
      c.newVersion = stored + 1;
    } else {
      sqlite3_stmt* st = impl.prepare("DELETE FROM " + tableName(e) + " WHERE Z_PK = ?", error);
      if (!st) return rollback();
      sqlite3_bind_int64(st, 1, pk);
      if (!impl.step(st, error)) return rollback();
      // Rows that pointed at the deleted one no longer do.
      for (const auto& r : e.relationships()) {
        const auto* inverse = r->inverseRelationship();
        if (!inverse || inverse->isToMany()) continue;
        std::string set = relColumn(inverse->name()) + " = NULL";
        if (inverse->keepsPositionInInverse()) set += ", " + positionColumn(inverse->name()) + " = NULL";
        sqlite3_stmt* nst = impl.prepare("UPDATE " + tableName(*r->destinationEntity()) + " SET " + set + " WHERE " +
                                             relColumn(inverse->name()) + " = ?",
                                         error);
        if (!nst) return rollback();
        sqlite3_bind_int64(nst, 1, pk);
        if (!impl.step(nst, error)) return rollback();
      }
      if (!logChange(c, 2)) return rollback();
    }
  }
  // A failed COMMIT still rolls back, so no transaction is left open.
  if (!impl.exec("COMMIT", error)) return rollback();
  return true;
}

}  // namespace platform
