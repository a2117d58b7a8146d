#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Datastore/Elements/DataElement.h"

// An object node: named members, read by "/" paths whose steps may index an array member
// ("a/b[1]/c").
class ObjectElement : public DataElement {
 public:
  std::string className() const override { return "ObjectElement"; }

  // nullptr when there are no members yet or no path.
  virtual DataElementPtr valueForProperty(const std::optional<std::string>& path);
  DataElementPtr valueForProperties(const std::vector<std::string>& steps);

  // The plain value of the scalar at a path: what asPrimitiveElement() of valueForProperty(path)
  // holds, or nullptr when the path is absent or names no scalar. Nodes that keep their members
  // as plain values answer without wrapping them, with a pointer that stays valid as long as
  // this element; otherwise the value is copied into `scratch`.
  virtual const platform::Value* primitiveValueAt(std::string_view path, platform::Value& scratch);
  // The same value as a copy (null for none).
  platform::Value primitiveValueForProperty(std::string_view path) {
    platform::Value scratch;
    const platform::Value* found = primitiveValueAt(path, scratch);
    return found ? *found : platform::Value();
  }

  // Hooks of the concrete nodes; empty here.
  virtual void createMembers() {}
  virtual void setValueForProperty(const std::optional<platform::Value>& value, const std::string& name);
  virtual void removeValueForProperty(const std::string& name);

  // setValueForProperty under another name.
  void setValueForKey(const std::optional<platform::Value>& value, const std::string& key) {
    setValueForProperty(value, key);
  }
  // A primitive member's plain value, an array member's elements (as an array of element
  // objects), an object member itself; null when absent.
  platform::Value valueForKey(const std::string& key);

  // A copy of the member table, taken under the members lock.
  std::vector<ElementMembers::Entry> entries() const;
  bool hasMembers() const { return members_.has_value(); }

 protected:
  // The member of that name, or nullptr (no lock: reads of one thread).
  virtual DataElementPtr member(std::string_view name) const;
  // Called before the whole member table is read or changed: a node that makes its members on
  // demand makes all of them.
  virtual void completeMembers() const {}
  void storeMember(const std::string& name, DataElementPtr element);  // nullptr removes
  // The path walk behind valueForProperty, without the check for members.
  DataElementPtr valueForPath(std::string_view path);

  std::optional<ElementMembers> members_;
  mutable std::recursive_mutex membersLock_;

 private:
  // One step of a path ("name" or "name[index]"): the element it names when it is the last
  // step, else the object the walk goes on in (nullptr when there is none).
  DataElementPtr lastStep(std::string_view text);
  std::shared_ptr<ObjectElement> innerStep(std::string_view text);
};
