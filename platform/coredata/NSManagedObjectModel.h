#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

// Attribute types with the platform's numbering.
enum class AttributeType {
  Undefined = 0,
  Integer16 = 100,
  Integer32 = 200,
  Integer64 = 300,
  Decimal = 400,
  Double = 500,
  Float = 600,
  String = 700,
  Boolean = 800,
  Date = 900,
  Binary = 1000,
};

enum class DeleteRule { NoAction = 0, Nullify = 1, Cascade = 2 };

class NSEntityDescription;
class NSManagedObjectModel;

class NSPropertyDescription {
 public:
  virtual ~NSPropertyDescription() = default;
  const std::string& name() const { return name_; }
  bool isOptional() const { return optional_; }
  const Dictionary& userInfo() const { return userInfo_; }
  // Position among the entity's attributes (or relationships).
  std::size_t index() const { return index_; }
  const NSEntityDescription* entity() const { return entity_; }
  virtual bool isAttribute() const = 0;

 protected:
  friend class NSManagedObjectModel;
  std::string name_;
  bool optional_ = true;
  Dictionary userInfo_;
  std::size_t index_ = 0;
  const NSEntityDescription* entity_ = nullptr;
};

class NSAttributeDescription : public NSPropertyDescription {
 public:
  AttributeType attributeType() const { return type_; }
  const Value& defaultValue() const { return default_; }
  // The class name the model gives the value ("attributeValueClassName" in the model file).
  const std::string& attributeValueClassName() const { return valueClassName_; }
  bool isAttribute() const override { return true; }
  // The value coerced to this attribute's type (numbers of the right kind, dates, decimals);
  // null stays null. nullopt when the value cannot stand for this type.
  std::optional<Value> coerce(const Value& value) const;

 private:
  friend class NSManagedObjectModel;
  AttributeType type_ = AttributeType::Undefined;
  Value default_;
  std::string valueClassName_;
};

class NSRelationshipDescription : public NSPropertyDescription {
 public:
  const std::string& destinationEntityName() const { return destinationName_; }
  const NSEntityDescription* destinationEntity() const { return destination_; }
  const NSRelationshipDescription* inverseRelationship() const { return inverse_; }
  bool isToMany() const { return toMany_; }
  // A to-many relationship whose members keep the order they were added or placed in.
  bool isOrdered() const { return ordered_; }
  // A to-one relationship whose inverse is ordered: its object keeps a position in that list.
  bool keepsPositionInInverse() const { return !toMany_ && inverse_ && inverse_->toMany_ && inverse_->ordered_; }
  DeleteRule deleteRule() const { return deleteRule_; }
  bool isAttribute() const override { return false; }

 private:
  friend class NSManagedObjectModel;
  std::string destinationName_;
  std::string inverseName_;
  bool toMany_ = false;
  bool ordered_ = false;
  DeleteRule deleteRule_ = DeleteRule::Nullify;
  const NSEntityDescription* destination_ = nullptr;
  const NSRelationshipDescription* inverse_ = nullptr;
};

class NSEntityDescription {
 public:
  const std::string& name() const { return name_; }
  const std::string& managedObjectClassName() const { return className_; }
  const Dictionary& userInfo() const { return userInfo_; }
  const std::vector<std::shared_ptr<NSAttributeDescription>>& attributes() const { return attributes_; }
  const std::vector<std::shared_ptr<NSRelationshipDescription>>& relationships() const { return relationships_; }
  const NSAttributeDescription* attributeNamed(const std::string& name) const;
  const NSRelationshipDescription* relationshipNamed(const std::string& name) const;
  const NSPropertyDescription* propertyNamed(const std::string& name) const;
  // A digest of what the store keeps of this entity (names, types, relationships).
  std::string versionHash() const;
  const NSManagedObjectModel* managedObjectModel() const { return model_; }

 private:
  friend class NSManagedObjectModel;
  std::string name_;
  std::string className_;
  Dictionary userInfo_;
  std::vector<std::shared_ptr<NSAttributeDescription>> attributes_;
  std::vector<std::shared_ptr<NSRelationshipDescription>> relationships_;
  const NSManagedObjectModel* model_ = nullptr;
};

// Model files are small JSON documents with the extension "cdmodel":
//   {"version": 2,
//    "entities": [{"name": "Person", "class": "Person", "userInfo": {...},
//                  "attributes": [{"name": "age", "type": "integer32", "optional": true,
//                                  "default": 0, "valueClassName": "...", "userInfo": {...}}],
//                  "relationships": [{"name": "pets", "destination": "Pet", "inverse": "owner",
//                                     "toMany": true, "ordered": false, "optional": true,
//                                     "deleteRule": "nullify", "userInfo": {...}}]}]}
// Types: integer16, integer32, integer64, decimal, double, float, string, boolean, date, binary.
// Every relationship names its inverse, and a to-many relationship's inverse is to-one (the
// store keeps a relationship as a reference on the to-one side; an ordered one also keeps each
// member's position there). "ordered" means nothing on a to-one relationship. "version" (a
// whole number, 0 when absent) orders models of one store: a store keeps the version that
// last wrote it. Merged models take the highest version among them.
class NSManagedObjectModel : public std::enable_shared_from_this<NSManagedObjectModel> {
 public:
  static constexpr const char* kModelFileExtension = "cdmodel";

  // nullptr with an error (NSCocoaErrorDomain 134060 for a malformed model) when the file
  // cannot be read or does not describe a sound model.
  static std::shared_ptr<NSManagedObjectModel> modelWithContentsOfFile(const std::string& path, Error* error = nullptr);
  static std::shared_ptr<NSManagedObjectModel> modelWithJSON(const Value& description, Error* error = nullptr);
  // Every model file at the top of the given bundles (the main bundle for an empty list), merged.
  // nullptr when two models define an entity of the same name or a file is unsound.
  static std::shared_ptr<NSManagedObjectModel> mergedModelFromBundles(const std::vector<const Bundle*>& bundles,
                                                                      Error* error = nullptr);
  static std::shared_ptr<NSManagedObjectModel> modelByMergingModels(
      const std::vector<std::shared_ptr<NSManagedObjectModel>>& models, Error* error = nullptr);

  const std::vector<std::shared_ptr<NSEntityDescription>>& entities() const { return entities_; }
  std::shared_ptr<const NSEntityDescription> entityNamed(const std::string& name) const;
  // Entity name -> version hash.
  Dictionary entityVersionHashesByName() const;
  // The description the model was made from (entities in order), for keeping it with a store.
  const Value& descriptionValue() const { return description_; }
  long long versionNumber() const { return version_; }

 private:
  std::vector<std::shared_ptr<NSEntityDescription>> entities_;
  long long version_ = 0;
  Value description_;
};

std::string attributeTypeName(AttributeType type);
std::optional<AttributeType> attributeTypeFromName(const std::string& name);

}  // namespace platform
