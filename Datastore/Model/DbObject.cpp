/*
 * Implements the base record: its model class with the Id and errors properties, key-value access
 * over the class's property table, validation, JSON reading and the column dictionary export.
 * ModelClass::create runs init, which fills defaults, clears errors and gives each to-many
 * property an empty ForeignCollections that the JSON reader later fills. Both the reader and
 * asDict read the class's "databaseColumns" annotations, and isValid validates asDict's
 * column-keyed values. A per-thread note of the last class without to-many relations, checked
 * against the DbCache generation, saves repeated property scans.
 */
#include "Datastore/Model/DbObject.h"

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/DbCache.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/Support/NSDate+Additions.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// A null value that outlives the call, for binding `columns` when a class has no metadata.
const Value kNoValue;

// The type text names the class ForeignCollections (what model_type::className reads from it).
bool namesForeignCollections(std::string_view type) {
  constexpr std::string_view kName = "ForeignCollections";
  // Matches a type of exactly 21 characters, such as @"ForeignCollections", which is 18 name
  // characters plus '@' and two quotes.
  return type.size() == kName.size() + 3 && type[0] == '@' && type[1] == '"' && type.substr(2, kName.size()) == kName;
}

}  // namespace

DbObject::DbObject() = default;
DbObject::~DbObject() = default;

const ModelClass& DbObject::staticModelClass() {
  // The class is defined once, on first use. The errors setter keeps only the array items that
  // errorFromValue can turn into errors and drops everything else.
  static const ModelClass& cls = ModelClass::defineClass(
      "DbObject", nullptr, [] { return std::make_shared<DbObject>(); },
      [](ModelClass& c) {
        c.property(ModelProperty{"Id", model_type::LongLong, [](const DbObject& o) { return Value::int64(o.Id()); },
                                 [](DbObject& o, const Value& v) { o.setId(v.longLongValue()); }, nullptr});
        c.property(ModelProperty{"errors", model_type::MutableArray,
                                 [](const DbObject& o) {
                                   Array list;
                                   for (const auto& e : o.errors()) list.push_back(platform::toValue(e));
                                   return Value(list);
                                 },
                                 [](DbObject& o, const Value& v) {
                                   std::vector<platform::Error> list;
                                   if (const auto* a = v.asArray()) {
                                     for (const auto& item : *a) {
                                       if (auto e = platform::errorFromValue(item)) list.push_back(*e);
                                     }
                                   }
                                   o.setErrors(std::move(list));
                                 },
                                 nullptr});
      });
  return cls;
}

const ModelClass& DbObject::modelClass() const { return staticModelClass(); }

void DbObject::init() {
  // Defaults are set before the collections are made. createForeignCollection then replaces any
  // to-many property with a fresh collection.
  setDefaults();
  errors_.clear();
  createForeignCollection();
}

std::string DbObject::className() const { return modelClass().name(); }

std::string DbObject::description() const {
  const ModelClass& cls = modelClass();
  std::string text = "<" + cls.name();
  // A class without an identity prints just "<Name>". Otherwise the form is "<Name key=value>".
  if (auto key = cls.identity()) text += " " + *key + "=" + identityValue().description();
  return text + ">";
}

bool DbObject::isEqual(const platform::Object& other) const {
  if (this == &other) return true;
  const auto* record = dynamic_cast<const DbObject*>(&other);
  // Classes are compared by address, so a subclass record never equals a base record with the same
  // identity. A null identity equals only the same object.
  if (!record || &record->modelClass() != &modelClass()) return false;
  Value mine = identityValue();
  if (mine.isNull()) return false;
  return mine == record->identityValue();
}

bool DbObject::validateForInsertAndUpdate(std::optional<platform::Error>&) { return true; }
bool DbObject::validateForDelete(std::optional<platform::Error>&) { return true; }
bool DbObject::validateValue(Value&, const std::string&, std::optional<platform::Error>&) { return true; }

bool DbObject::isValid() {
  // Validation keys are column names, taken from "columnName" when annotated, not property names.
  // The asDict snapshot is taken before errors_ is cleared.
  Dictionary columns = asDict();
  errors_.clear();
  bool valid = true;
  for (const auto& [column, value] : columns) {
    // Each value is validated on a copy, so changes a validateValue override makes to it are
    // discarded. Every column is checked, and its error collected, before returning.
    Value candidate = value;
    std::optional<platform::Error> error;
    if (!validateValue(candidate, column, error)) {
      if (!error) DBError::raise("NSError is nil for %@", {column});
      errors_.push_back(*error);
      valid = false;
    }
  }
  if (!valid) return false;
  std::optional<platform::Error> error;
  // The whole-record hook runs only when every column passed.
  if (!validateForInsertAndUpdate(error)) {
    if (error) errors_.push_back(*error);
    return false;
  }
  return true;
}

