#pragma once

// Every store result, and every element a caller hands a store to write, is a tree of data
// elements: object nodes (named members), array nodes (ordered members) and primitive leaves.
// Readers never throw on a missing or mistyped member: they answer null, 0 or false.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Datastore/JSON/JSONCodec.h"
#include "platform/foundation/Value.h"

class ArrayElement;
class ObjectElement;
class PrimitiveElement;

class DataElement : public platform::Object, public JsonProxying {
 public:
  ~DataElement() override = default;

  std::string className() const override { return "DataElement"; }

  bool isObject() const;
  bool isArray() const;
  bool isPrimitive() const;
  bool isNull() const { return false; }

  // The receiver when it is of that kind, else nullptr.
  std::shared_ptr<ObjectElement> asObjectElement();
  std::shared_ptr<ArrayElement> asArrayElement();
  std::shared_ptr<PrimitiveElement> asPrimitiveElement();

  // nullopt in the base.
  std::optional<platform::Value> proxyForJson() const override { return std::nullopt; }

  template <typename T>
  std::shared_ptr<T> self() {
    return std::dynamic_pointer_cast<T>(shared_from_this());
  }
  template <typename T>
  std::shared_ptr<const T> self() const {
    return std::dynamic_pointer_cast<const T>(shared_from_this());
  }
};

using DataElementPtr = std::shared_ptr<DataElement>;

// The member table of an object node: name -> element, in insertion order, with a hash index
// once it grows.
class ElementMembers {
 public:
  using Entry = std::pair<std::string, DataElementPtr>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  DataElementPtr get(std::string_view name) const;
  void set(const std::string& name, DataElementPtr element);
  void remove(const std::string& name);
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Lookups by a view of the name, without making a string of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  long indexOf(std::string_view name) const;
  static constexpr std::size_t kIndexThreshold = 12;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};
