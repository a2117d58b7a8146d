// Persistence operations of the records: recursive save, refresh and the class queries.
#include <algorithm>

#include "Datastore/Database/Db.h"
#include "Datastore/Model/Db+JA.h"
#include "Datastore/Database/SqlResultSet.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ForeignCollections.h"

using platform::Array;
using platform::Value;

namespace {

// How deep the current thread is inside recursive saves. The handle goes back to the pool when
// the outermost save is done, not while it still runs (a nested save handing it back would let
// another thread borrow a connection that is in use).
thread_local int recursiveSaveDepth = 0;

// Counts the current thread's nesting of updateRecursiveWithDb calls. Each call increments the
// count on entry, and the destructor decrements it. Only the destructor that brings the count back
// to zero marks the handle available. Because the destructor also runs during stack unwinding, a
// save that throws still releases its level of the count.
class RecursiveSaveScope {
 public:
  explicit RecursiveSaveScope(Db& db) : db_(db) { ++recursiveSaveDepth; }
  ~RecursiveSaveScope() {
    if (--recursiveSaveDepth == 0) db_.setIsAvailable(true);
  }

 private:
  Db& db_;
};

}  // namespace

// This method has three phases around one datastore::save: saving the related records, then this
// record, then the to-many collections. Each phase relies on the relation pass having already
// copied identities into foreign-key columns.
bool DbObject::updateRecursiveWithDb(Db& db, HandledObjects* handled) {
  RecursiveSaveScope scope(db);
  auto self = std::static_pointer_cast<DbObject>(shared_from_this());
  const ModelClass& cls = modelClass();
  const auto meta = cls.sharedMetadata();
  const Value* columns = meta ? &(*meta)["databaseColumns"] : nullptr;
  // Related records and collections are visited only when the class has a "databaseColumns"
  // dictionary and `handled` is non-null. Passing nullptr saves just this record.
  const bool relationsFirst = columns && columns->isDictionary() && handled;
  const auto list = cls.sharedProperties();

  if (relationsFirst) {
    // For each annotated property that holds a DbObject, the related record is saved first unless
    // `handled` already has it. Its identity is then copied into the column property named by
    // "columnName", so this record's own save carries the key. For example, "city" with columnName
    // "cityId" and a saved city of identity 7 gives setValueForKey("cityId", 7).
    for (const auto& [name, type] : *list) {
      const Value& annotation = (*columns)[name];
      if (annotation.isNull()) continue;
      auto related = valueForKey(name).asObject<DbObject>();
      if (!related) continue;
      if (!handled->containsRecord(*related)) related->updateRecursiveWithDb(db, handled);
      Value key = related->identityValue();
      const auto* column = annotation["columnName"].asString();
      if (column && respondsTo(*column)) setValueForKey(*column, key);
    }
  }

  // This record enters `handled` only after its own save, and no duplicate is added. Later visits
  // then skip it.
  const bool saved = datastore::save(db, self, handled);
  if (handled && !handled->containsRecord(*self)) handled->push_back(self);

  // In each to-many collection, every member property annotated "foreign" whose type names this
  // record's class gets a weak back reference to this record. The collection is saved afterwards,
  // even when its member class is unknown.
  if (relationsFirst) {
    for (const auto& [name, type] : *list) {
      auto collection = valueForKey(name).asObject<ForeignCollections>();
      if (!collection) continue;
      const ModelClass* memberClass = ModelClass::named(collection->objectClass());
      if (memberClass) {
        const auto memberMeta = memberClass->sharedMetadata();
        const Value* memberColumns = memberMeta ? &(*memberMeta)["databaseColumns"] : nullptr;
        if (memberColumns && memberColumns->isDictionary()) {
          const auto memberProperties = memberClass->sharedProperties();
          for (const auto& [memberProperty, memberType] : *memberProperties) {
            const Value& annotation = (*memberColumns)[memberProperty];
            if (!annotation["foreign"].boolValue()) continue;
            if (model_type::className(memberType.stringValue()) != cls.name()) continue;
            // Weak: the owner holds its members through the relation.
            for (const auto& member : collection->objects()) member->setBackReference(memberProperty, self);
          }
        }
      }
      collection->updateRecursiveWithDb(db, handled);
    }
  }
  // Only this record's own save result is returned. The results of saving related records and
  // collections are not reported.
  return saved;
}

// Saves this record alone, with no handled set and no relations, and then marks the handle
// available directly.
bool DbObject::update(Db& db) {
  bool saved = datastore::save(db, std::static_pointer_cast<DbObject>(shared_from_this()));
  db.setIsAvailable(true);
  return saved;
}

bool DbObject::isNewWithDb(Db& db) {
  HandledObjects handled;
  return isNewWithDb(db, &handled);
}

// A null identity counts as new without touching the database. Otherwise the record is new when no
// row has its identity, for example when COUNT(*) for identity 7 is 0.
bool DbObject::isNewWithDb(Db& db, HandledObjects*) {
  Value key = identityValue();
  if (key.isNull()) return true;
  std::string column = *modelClass().identityColumnName();
  std::string sql = "SELECT COUNT(*) FROM " + tableName() + " WHERE " + column + " = :" + column;
  return db.intValue(sql, Array{key}) == 0;
}

