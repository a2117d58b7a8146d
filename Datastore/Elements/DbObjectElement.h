#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Database/Db.h"
#include "Datastore/Model/HandledObjects.h"
#include "Datastore/Elements/ObjectElement.h"

class DbObject;
class JsonObjectElement;
class ModelClass;

// Which related records a record's JSON serialisation writes in full: field name -> nested
// policy (or none, for a field expanded without further levels).
class JsonSerializationPolicy {
 public:
  // A dictionary of field names (values: nested dictionaries or anything else); null expands
  // nothing.
  explicit JsonSerializationPolicy(const platform::Value& fields);
  static std::shared_ptr<JsonSerializationPolicy> policyWithExpandingFields(const platform::Value& fields) {
    return std::make_shared<JsonSerializationPolicy>(fields);
  }

  bool shouldExpandField(const std::string& name) const;
  std::shared_ptr<JsonSerializationPolicy> policyForField(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, std::shared_ptr<JsonSerializationPolicy>>> fieldSerializationPolicies_;
};

// An object node over a model record. Its members are a snapshot of the record's mapped
// properties taken at the first access; writing a member never changes the record.
class DbObjectElement : public ObjectElement {
 public:
  explicit DbObjectElement(std::shared_ptr<DbObject> object);
  static std::shared_ptr<DbObjectElement> create(std::shared_ptr<DbObject> object) {
    return std::make_shared<DbObjectElement>(std::move(object));
  }

  std::string className() const override { return "DbObjectElement"; }

  const std::optional<std::string>& identity() const { return identity_; }
  const ModelClass* clazz() const { return clazz_; }
  const std::shared_ptr<DbObject>& object() const { return object_; }
  // The plain value of the key member (null when absent).
  platform::Value keyValue();

  void createMembers() override;
  // Builds the member for one property of the record from a value (null removes it).
  void setDictionaryValue(const std::optional<platform::Value>& value, const std::string& name,
                          ExpandedElements* cachedObjects);
  DataElementPtr valueForProperty(const std::optional<std::string>& path) override;
  void setValueForProperty(const std::optional<platform::Value>& value, const std::string& name) override;
  void removeValueForProperty(const std::string& name) override;

  // A JSON element of the mapped properties: related records in full where the policy expands
  // them, else by their identifier.
  std::shared_ptr<JsonObjectElement> serializeToJsonWithPolicy(const std::shared_ptr<JsonSerializationPolicy>& policy);

  // A new record built from the members; nullptr when the key cannot be set.
  std::shared_ptr<DbObject> proxyForDbObject();
  std::shared_ptr<DbObject> proxyForDbObjectWithCachedObjects(HandledObjects* cachedObjects);

  // The annotated properties under their serialized names; a record already written is
  // written as its identifier. nullopt when nothing is written.
  std::optional<platform::Value> proxyForJson() const override;
  std::optional<platform::Value> proxyForJsonWithCachedObjects(ExpandedElements* written) const;

  // Same class and equal key values.
  bool isEqual(const platform::Object& other) const override;

 private:
  void ensureMembers() const;
  void buildMember(const std::string& name, const std::string& type, const std::optional<platform::Value>& value,
                   ExpandedElements* cachedObjects);
  std::optional<std::string> typeOf(const std::string& name) const;

  std::optional<std::string> identity_;
  const ModelClass* clazz_;
  std::shared_ptr<DbObject> object_;
};
