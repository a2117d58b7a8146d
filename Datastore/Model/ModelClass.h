#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

class DbObject;

// Type texts of declared properties, as the mapping reads them: an object type is an at-sign
// and the class name in double quotes, a scalar one letter.
namespace model_type {
inline constexpr const char* String = "@\"NSString\"";
inline constexpr const char* Number = "@\"NSNumber\"";
inline constexpr const char* Decimal = "@\"NSDecimalNumber\"";
inline constexpr const char* Date = "@\"NSDate\"";
inline constexpr const char* Data = "@\"NSData\"";
inline constexpr const char* Integer = "@\"NSInteger\"";
inline constexpr const char* Array = "@\"NSArray\"";
inline constexpr const char* MutableArray = "@\"NSMutableArray\"";
inline constexpr const char* ForeignCollections = "@\"ForeignCollections\"";
inline constexpr const char* LongLong = "q";
inline constexpr const char* Int = "i";
inline constexpr const char* Bool = "B";
inline constexpr const char* Char = "c";
inline constexpr const char* Double = "d";
inline constexpr const char* Float = "f";
// "@\"<className>\"": a to-one relation to a model class, or any other object class.
std::string object(std::string_view className);
// The class name inside an object type text ("" for scalars).
std::string className(std::string_view type);
}  // namespace model_type

// One declared property of a model class: its name, type text and how to read and write it.
struct ModelProperty {
  std::string name;
  std::string type;
  std::function<platform::Value(const DbObject&)> get;
  std::function<void(DbObject&, const platform::Value&)> set;
  // Optional: set, taking over the value (saves a copy of texts and data); empty = use set.
  std::function<void(DbObject&, platform::Value&&)> setMoving;

  void assign(DbObject& object, platform::Value&& value) const {
    if (setMoving) setMoving(object, std::move(value));
    else set(object, value);
  }
};

// The class object of a model record, in place of run-time introspection: declared properties
// with their type texts, superclass, lookup by name, a factory; and the class methods a model
// overrides (tableName, identity, createTableSQL). One per class, made once by define() and
// registered under its name.
//
// A model declares itself like this:
//
//   class Roles : public DbObject {
//     TOLLIVANCE_DB_MODEL(Roles)
//    public:
//     platform::Value roleId, name;
//   };
//   const ModelClass& Roles::staticModelClass() {
//     static const ModelClass& cls = ModelClass::define<Roles>("Roles", DbObject::staticModelClass(),
//         [](ModelClass& c) {
//           c.setTableName("roles").setIdentity("roleId");
//           c.property("roleId", model_type::Number, &Roles::roleId);
//           c.property("name", model_type::String, &Roles::name);
//         });
//     return cls;
//   }
//
// A class is found by name only after its staticModelClass() has run once; code that looks
// models up by name registers them first (ModelClass::registerClasses or a call of each).
class ModelClass {
 public:
  using Factory = std::function<std::shared_ptr<DbObject>()>;

  ModelClass(std::string name, const ModelClass* superclass, Factory factory);
  ModelClass(const ModelClass&) = delete;
  ModelClass& operator=(const ModelClass&) = delete;

  // Makes the class object (kept for the process) and registers it under its name.
  template <typename T>
  static const ModelClass& define(std::string name, const ModelClass& superclass,
                                  const std::function<void(ModelClass&)>& configure) {
    return defineClass(
        std::move(name), &superclass, [] { return std::shared_ptr<DbObject>(std::make_shared<T>()); }, configure);
  }
  static const ModelClass& defineClass(std::string name, const ModelClass* superclass, Factory factory,
                                       const std::function<void(ModelClass&)>& configure);

  // Class lookup by name (nullptr when no model class has that name).
  static const ModelClass* named(std::string_view name);
  // Touches each class so that it is registered.
  static void registerClasses(std::initializer_list<const ModelClass& (*)()> classes);

  const std::string& name() const { return name_; }
  const ModelClass* superclass() const { return superclass_; }  // nullptr above DbObject
  // The same class or a descendant of `other`.
  bool isSubclassOf(const ModelClass& other) const;
  // Properties declared by this class itself, in declaration order.
  const std::vector<ModelProperty>& declaredProperties() const { return properties_; }
  const ModelProperty* declaredProperty(const std::string& name) const;
  // A property of this class or a superclass (what "responds to" asked).
  const ModelProperty* findProperty(const std::string& name) const;

