#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Database/Db.h"
#include "Datastore/Model/HandledObjects.h"
#include "Datastore/Model/ModelClass.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Base of every record stored in a local SQLite database. Mapping is configured per class by
// its annotation file "<ClassName>.plist" in the main bundle: only the properties listed in
// its "databaseColumns" dictionary are columns.
//
// Records are shared objects: make them with ModelClass::create() or DbObject::create<T>(),
// which run the mapping's initialisation (defaults, errors, to-many relations).
class DbObject : public platform::Object {
 public:
  DbObject();
  ~DbObject() override;

  static const ModelClass& staticModelClass();
  virtual const ModelClass& modelClass() const;

  template <typename T>
  static std::shared_ptr<T> create() {
    return std::static_pointer_cast<T>(T::staticModelClass().create());
  }
  // The mapping extension's initialisation: setDefaults, an empty error list, then a
  // ForeignCollections for every annotated to-many property. Run once by ModelClass::create.
  void init();

  // platform::Object
  std::string className() const override;
  std::string description() const override;
  // Same class exactly and equal identity values; a nil identity equals nothing.
  bool isEqual(const platform::Object& other) const override;

  // --- core record ---
  std::int64_t Id() const { return Id_; }
  void setId(std::int64_t id) { Id_ = id; }
  const std::vector<platform::Error>& errors() const { return errors_; }
  void setErrors(std::vector<platform::Error> errors) { errors_ = std::move(errors); }

  // Validation hooks a model may override; a failing hook may hand back an error.
  virtual bool validateForInsertAndUpdate(std::optional<platform::Error>& error);
  virtual bool validateForDelete(std::optional<platform::Error>& error);
  virtual bool beforeSave() { return true; }
  virtual bool afterSave() { return true; }
  virtual bool beforeDelete() { return true; }
  virtual bool afterDelete() { return true; }
  virtual void setDefaults() {}
  // Key-value validation of one column (validateValue:forKey:error:); the base accepts all.
  virtual bool validateValue(platform::Value& value, const std::string& key, std::optional<platform::Error>& error);

  // Validates every column of asDict, then validateForInsertAndUpdate. Raises DBError
  // "NSError is nil for %@" when a column fails without an error.
  bool isValid();
  // The localizedDescription of every error, each followed by "\n\n".
  std::string errorsAsString() const;
  bool isNew() const { return Id_ == 0; }

  std::string tableName() const;
  platform::Dictionary properties() const;
  // The value of the class's +identity property (null when the class has none).
  platform::Value identityValue() const;

  // --- key-value coding over the declared properties (of the class and its superclasses) ---
  bool respondsTo(const std::string& property) const;
  platform::Value valueForKey(const std::string& key) const;                  // null for an unknown key
  bool setValueForKey(const std::string& key, const platform::Value& value);  // false for an unknown key
  // A member's reference to the owner of the to-many relation holding it, kept weak: the owner
  // holds the member through the relation, so a strong reference back would keep both alive.
  // The property's field is cleared; valueForKey answers the owner while it lives (null after),
  // until setValueForKey or a non-null value in the field replaces it. false for an unknown key.
  bool setBackReference(const std::string& key, const std::shared_ptr<DbObject>& owner);

  // --- mapping extension ---
  const platform::Value& foreignCollections() const { return foreignCollections_; }
  void setForeignCollections(platform::Value value) { foreignCollections_ = std::move(value); }
  void createForeignCollection();

  // A new record of `cls` read from a JSON dictionary (returned even when reading fails).
  static std::shared_ptr<DbObject> initWithDictionary(const platform::Value& dictionary, const ModelClass& cls);
  // Reads the mapped properties from the dictionary: to-many members and nested records are
  // made recursively, dates are whole milliseconds since 1970. nullptr for a null dictionary;
  // this record unchanged when `cls` is no model class.
  std::shared_ptr<DbObject> deserializeToObjectWithDictionary(const platform::Value& dictionary, const ModelClass* cls);
  // Column name -> value of every annotated property (relations by their identity value,
  // to-many relations left out, missing values null).
  platform::Dictionary asDict() const;

  // --- persistence (on a database handle) ---
  // Saves related records first, then this one, then its to-many relations; hands the handle
  // back to the pool at the end (every nested call does). Answers whether this record's own
  // save succeeded (false when it was refused: invalid, nothing to update, or a hook said no).
  bool updateRecursiveWithDb(Db& db, HandledObjects* handled);
  bool update(Db& db);
  bool isNewWithDb(Db& db);
  bool isNewWithDb(Db& db, HandledObjects* handled);
  void refresh();
  void refreshWithExpandedObjects(HandledObjects* handled);
  void refreshWithDb(Db* db, HandledObjects* handled);

  // Records of `cls` (or numbers, for a result with the column "ja_count_column").
  static platform::Array objectsWithQuery(const std::string& sql, const ModelClass& cls,
                                          const platform::Array& arguments, HandledObjects* handled);
  // With `mapOnlyForRelations`, rows of a class without relations skip `handled` (a flat load
  // has no related records to share, and no map to build).
  static platform::Array objectsWithQuery(const std::string& sql, Db* db, const ModelClass& cls,
                                          const platform::Array& arguments, HandledObjects* handled,
                                          bool mapOnlyForRelations = false);
  // The same load, records kept as records: the rows' records in order, and the numbers of a
  // "ja_count_column" result in `counts`.
  static std::vector<std::shared_ptr<DbObject>> recordsWithQuery(const std::string& sql, Db* db, const ModelClass& cls,
                                                                 const platform::Array& arguments,
                                                                 HandledObjects* handled, bool mapOnlyForRelations,
                                                                 platform::Array& counts);
  // "SELECT * FROM table where column = :column", appending the value to the arguments.
  static std::string queryWithFieldName(const ModelClass& cls, const std::string& name, const platform::Value& value,
                                        platform::Array& arguments);
  static platform::Array objectsWithFieldName(const ModelClass& cls, const std::string& name,
                                              const platform::Value& value, HandledObjects* handled);
  static platform::Array objectsWithFieldName(const ModelClass& cls, const std::string& name,
                                              const platform::Value& value, Db* db, HandledObjects* handled);
  // Ordered and paged: " ORDER BY column ASC|DESC" and " LIMIT start, count" unless either is -1.
  static platform::Array objectsWithQuery(std::string sql, const std::string& orderByField, bool isAscending, int start,
                                          int range, const ModelClass& cls, const platform::Array& arguments);
  static platform::Array objectsWithFieldName(const ModelClass& cls, const std::string& name,
                                              const platform::Value& value, const std::string& orderByField,
                                              bool isAscending, int start, int range);

 private:
  std::int64_t Id_ = 0;
  std::vector<platform::Error> errors_;
  platform::Value foreignCollections_;
  std::map<std::string, std::weak_ptr<DbObject>> backReferences_;
};

// Records of no fixed use: a time-stamped record and a sample.
class DbObjectTime : public DbObject {
  TOLLIVANCE_DB_MODEL(DbObjectTime)
 public:
  platform::Value timeStamp;
};

class SampleCity : public DbObject {
  TOLLIVANCE_DB_MODEL(SampleCity)
 public:
  platform::Value name;
};