std::string DbObject::errorsAsString() const {
  std::string text;
  for (const auto& error : errors_) text += error.localizedDescription() + "\n\n";
  return text;
}

std::string DbObject::tableName() const { return modelClass().tableName(); }

Dictionary DbObject::properties() const { return modelClass().properties(); }

Value DbObject::identityValue() const {
  auto key = modelClass().identity();
  return key ? valueForKey(*key) : Value();
}

bool DbObject::respondsTo(const std::string& property) const { return modelClass().findProperty(property) != nullptr; }

Value DbObject::valueForKey(const std::string& key) const {
  const ModelProperty* property = modelClass().findProperty(key);
  if (!property) return Value();
  Value value = property->get(*this);
  // The back-reference map is consulted only when the field itself is null. An owner that has
  // expired falls through to the null value.
  if (value.isNull() && !backReferences_.empty()) {
    auto found = backReferences_.find(key);
    if (found != backReferences_.end()) {
      if (auto owner = found->second.lock()) return Value(std::move(owner));
    }
  }
  return value;
}

bool DbObject::setValueForKey(const std::string& key, const Value& value) {
  const ModelProperty* property = modelClass().findProperty(key);
  if (!property) return false;
  property->set(*this, value);
  // Any explicit assignment ends the weak back reference for that key.
  backReferences_.erase(key);
  return true;
}

bool DbObject::setBackReference(const std::string& key, const std::shared_ptr<DbObject>& owner) {
  const ModelProperty* property = modelClass().findProperty(key);
  if (!property) return false;
  // The field is cleared so that valueForKey falls through to the weak owner.
  property->set(*this, Value());
  backReferences_[key] = owner;
  return true;
}

namespace {

// Whether a class maps no to-many relation, remembered per thread for the last class asked
// about while the property lists are unchanged: a query makes thousands of records of one
// class, and each would otherwise look up the shared list under its lock.
struct NoCollections {
  // Only a "no to-many relation" answer is remembered, so classes that have collections rescan
  // their properties on every init. A new DbCache generation makes the note stale.
  const ModelClass* cls = nullptr;
  std::uint64_t generation = 0;
};
thread_local NoCollections lastWithoutCollections;

}  // namespace

void DbObject::createForeignCollection() {
  const ModelClass& cls = modelClass();
  const std::uint64_t generation = DbCache::currentDbCache().generation();
  if (lastWithoutCollections.cls == &cls && lastWithoutCollections.generation == generation) return;
  // Each ForeignCollections property gets a new empty collection. Its member class, column, order
  // column and direction come from infoForProperty when that is a dictionary.
  const auto list = cls.sharedProperties();
  bool any = false;
  for (const auto& [name, typeValue] : *list) {
    const std::string* type = typeValue.asString();
    if (!type || !namesForeignCollections(*type)) continue;
    any = true;
    auto collection = std::make_shared<ForeignCollections>();
    Value info = cls.infoForProperty(name);
    if (info.isDictionary()) {
      collection->setObjects(std::vector<ForeignCollections::Member>{});
      if (const auto* s = info["objectClass"].asString()) collection->setObjectClass(*s);
      if (const auto* s = info["columnName"].asString()) collection->setColumnName(*s);
      if (const auto* s = info["orderColumnName"].asString()) collection->setOrderColumnName(*s);
      if (!info["orderAscending"].isNull()) collection->setOrderAscending(info["orderAscending"].boolValue());
    }
    if (respondsTo(name)) {
      // The owner is set only if the record is already held by a shared_ptr. The collection is
      // stored only for a property that respondsTo accepts.
      if (auto self = weak_from_this().lock()) collection->setOwner(std::static_pointer_cast<DbObject>(self));
      setValueForKey(name, Value(collection));
    }
  }
  // The generation was read before the list: a change meanwhile leaves nothing remembered.
  if (!any) lastWithoutCollections = {&cls, generation};
}

std::shared_ptr<DbObject> DbObject::initWithDictionary(const Value& dictionary, const ModelClass& cls) {
  // The reader's return value is ignored, so the new record is returned even when the dictionary
  // is null.
  auto record = cls.create();
  record->deserializeToObjectWithDictionary(dictionary, &cls);
  return record;
}