  // alloc + init of the mapping extension (defaults, errors, to-many relations).
  std::shared_ptr<DbObject> create() const;

  // --- class methods (unset ones are inherited) ---
  std::string getTableName() const { return name_; }  // +getTableName: of this class
  std::string tableName() const;
  std::optional<std::string> identity() const;
  std::optional<std::string> createTableSQL() const;
  std::string relationName() const;  // "Id" + tableName

  // --- mapping annotations (DbObject(JA) class methods) ---
  // The annotation file's root dictionary (null when missing), cached per table name.
  platform::Value metadata() const;
  // The same, shared with the cache instead of copied (nullptr when missing).
  std::shared_ptr<const platform::Value> sharedMetadata() const;
  // The property's annotation dictionary, or null.
  platform::Value infoForProperty(const std::string& name) const;
  std::string columnNameForProperty(const std::string& name) const;
  std::string serializedNameForProperty(const std::string& name) const;
  // The column of the +identity property ("columnName" when it is text, else the name);
  // nullopt without an identity.
  std::optional<std::string> identityColumnName() const;
  // Mapped properties: name -> type text (superclass entries first), cached per table name.
  platform::Dictionary properties() const;
  // The same list, shared with the cache instead of copied.
  std::shared_ptr<const platform::Dictionary> sharedProperties() const;
  platform::Dictionary loadProperties() const;
  std::string propertiesAsStringList() const;

  // --- definition ---
  ModelClass& setTableName(std::string tableName);
  ModelClass& setIdentity(std::string identity);
  ModelClass& setCreateTableSQL(std::string sql);
  ModelClass& property(ModelProperty property);
  template <typename T>
  ModelClass& property(std::string name, std::string type, platform::Value T::*member) {
    return property(ModelProperty{
        std::move(name), std::move(type), [member](const DbObject& o) { return static_cast<const T&>(o).*member; },
        [member](DbObject& o, const platform::Value& v) { static_cast<T&>(o).*member = v; },
        [member](DbObject& o, platform::Value&& v) { static_cast<T&>(o).*member = std::move(v); }});
  }
  template <typename T, typename S, typename = std::enable_if_t<std::is_arithmetic_v<S>>>
  ModelClass& property(std::string name, std::string type, S T::*member) {
    return property(ModelProperty{
        std::move(name), std::move(type),
        [member](const DbObject& o) { return scalarValue(static_cast<const T&>(o).*member); },
        [member](DbObject& o, const platform::Value& v) { static_cast<T&>(o).*member = scalarFrom<S>(v); }, nullptr});
  }

 private:
  template <typename S>
  static platform::Value scalarValue(S v) {
    if constexpr (std::is_same_v<S, bool>) return platform::Value(v);
    else if constexpr (std::is_same_v<S, char>) return platform::Value::fromChar(v);
    else if constexpr (std::is_floating_point_v<S>) return platform::Value(v);
    else if constexpr (std::is_unsigned_v<S>) return platform::Value(static_cast<unsigned long long>(v));
    else if constexpr (sizeof(S) <= 4) return platform::Value::int32(static_cast<std::int32_t>(v));
    else return platform::Value::int64(static_cast<std::int64_t>(v));
  }
  template <typename S>
  static S scalarFrom(const platform::Value& v) {
    if constexpr (std::is_same_v<S, bool>) return v.boolValue();
    else if constexpr (std::is_floating_point_v<S>) return static_cast<S>(v.doubleValue());
    else return static_cast<S>(v.longLongValue());
  }

  std::string name_;
  const ModelClass* superclass_;
  Factory factory_;
  std::vector<ModelProperty> properties_;
  std::optional<std::string> tableName_;
  std::optional<std::string> identity_;
  std::optional<std::string> createTableSQL_;

  // The class's entries of the process-wide annotation and property caches, kept here with
  // the generation of the cache they were read from (records ask for them all the time).
  mutable std::mutex sharedLock_;
  mutable std::uint64_t metadataGeneration_ = 0;
  mutable std::shared_ptr<const platform::Value> metadata_;
  mutable std::uint64_t propertiesGeneration_ = 0;
  mutable std::shared_ptr<const platform::Dictionary> propertyList_;
};

// Inside a model's class body: the class object and the record's link to it.
#define TOLLIVANCE_DB_MODEL(Class)             \
 public:                                       \
  static const ModelClass& staticModelClass(); \
  const ModelClass& modelClass() const override { return staticModelClass(); }
