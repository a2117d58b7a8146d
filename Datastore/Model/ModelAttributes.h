#pragma once

#include <optional>
#include <string>

#include "Datastore/Model/ModelClass.h"
#include "platform/foundation/Value.h"

// The mapping metadata of one model class, as the query builder and the stores read it:
// serialized name -> property name, and each property's annotation.
class ModelAttributes {
 public:
  explicit ModelAttributes(const ModelClass* objectClass);

  // Records serializedName -> property name for every declared property of `cls` and its
  // superclasses whose annotation has a "serializedName" (logs "fix" for the others).
  void addProperties(const ModelClass* cls);

  std::optional<std::string> getObjectClassVariableName(const std::string& serializedName) const;
  const platform::Value& getAnnotation(const std::string& propertyName) const;  // dictionary or null
  // The annotation's "columnName" (no fallback to the property name).
  std::optional<std::string> getColumnNameFromVariableName(const std::string& propertyName) const;
  std::optional<std::string> getColumnName(const std::string& serializedName) const;
  // The declared class name of an object-typed property ("NSString", "Roles", "ForeignCollections").
  std::optional<std::string> getColumnTypeByObjectClassVariableName(const std::string& propertyName) const;
  std::optional<std::string> getColumnType(const std::string& serializedName) const;
  static std::optional<std::string> getClassFromProperty(const ModelProperty& property);
  bool isForeignCollection(const std::string& serializedName) const;
  // The to-many member class ("objectClass") of a ForeignCollections property.
  const ModelClass* getForiegnCollectionClass(const std::string& serializedName) const;
  // The to-many member class, else the property's own class when its annotation says "foreign".
  const ModelClass* getForiegnClass(const std::string& serializedName) const;
  std::optional<std::string> getForeignColumnForSerializedName(const std::string& serializedName) const;
  // The column of the +identity property, found through the serialized-name mapping.
  std::optional<std::string> getIdentityColumnName() const;
  std::optional<std::string> getTableName() const;
  // Related class name -> annotation, for every annotation with "objectClass" or "foreign".
  platform::Dictionary getMappingInfomation() const;
  bool isDatabaseField(const std::string& serializedName) const;
  bool isColumnExist(const std::string& columnName) const;  // any "columnName", ignoring case

  const ModelClass* objectClass() const { return objectClass_; }
  // The class's "databaseColumns" (null when none).
  const platform::Value& objectAnnotations() const { return objectAnnotations_; }
  void setObjectAnnotations(platform::Value annotations) { objectAnnotations_ = std::move(annotations); }
  const platform::Dictionary& serializedNameAndObjectClassVariableNameMapping() const { return mapping_; }
  void setSerializedNameAndObjectClassVariableNameMapping(platform::Dictionary mapping) {
    mapping_ = std::move(mapping);
  }

 private:
  const ModelProperty* findDeclaredProperty(const std::string& propertyName) const;

  const ModelClass* objectClass_;
  platform::Value objectAnnotations_;
  platform::Dictionary mapping_;
};
