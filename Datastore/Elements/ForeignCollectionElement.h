#pragma once

#include <memory>
#include <string>

#include "Datastore/Elements/ArrayElement.h"

class ForeignCollections;

// An array node over a record's to-many relation. Reading `array()` loads the relation the
// first time; `count` and `valueAtIndex` read the members as they are.
class ForeignCollectionElement : public ArrayElement {
 public:
  explicit ForeignCollectionElement(std::shared_ptr<ForeignCollections> collection);
  static std::shared_ptr<ForeignCollectionElement> elementWithForeignCollection(
      std::shared_ptr<ForeignCollections> collection) {
    return std::make_shared<ForeignCollectionElement>(std::move(collection));
  }

  std::string className() const override { return "ForeignCollectionElement"; }

  // Only a record is accepted: appended as an element and added to the relation.
  void addValue(const platform::Value& value) override;
  void addValue(const platform::Value& value, ExpandedElements* expanded) override;
  // Reloads the relation and rebuilds the members from it.
  void refresh();
  void removeValueAtIndex(std::size_t index) override;
  void removeAllValues() override;
  const std::vector<DataElementPtr>& array() override;

  const std::shared_ptr<ForeignCollections>& collection() const { return collection_; }

 private:
  std::shared_ptr<ForeignCollections> collection_;
};
