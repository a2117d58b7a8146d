/*
 * Keeps a process-wide registry of class objects by name and answers class-level questions by
 * walking the superclass chain, so table name, identity, create-table SQL and property lookup come
 * from the nearest class that set them. Annotation lookups read the "databaseColumns" dictionary
 * of the class's metadata and fall back to the property name. The mapped property list merges each
 * level's annotated properties and is cached per table name in the current DbCache, with a copy
 * kept in the class object tagged by the cache generation.
 */
#include "Datastore/Model/ModelClass.h"

#include <map>
#include <mutex>

#include "Datastore/Database/DbCache.h"
#include "Datastore/Model/DbObject.h"

using platform::Dictionary;
using platform::Value;

namespace model_type {

std::string object(std::string_view className) { return "@\"" + std::string(className) + "\""; }

std::string className(std::string_view type) {
  // "@\"Name\"": less the first two characters and the last one.
  if (type.size() < 3 || type[0] != '@' || type[1] != '"') return {};
  // For @"NSString" (11 characters) this takes 8 characters from index 2, giving NSString; a
  // scalar such as "q" gives an empty name.
  return std::string(type.substr(2, type.size() - 3));
}

}  // namespace model_type

namespace {

struct Registry {
  std::mutex lock;
  // std::less<> lets find take the string_view from named() without building a string.
  std::map<std::string, const ModelClass*, std::less<>> classes;
};

Registry& registry() {
  // Allocated once and never freed, so lookups still work while other statics are being destroyed.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

ModelClass::ModelClass(std::string name, const ModelClass* superclass, Factory factory)
    : name_(std::move(name)), superclass_(superclass), factory_(std::move(factory)) {}

const ModelClass& ModelClass::defineClass(std::string name, const ModelClass* superclass, Factory factory,
                                          const std::function<void(ModelClass&)>& configure) {
  // Class objects live for the whole process, like the classes they stand for.
  auto* cls = new ModelClass(std::move(name), superclass, std::move(factory));
  // Configuration runs before the class enters the registry and outside its lock, so named() never
  // returns a half-configured class.
  if (configure) configure(*cls);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A second definition under the same name replaces the map entry; the earlier object is not
  // deleted.
  r.classes[cls->name_] = cls;
  return *cls;
}

const ModelClass* ModelClass::named(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

void ModelClass::registerClasses(std::initializer_list<const ModelClass& (*)()> classes) {
  // Each pointer is a staticModelClass function, whose first call runs define and so registers the
  // class.
  for (auto touch : classes) touch();
}

bool ModelClass::isSubclassOf(const ModelClass& other) const {
  for (const ModelClass* c = this; c; c = c->superclass_) {
    if (c == &other) return true;
  }
  return false;
}

const ModelProperty* ModelClass::declaredProperty(const std::string& name) const {
  for (const auto& p : properties_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The nearest class wins, so a subclass declaring the same name shadows its superclass's property.
const ModelProperty* ModelClass::findProperty(const std::string& name) const {
  for (const ModelClass* c = this; c; c = c->superclass_) {
    if (const auto* p = c->declaredProperty(name)) return p;
  }
  return nullptr;
}

std::shared_ptr<DbObject> ModelClass::create() const {
  auto record = factory_();
  record->init();
  return record;
}

std::string ModelClass::tableName() const {
  for (const ModelClass* c = this; c; c = c->superclass_) {
    // If Roles sets "roles" and a subclass sets nothing, both give "roles"; with no override
    // anywhere, this class's own name is used.
    if (c->tableName_) return *c->tableName_;
  }
  return getTableName();
}

std::optional<std::string> ModelClass::identity() const {
  for (const ModelClass* c = this; c; c = c->superclass_) {
    if (c->identity_) return c->identity_;
  }
  return std::nullopt;
}

std::optional<std::string> ModelClass::createTableSQL() const {
  for (const ModelClass* c = this; c; c = c->superclass_) {
    if (c->createTableSQL_) return c->createTableSQL_;
  }
  return std::nullopt;
}

std::string ModelClass::relationName() const { return "Id" + tableName(); }

namespace {

// The annotation of one property inside the class's annotation file (nullptr when none).
const Value* annotationIn(const Value* meta, const std::string& name) {
  if (!meta) return nullptr;
  const Value& columns = (*meta)["databaseColumns"];
  const Dictionary* entries = columns.asDictionary();
  return entries ? entries->find(name) : nullptr;
}

}  // namespace

Value ModelClass::infoForProperty(const std::string& name) const {
  // meta is held in a local so the pointer returned by annotationIn stays valid until it is
  // copied.
  auto meta = sharedMetadata();
  const Value* info = annotationIn(meta.get(), name);
  return info ? *info : Value();
}

std::string ModelClass::columnNameForProperty(const std::string& name) const {
  auto meta = sharedMetadata();
  if (const Value* info = annotationIn(meta.get(), name)) {
    // A columnName that is not text is ignored and the property name is returned.
    if (const auto* column = (*info)["columnName"].asString()) return *column;
  }
  return name;
}

std::string ModelClass::serializedNameForProperty(const std::string& name) const {
  auto meta = sharedMetadata();
  if (const Value* info = annotationIn(meta.get(), name)) {
    if (const auto* serialized = (*info)["serializedName"].asString()) return *serialized;
  }
  return name;
}

std::optional<std::string> ModelClass::identityColumnName() const {
  auto key = identity();
  if (!key) return std::nullopt;
  return columnNameForProperty(*key);
}

Dictionary ModelClass::properties() const { return *sharedProperties(); }

std::shared_ptr<const Dictionary> ModelClass::sharedProperties() const {
  DbCache& cache = DbCache::currentDbCache();
  // Taken before the cache is read: a change meanwhile makes the kept entry look stale.
  const std::uint64_t generation = cache.generation();
  {
    std::lock_guard<std::mutex> guard(sharedLock_);
    if (propertyList_ && propertiesGeneration_ == generation) return propertyList_;
  }
  std::string key = tableName();
  if (auto cached = cache.sharedValue(key); cached && cached->isDictionary()) {
    // Aliasing constructor: the dictionary pointer shares ownership with the cached Value, so it
    // stays valid even if the cache entry is replaced.
    std::shared_ptr<const Dictionary> list(cached, cached->asDictionary());
    std::lock_guard<std::mutex> guard(sharedLock_);
    propertyList_ = list;
    propertiesGeneration_ = generation;
    return list;
  }
  auto list = std::make_shared<const Dictionary>(loadProperties());
  // The fresh list goes into the cache but not into the class; the next call finds it there and
  // keeps it.
  cache.save(key, Value(*list));
  return list;
}

Dictionary ModelClass::loadProperties() const {
  // The superclass list is built first, each level reading its own annotations; an entry of the
  // same name here overwrites the inherited one.
  Dictionary list = superclass_ ? superclass_->loadProperties() : Dictionary();
  auto meta = sharedMetadata();
  if (!meta) return list;
  const Dictionary* columns = (*meta)["databaseColumns"].asDictionary();
  if (!columns) return list;
  for (const auto& property : properties_) {
    // Skipped: empty or underscore-prefixed names, names absent from databaseColumns, properties
    // without a type text, and mutable arrays.
    if (property.name.empty() || property.name[0] == '_') continue;
    if (!columns->contains(property.name)) continue;
    if (property.type.empty()) continue;
    if (property.type == model_type::MutableArray) continue;
    list.set(property.name, Value(property.type));
  }
  return list;
}

std::string ModelClass::propertiesAsStringList() const {
  std::string out;
  const auto properties = sharedProperties();
  for (const auto& [name, type] : *properties) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

ModelClass& ModelClass::setTableName(std::string tableName) {
  tableName_ = std::move(tableName);
  return *this;
}

ModelClass& ModelClass::setIdentity(std::string identity) {
  identity_ = std::move(identity);
  return *this;
}

ModelClass& ModelClass::setCreateTableSQL(std::string sql) {
  createTableSQL_ = std::move(sql);
  return *this;
}

ModelClass& ModelClass::property(ModelProperty property) {
  // Redeclaring a name replaces that property in place, keeping its position; new names are
  // appended.
  for (auto& existing : properties_) {
    if (existing.name == property.name) {
      existing = std::move(property);
      return *this;
    }
  }
  properties_.push_back(std::move(property));
  return *this;
}
