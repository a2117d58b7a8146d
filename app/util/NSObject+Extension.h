#pragma once

// Run-time listings of an object's declared properties and instance methods. C++ has no class
// introspection, so a class that wants to be listed describes itself once with an ObjectClass:
// its name, its superclass, its properties in declaration order (each with a reader) and the
// names of its instance methods in the order of its method list.
//
//   class Account : public ObjectExtensionBase {
//    public:
//     const ObjectClass& objectClass() const override { return staticObjectClass(); }
//     static const ObjectClass& staticObjectClass() {
//       static const ObjectClass cls("Account", &ObjectClass::rootClass(), {
//           ObjectClass::property<Account>("name", [](const Account& a) { return platform::Value(a.name); }),
//       }, {"name", "setName:"});
//       return cls;
//     }
//     std::string name;
//   };

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

class ObjectExtensionBase;

class ObjectClass {
 public:
  // Reads the property of an object: the value, nullopt for nil; may throw.
  using Reader = std::function<std::optional<platform::Value>(const ObjectExtensionBase& object)>;
  struct Property {
    std::string name;
    Reader read;
  };

  // methods: the instance method names; nullopt for a method whose name cannot be read.
  ObjectClass(std::string name, const ObjectClass* superclass, std::vector<Property> properties,
              std::vector<std::optional<std::string>> methods = {});

  // The root class, "NSObject": the listings stop below it.
  static const ObjectClass& rootClass();

  // A property read through a typed getter of class T.
  template <typename T>
  static Property property(std::string name, std::function<std::optional<platform::Value>(const T&)> getter) {
    return Property{std::move(name), [getter = std::move(getter)](const ObjectExtensionBase& object) {
                      return getter(dynamic_cast<const T&>(object));
                    }};
  }

  const std::string& name() const { return name_; }
  const ObjectClass* superclass() const { return superclass_; }
  const std::vector<Property>& properties() const { return properties_; }
  const std::vector<std::optional<std::string>>& methods() const { return methods_; }

 private:
  std::string name_;
  const ObjectClass* superclass_;
  std::vector<Property> properties_;
  std::vector<std::optional<std::string>> methods_;
};

// The base of listable objects.
class ObjectExtensionBase {
 public:
  virtual ~ObjectExtensionBase() = default;
  virtual const ObjectClass& objectClass() const { return ObjectClass::rootClass(); }
};

// Property name -> value ("nil" for a nil value; a property whose reading throws is left out), in
// the order of the class's properties; then the same dictionary of each superclass below the
// root is merged in, a superclass's entry replacing one of the same name.
platform::Dictionary propertiesDictionaryOfObject(const ObjectExtensionBase& object, const ObjectClass& cls);
// The same for the object's own class.
platform::Dictionary propertiesDictionary(const ObjectExtensionBase& object);

// The instance method names of that class only (not its superclasses), in order; names that cannot
// be read are left out.
std::vector<std::string> methodsArrayOfObject(const ObjectExtensionBase& object, const ObjectClass& cls);
std::vector<std::string> methodsArray(const ObjectExtensionBase& object);