std::shared_ptr<DbObject> DbObject::deserializeToObjectWithDictionary(const Value& dictionary, const ModelClass* cls) {
  auto self = std::static_pointer_cast<DbObject>(shared_from_this());
  if (!cls || !cls->isSubclassOf(DbObject::staticModelClass())) return self;
  const Dictionary* values = dictionary.asDictionary();
  if (!values) return nullptr;

  const ModelClass& mine = modelClass();
  const auto meta = mine.sharedMetadata();
  const Value& columns = meta ? (*meta)["databaseColumns"] : kNoValue;
  const auto properties = mine.sharedProperties();
  for (const auto& [name, typeValue] : *properties) {
    // The "serializedName" key is looked up before the property name. Types that do not start with
    // '@', and null or missing values, leave the property as it is.
    const std::string type = typeValue.stringValue();
    Value current = valueForKey(name);
    const Value& annotation = columns[name];
    std::string key = name;
    if (const auto* serialized = annotation["serializedName"].asString()) key = *serialized;
    const Value* found = values->find(key);
    if (!found) found = values->find(name);
    if (!found || found->isNull() || type.empty() || type[0] != '@') continue;
    const Value& value = *found;
    const std::string className = model_type::className(type);

    // Members are appended to the collection that init made, and dictionary items are read
    // recursively into new records of the annotated "objectClass". Without that class or that
    // collection, the property is set to null.
    if (className == "ForeignCollections" && value.isArray()) {
      const ModelClass* memberClass = nullptr;
      if (const auto* s = annotation["objectClass"].asString()) memberClass = ModelClass::named(*s);
      auto collection = current.asObject<ForeignCollections>();
      if (memberClass && collection) {
        for (const auto& member : *value.asArray()) {
          if (!member.isDictionary()) continue;
          auto record = memberClass->create();
          record->deserializeToObjectWithDictionary(member, memberClass);
          collection->addObject(record);
        }
        setValueForKey(name, Value(collection));
      } else {
        setValueForKey(name, Value());
      }
      continue;
    }
    const ModelClass* related = ModelClass::named(className);
    // A dictionary becomes a fully read nested record. A string or number becomes a record with
    // only its identity set. Any other value gives an empty record.
    if (related && related->isSubclassOf(DbObject::staticModelClass())) {
      auto record = related->create();
      if (value.isDictionary()) {
        setValueForKey(name, Value(record->deserializeToObjectWithDictionary(value, related)));
      } else {
        if (value.isString() || value.isNumber() || value.isDecimal()) {
          if (auto key2 = related->identity()) record->setValueForKey(*key2, value);
        }
        setValueForKey(name, Value(record));
      }
      continue;
    }
    if (className == "NSDate") {
      // Whole milliseconds since 1970 become a date through dateFromLonglong.
      setValueForKey(name, Value(datastore::dateFromLonglong(value.longLongValue())));
      continue;
    }
    setValueForKey(name, value);
  }
  return self;
}

Dictionary DbObject::asDict() const {
  Dictionary result;
  const ModelClass& cls = modelClass();
  const auto meta = cls.sharedMetadata();
  // Without metadata the result is empty. Only annotated properties are included, and arrays and
  // to-many relations are skipped.
  if (!meta) return result;
  const Value& columns = (*meta)["databaseColumns"];
  const auto properties = cls.sharedProperties();
  for (const auto& [name, typeValue] : *properties) {
    const Value& annotation = columns[name];
    if (annotation.isNull()) continue;
    const std::string className = model_type::className(typeValue.stringValue());
    if (className == "NSArray" || className == "ForeignCollections") continue;
    Value value = valueForKey(name);
    const ModelClass* related = ModelClass::named(className);
    // A related record is exported as its identity value. For example, "city" with columnName
    // "cityId" holding a record of identity 7 gives "cityId": 7.
    if (related && related->isSubclassOf(DbObject::staticModelClass())) {
      if (auto record = value.asObject<DbObject>()) {
        if (auto key = record->modelClass().identity()) value = record->valueForKey(*key);
      }
    }
    std::string column = name;
    if (const auto* s = annotation["columnName"].asString()) column = *s;
    result.set(column, value);
  }
  return result;
}

// --- the sample records ---

const ModelClass& DbObjectTime::staticModelClass() {
  // The sample classes name DbObject as their superclass, so they inherit its Id and errors
  // properties.
  static const ModelClass& cls = ModelClass::define<DbObjectTime>(
      "DbObjectTime", DbObject::staticModelClass(),
      [](ModelClass& c) { c.property("timeStamp", model_type::Date, &DbObjectTime::timeStamp); });
  return cls;
}

const ModelClass& SampleCity::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<SampleCity>("SampleCity", DbObject::staticModelClass(),
                                     [](ModelClass& c) { c.property("name", model_type::String, &SampleCity::name); });
  return cls;
}
