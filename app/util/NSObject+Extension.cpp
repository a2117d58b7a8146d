/*
 * Produces the listings from ObjectClass descriptions. Properties are read through each Property's
 * reader and merged in from the superclass chain; methods come from the class's own list only.
 */
#include "app/util/NSObject+Extension.h"

#include <exception>

ObjectClass::ObjectClass(std::string name, const ObjectClass* superclass, std::vector<Property> properties,
                         std::vector<std::optional<std::string>> methods)
    : name_(std::move(name)),
      superclass_(superclass),
      properties_(std::move(properties)),
      methods_(std::move(methods)) {}

// A single instance: the property walk stops at it by address, so another class merely named
// "NSObject" would still be listed.
const ObjectClass& ObjectClass::rootClass() {
  static const ObjectClass root("NSObject", nullptr, {}, {});
  return root;
}

platform::Dictionary propertiesDictionaryOfObject(const ObjectExtensionBase& object, const ObjectClass& cls) {
  platform::Dictionary out;
  for (const auto& property : cls.properties()) {
    if (!property.read) continue;
    try {
      std::optional<platform::Value> value = property.read(object);
      // A nil reading is stored as the text "nil" rather than left out.
      out.set(property.name, value ? std::move(*value) : platform::Value("nil"));
    } catch (...) {
      // An unreadable property is left out.
    }
  }
  const ObjectClass* super = cls.superclass();
  // The superclass is merged after the class's own entries, so its value wins for a shared name.
  if (super && super != &ObjectClass::rootClass()) {
    for (auto& [key, value] : propertiesDictionaryOfObject(object, *super)) out.set(key, value);
  }
  return out;
}

platform::Dictionary propertiesDictionary(const ObjectExtensionBase& object) {
  return propertiesDictionaryOfObject(object, object.objectClass());
}

std::vector<std::string> methodsArrayOfObject(const ObjectExtensionBase&, const ObjectClass& cls) {
  std::vector<std::string> out;
  out.reserve(cls.methods().size());
  for (const auto& name : cls.methods()) {
    // nullopt names are skipped; the object argument is not consulted.
    if (name) out.push_back(*name);
  }
  return out;
}

std::vector<std::string> methodsArray(const ObjectExtensionBase& object) {
  return methodsArrayOfObject(object, object.objectClass());
}
