/*
 * Reads a model class's "databaseColumns" metadata as per-property annotations and builds a
 * serialized-name-to-property-name dictionary from the class and its superclasses. Lookups by
 * serialized name go through that dictionary to the property name, then to its annotation or
 * declared type; a missing step gives nullopt or nullptr. Foreign lookups combine the annotation
 * with the declared class name.
 */
#include "Datastore/Model/ModelAttributes.h"

#include "Datastore/Support/StoreLog.h"
#include "platform/foundation/Strings.h"

using platform::Dictionary;
using platform::Value;

// Annotations must be read before addProperties, since the mapping comes from each property's
// serializedName.
ModelAttributes::ModelAttributes(const ModelClass* objectClass) : objectClass_(objectClass) {
  if (objectClass_) {
    Value meta = objectClass_->metadata();
    objectAnnotations_ = meta["databaseColumns"];
  }
  addProperties(objectClass_);
}

void ModelAttributes::addProperties(const ModelClass* cls) {
  // Annotations come only from objectClass_'s own metadata, even for properties declared by a
  // superclass.
  for (; cls; cls = cls->superclass()) {
    for (const auto& property : cls->declaredProperties()) {
      const Value& serialized = getAnnotation(property.name)["serializedName"];
      if (const auto* name = serialized.asString()) {
        mapping_.set(*name, Value(property.name));
      } else {
        datastore::storeLog("fix");
      }
    }
  }
}

std::optional<std::string> ModelAttributes::getObjectClassVariableName(const std::string& serializedName) const {
  if (const auto* name = mapping_.get(serializedName).asString()) return *name;
  return std::nullopt;
}

const Value& ModelAttributes::getAnnotation(const std::string& propertyName) const {
  return objectAnnotations_[propertyName];
}

std::optional<std::string> ModelAttributes::getColumnNameFromVariableName(const std::string& propertyName) const {
  if (const auto* column = getAnnotation(propertyName)["columnName"].asString()) return *column;
  return std::nullopt;
}

std::optional<std::string> ModelAttributes::getColumnName(const std::string& serializedName) const {
  auto property = getObjectClassVariableName(serializedName);
  if (!property) return std::nullopt;
  return getColumnNameFromVariableName(*property);
}

const ModelProperty* ModelAttributes::findDeclaredProperty(const std::string& propertyName) const {
  return objectClass_ ? objectClass_->findProperty(propertyName) : nullptr;
}

// An empty class name, as for a property that is not object-typed, gives nullopt.
std::optional<std::string> ModelAttributes::getClassFromProperty(const ModelProperty& property) {
  std::string name = model_type::className(property.type);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> ModelAttributes::getColumnTypeByObjectClassVariableName(
    const std::string& propertyName) const {
  const ModelProperty* property = findDeclaredProperty(propertyName);
  if (!property) return std::nullopt;
  return getClassFromProperty(*property);
}

std::optional<std::string> ModelAttributes::getColumnType(const std::string& serializedName) const {
  auto property = getObjectClassVariableName(serializedName);
  if (!property) return std::nullopt;
  return getColumnTypeByObjectClassVariableName(*property);
}

bool ModelAttributes::isForeignCollection(const std::string& serializedName) const {
  auto type = getColumnType(serializedName);
  return type && *type == "ForeignCollections";
}

const ModelClass* ModelAttributes::getForiegnCollectionClass(const std::string& serializedName) const {
  // isForeignCollection already proved the serialized name is mapped, so property has a value
  // below.
  if (!isForeignCollection(serializedName)) return nullptr;
  auto property = getObjectClassVariableName(serializedName);
  if (const auto* name = getAnnotation(*property)["objectClass"].asString()) return ModelClass::named(*name);
  return nullptr;
}

// The collection member class takes priority; otherwise the "foreign" flag selects the declared
// class. Example: a property typed Roles annotated foreign: true resolves to the class named
// Roles.
const ModelClass* ModelAttributes::getForiegnClass(const std::string& serializedName) const {
  if (const ModelClass* members = getForiegnCollectionClass(serializedName)) return members;
  auto property = getObjectClassVariableName(serializedName);
  if (!property) return nullptr;
  if (getAnnotation(*property)["foreign"].boolValue()) {
    if (auto type = getColumnTypeByObjectClassVariableName(*property)) return ModelClass::named(*type);
  }
  return nullptr;
}

std::optional<std::string> ModelAttributes::getForeignColumnForSerializedName(const std::string& serializedName) const {
  auto property = getObjectClassVariableName(serializedName);
  if (!property) return std::nullopt;
  if (const auto* column = getAnnotation(*property)["foreignColumn"].asString()) return *column;
  return std::nullopt;
}

// Finds a serialized name whose property equals the identity name, then that property's
// columnName; an identity property without a serializedName gives nullopt.
std::optional<std::string> ModelAttributes::getIdentityColumnName() const {
  if (!objectClass_) return std::nullopt;
  auto identity = objectClass_->identity();
  if (!identity) return std::nullopt;
  for (const auto& [serialized, property] : mapping_) {
    if (property.stringValue() == *identity) return getColumnName(serialized);
  }
  return std::nullopt;
}

std::optional<std::string> ModelAttributes::getTableName() const {
  if (!objectClass_) return std::nullopt;
  return objectClass_->tableName();
}

// Keys by related class name, so properties pointing at the same class share one key;
// "objectClass" is preferred over "foreign" within one annotation.
Dictionary ModelAttributes::getMappingInfomation() const {
  Dictionary result;
  const Dictionary* annotations = objectAnnotations_.asDictionary();
  if (!annotations) return result;
  for (const auto& [property, annotation] : *annotations) {
    if (const auto* related = annotation["objectClass"].asString()) {
      result.set(*related, annotation);
    } else if (const auto* entries = annotation.asDictionary(); entries && entries->contains("foreign")) {
      if (auto type = getColumnTypeByObjectClassVariableName(property)) result.set(*type, annotation);
    }
  }
  return result;
}

// A property counts only when its serialized name is mapped and its annotation is non-null.
bool ModelAttributes::isDatabaseField(const std::string& serializedName) const {
  auto property = getObjectClassVariableName(serializedName);
  return property && !getAnnotation(*property).isNull();
}

// Properties without a columnName never match.
bool ModelAttributes::isColumnExist(const std::string& columnName) const {
  const Dictionary* annotations = objectAnnotations_.asDictionary();
  if (!annotations) return false;
  for (const auto& [property, annotation] : *annotations) {
    const auto* column = annotation["columnName"].asString();
    if (column && platform::caseInsensitiveCompare(*column, columnName) == 0) return true;
  }
  return false;
}
