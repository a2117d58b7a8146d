#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Datastore/ObjectElement.h"

class ModelClass;
class DbObjectElement;

// An object node over a JSON dictionary.
class JsonObjectElement : public ObjectElement {
 public:
  JsonObjectElement();  // no members
  explicit JsonObjectElement(const platform::Dictionary& dictionary);

  static std::shared_ptr<JsonObjectElement> elementWithDictionary(const platform::Dictionary& dictionary) {
    return std::make_shared<JsonObjectElement>(dictionary);
  }

  std::string className() const override { return "JsonObjectElement"; }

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
};
