#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coredata/NSManagedObjectModel.h"
#include "platform/coredata/NSPredicate.h"

namespace platform {

struct NSSortDescriptor {
  std::string key;  // an attribute, or "relationship.attribute" through a to-one relationship
  bool ascending = true;
};

// A computed column of a dictionary result: function ("sum:", "min:", "max:", "average:",
// "count:") applied to a key path, answered under `name`.
struct NSExpressionDescription {
  std::string name;
  std::string function;
  std::string keyPath;
  AttributeType resultType = AttributeType::Undefined;
};

// One entry of propertiesToFetch: an attribute by name, or an expression.
struct PropertyToFetch {
  std::string name;
  std::optional<NSExpressionDescription> expression;
};

enum class FetchRequestResultType { ManagedObject = 0, ManagedObjectID = 1, Dictionary = 2, Count = 4 };

class NSFetchRequest {
 public:
  NSFetchRequest() = default;
  explicit NSFetchRequest(std::string entityName) : entityName_(std::move(entityName)) {}
  static std::shared_ptr<NSFetchRequest> fetchRequestWithEntityName(std::string name) {
    return std::make_shared<NSFetchRequest>(std::move(name));
  }

  const std::string& entityName() const { return entityName_; }
  void setEntityName(std::string n) { entityName_ = std::move(n); }
  const std::shared_ptr<NSPredicate>& predicate() const { return predicate_; }
  void setPredicate(std::shared_ptr<NSPredicate> p) { predicate_ = std::move(p); }
  const std::vector<NSSortDescriptor>& sortDescriptors() const { return sort_; }
  void setSortDescriptors(std::vector<NSSortDescriptor> s) { sort_ = std::move(s); }
  std::size_t fetchLimit() const { return limit_; }  // 0: no limit
  void setFetchLimit(std::size_t n) { limit_ = n; }
  std::size_t fetchOffset() const { return offset_; }
  void setFetchOffset(std::size_t n) { offset_ = n; }
  // Kept for callers that tune it; every result is loaded at once here.
  std::size_t fetchBatchSize() const { return batch_; }
  void setFetchBatchSize(std::size_t n) { batch_ = n; }
  FetchRequestResultType resultType() const { return resultType_; }
  void setResultType(FetchRequestResultType t) { resultType_ = t; }
  const std::vector<PropertyToFetch>& propertiesToFetch() const { return properties_; }
  void setPropertiesToFetch(std::vector<PropertyToFetch> p) { properties_ = std::move(p); }
  bool includesPropertyValues() const { return includesValues_; }
  void setIncludesPropertyValues(bool v) { includesValues_ = v; }
  bool returnsObjectsAsFaults() const { return faults_; }
  void setReturnsObjectsAsFaults(bool v) { faults_ = v; }

 private:
  std::string entityName_;
  std::shared_ptr<NSPredicate> predicate_;
  std::vector<NSSortDescriptor> sort_;
  std::size_t limit_ = 0;
  std::size_t offset_ = 0;
  std::size_t batch_ = 0;
  FetchRequestResultType resultType_ = FetchRequestResultType::ManagedObject;
  std::vector<PropertyToFetch> properties_;
  bool includesValues_ = true;
  bool faults_ = true;
};

}  // namespace platform
