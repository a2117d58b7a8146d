#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Datastore/Elements/ObjectElement.h"

class ModelClass;
class DbObjectElement;

// An object node over a JSON dictionary. The dictionary is kept as it is (shared with the
// nested objects made from it) and a member is wrapped into an element only when first read;
// the first write, or a read of the whole member table, wraps them all.
class JsonObjectElement : public ObjectElement {
 public:
  JsonObjectElement();  // no members
  explicit JsonObjectElement(const platform::Dictionary& dictionary);
  explicit JsonObjectElement(platform::Dictionary&& dictionary);
  // Over a dictionary held by `owner` (which keeps it alive and unchanged).
  JsonObjectElement(std::shared_ptr<const void> owner, const platform::Dictionary* source);

  static std::shared_ptr<JsonObjectElement> elementWithDictionary(const platform::Dictionary& dictionary) {
    return std::make_shared<JsonObjectElement>(dictionary);
  }

  std::string className() const override { return "JsonObjectElement"; }

  const platform::Value* primitiveValueAt(std::string_view path, platform::Value& scratch) override;

  // Wraps the value (array, dictionary, element, primitive, or an object's JSON proxy) and
  // stores it under exactly that name; other values (null included) set nothing.
  void setValueForProperty(const std::optional<platform::Value>& value, const std::string& name) override;
  void setMemberObject(DataElementPtr element, const std::string& key);
  void removeValueForProperty(const std::string& name) override;

  // A new record of `cls` read from this element's JSON proxy, wrapped; nullptr when `cls` is
  // no model class.
  std::shared_ptr<DbObjectElement> deserializeToObjectWithClass(const ModelClass* cls) const;

  // Every member's proxy under its name (members without one are left out).
  std::optional<platform::Value> proxyForJson() const override;

 protected:
  DataElementPtr member(std::string_view name) const override;
  void completeMembers() const override;

 private:
  void adoptSource(std::shared_ptr<const void> owner, const platform::Dictionary* source);
  // The source entry of that name, or -1 (while there is a source; needs no lock).
  long sourceIndex(const platform::Dictionary& source, std::string_view name) const;
  // The element of source entry i, made on first use (under the members lock).
  DataElementPtr sourceMember(std::size_t i) const;
  // The plain value at a path of plain steps, read from the sources; false when a step leaves
  // them (an index, a member already replaced by an element of another kind) and the generic
  // walk must answer.
  bool sourceScalar(std::string_view path, const platform::Value*& found, platform::Value& scratch) const;

  std::shared_ptr<const void> owner_;
  // While set, members are read from here; made ones wait in made_ (one slot per entry). Once
  // every member is made it is cleared, but the storage is kept until the element goes.
  mutable std::atomic<const platform::Dictionary*> source_{nullptr};
  mutable std::vector<DataElementPtr> made_;
  std::unordered_map<std::string_view, std::size_t> sourceIndex_;  // for large dictionaries
};