void DbObject::refresh() {
  HandledObjects handled;
  refreshWithExpandedObjects(&handled);
}

void DbObject::refreshWithExpandedObjects(HandledObjects* handled) {
  DbLease db(Db::availableDb());
  refreshWithDb(db.get().get(), handled);
}

// A null handle leaves the record unchanged.
void DbObject::refreshWithDb(Db* db, HandledObjects* handled) {
  if (!db) return;
  datastore::fill(*db, std::static_pointer_cast<DbObject>(shared_from_this()), handled);
}

Array DbObject::objectsWithQuery(const std::string& sql, const ModelClass& cls, const Array& arguments,
                                 HandledObjects* handled) {
  DbLease db(Db::availableDb());
  return objectsWithQuery(sql, db.get().get(), cls, arguments, handled);
}

// On its first row, recordsWithQuery decides whether the query counts or loads. So `results` ends
// up holding only numbers or only records, never a mix.
Array DbObject::objectsWithQuery(const std::string& sql, Db* db, const ModelClass& cls, const Array& arguments,
                                 HandledObjects* handled, bool mapOnlyForRelations) {
  Array results;
  auto records = recordsWithQuery(sql, db, cls, arguments, handled, mapOnlyForRelations, results);
  if (records.empty()) return results;
  results.reserve(results.size() + records.size());
  for (auto& record : records) results.emplace_back(std::move(record));
  return results;
}

std::vector<std::shared_ptr<DbObject>> DbObject::recordsWithQuery(const std::string& sql, Db* db, const ModelClass& cls,
                                                                  const Array& arguments, HandledObjects* handled,
                                                                  bool mapOnlyForRelations, Array& counts) {
  std::vector<std::shared_ptr<DbObject>> records;
  if (sql.empty() || !db) return records;
  auto rs = db->load(sql, arguments);
  if (!rs) return records;
  // -2 means "not looked up yet". A negative index from columnIndexForName means the count column
  // is absent. The lookup happens once, on the first row.
  int countColumn = -2;  // the statement's columns are the same on every row
  while (rs->next()) {
    if (countColumn == -2) {
      countColumn = rs->columnIndexForName("ja_count_column");
      // A flat non-count load with mapOnlyForRelations drops `handled` for every row, so no
      // records get shared.
      if (mapOnlyForRelations && countColumn < 0 && datastore::rowsAreFlat(*rs, cls)) handled = nullptr;
    }
    if (countColumn >= 0) {
      counts.push_back(Value::int64(rs->longForColumnIndex(countColumn)));
    } else if (auto record = datastore::objectWithResultSet(*db, *rs, cls, true, handled)) {
      records.push_back(std::move(record));
    }
  }
  rs->close();
  return records;
}

std::string DbObject::queryWithFieldName(const ModelClass& cls, const std::string& name, const Value& value,
                                         Array& arguments) {
  // An empty property name selects the whole table and adds no argument. Otherwise the property's
  // column is bound by a parameter named after that column.
  if (name.empty()) return "SELECT * FROM " + cls.tableName();
  std::string column = cls.columnNameForProperty(name);
  arguments.push_back(value);
  return "SELECT * FROM " + cls.tableName() + " where " + column + " = :" + column;
}

Array DbObject::objectsWithFieldName(const ModelClass& cls, const std::string& name, const Value& value,
                                     HandledObjects* handled) {
  Array arguments;
  std::string sql = queryWithFieldName(cls, name, value, arguments);
  return objectsWithQuery(sql, cls, arguments, handled);
}

Array DbObject::objectsWithFieldName(const ModelClass& cls, const std::string& name, const Value& value, Db* db,
                                     HandledObjects* handled) {
  Array arguments;
  std::string sql = queryWithFieldName(cls, name, value, arguments);
  return objectsWithQuery(sql, db, cls, arguments, handled);
}

Array DbObject::objectsWithQuery(std::string sql, const std::string& orderByField, bool isAscending, int start,
                                 int range, const ModelClass& cls, const Array& arguments) {
  // orderByField is pasted into the SQL as text, not bound. ORDER BY is appended before LIMIT,
  // which this order requires.
  if (!orderByField.empty()) sql += " ORDER BY " + orderByField + " " + (isAscending ? "ASC" : "DESC");
  // The LIMIT clause is added only when neither start nor range is -1. For example, start 20 and
  // range 10 append " LIMIT 20, 10", meaning skip 20 rows and return 10. The load passes a null
  // `handled`.
  if (start != -1 && range != -1) sql += " LIMIT " + std::to_string(start) + ", " + std::to_string(range);
  return objectsWithQuery(sql, cls, arguments, nullptr);
}

Array DbObject::objectsWithFieldName(const ModelClass& cls, const std::string& name, const Value& value,
                                     const std::string& orderByField, bool isAscending, int start, int range) {
  Array arguments;
  std::string sql = queryWithFieldName(cls, name, value, arguments);
  return objectsWithQuery(sql, orderByField, isAscending, start, range, cls, arguments);
}
