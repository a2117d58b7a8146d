#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Datastore/Elements/DataElement.h"

class DbObjectElement;
using ExpandedElements = std::vector<std::shared_ptr<DbObjectElement>>;

// An array node: ordered members.
class ArrayElement : public DataElement {
 public:
  static constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();

  ArrayElement() = default;
  // Each entry wrapped in turn (see addValue); null entries leave no member.
  explicit ArrayElement(const platform::Array& values);
  ArrayElement(const platform::Array& values, ExpandedElements* expanded);

  static std::shared_ptr<ArrayElement> create() { return std::make_shared<ArrayElement>(); }
  static std::shared_ptr<ArrayElement> elementWithArray(const platform::Array& values) {
    return std::make_shared<ArrayElement>(values);
  }
  // A new array element sharing the other element's members.
  static std::shared_ptr<ArrayElement> arrayElementWithArrayElement(const ArrayElement& other);

  std::string className() const override { return "ArrayElement"; }

  // Wraps a plain value (array -> ArrayElement, dictionary -> JsonObjectElement, element as
  // it is, primitive -> PrimitiveElement, record -> DbObjectElement (reusing an equal one of
  // `expanded`), an object with a JSON proxy -> JsonObjectElement) and appends it; anything
  // else is dropped.
  virtual void addValue(const platform::Value& value);
  virtual void addValue(const platform::Value& value, ExpandedElements* expanded);
  void addElement(DataElementPtr element);
  // Appends them all in one step (null entries are dropped).
  void addElements(std::vector<DataElementPtr> elements);
  void addValuesFromArrayElement(const DataElementPtr& other);
  void removeValue(const DataElementPtr& element);  // every member equal to it
  virtual void removeValueAtIndex(std::size_t index);
  virtual void removeAllValues();

  std::size_t count() const { return values_.size(); }
  void reserve(std::size_t capacity) { values_.reserve(capacity); }
  // The members (a foreign collection loads itself first).
  virtual const std::vector<DataElementPtr>& array();
  // The members as they are, without loading.
  const std::vector<DataElementPtr>& values() const { return values_; }
  DataElementPtr lastValue() const;
  DataElementPtr valueAtIndex(std::int64_t index) const;             // nullptr when out of range
  std::int64_t indexOfElement(const DataElementPtr& element) const;  // kNotFound when absent
  // nullptr when the range does not fit.
  std::shared_ptr<ArrayElement> subArrayElementWithRange(std::size_t location, std::size_t length) const;
  std::shared_ptr<ArrayElement> filteredDataElementUsingPredicate(
      const std::function<bool(const DataElementPtr&)>& predicate) const;

  // The members' proxies in order; nullopt when none.
  std::optional<platform::Value> proxyForJson() const override;
  std::optional<platform::Value> proxyForJsonWithCachedObjects(ExpandedElements* written) const;

  bool isRefreshed() const { return isRefreshed_; }
  void setIsRefreshed(bool refreshed) { isRefreshed_ = refreshed; }

 protected:
  void addObjectToValues(DataElementPtr element);

  std::vector<DataElementPtr> values_;
  bool isRefreshed_ = false;
  mutable std::recursive_mutex valuesLock_;
};

namespace datastore {

// The wrapping rule for a plain value that becomes a member. `inArray` allows records.
DataElementPtr dataElementForValue(const platform::Value& value, bool inArray, ExpandedElements* expanded);

}  // namespace datastore
