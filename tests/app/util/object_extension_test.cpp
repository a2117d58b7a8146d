/*
 * Tests how the object extension lists property readings and method names from a chain of
 * ObjectClass descriptions. Person and Employee each return a function-local static ObjectClass
 * that names its superclass, a list of property readers and a list of method names, and
 * objectClass() gives that description to the free functions. propertiesDictionary merges readings
 * from the object's own class up through its superclasses. methodsArray reports only the one class
 * asked for. A reader that yields nullopt shows up as the string "nil", and a reader that throws
 * is left out of the result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/util/NSObject+Extension.h"

namespace {

using platform::Value;

class Person : public ObjectExtensionBase {
 public:
  const ObjectClass& objectClass() const override { return staticObjectClass(); }
  static const ObjectClass& staticObjectClass() {
    // The static is built on the first call, so all Person objects share one description, and the
    // superclass pointer that Employee keeps to it stays valid.
    static const ObjectClass cls(
        "Person", &ObjectClass::rootClass(),
        {
            ObjectClass::property<Person>("name", [](const Person& p) { return Value(p.name); }),
            ObjectClass::property<Person>("nickname",
                                          [](const Person& p) -> std::optional<Value> {
                                            // An empty nickname reads as nullopt, which the merged
                                            // dictionary shows as Value("nil").
                                            if (p.nickname.empty()) return std::nullopt;
                                            return Value(p.nickname);
                                          }),
            ObjectClass::property<Person>("age", [](const Person& p) { return Value(p.age); }),
        },
        {"name", "setName:", "age"});
    return cls;
  }
  std::string name = "Wang Fang";
  std::string nickname;
  int age = 41;
};

class Employee : public Person {
 public:
  const ObjectClass& objectClass() const override { return staticObjectClass(); }
  static const ObjectClass& staticObjectClass() {
    // Its superclass is Person's static description, so a walk from here reaches Person and then
    // the root.
    static const ObjectClass cls(
        "Employee", &Person::staticObjectClass(),
        {
            ObjectClass::property<Employee>("staffId", [](const Employee& e) { return Value(e.staffId); }),
            ObjectClass::property<Employee>(
                "payroll", [](const Employee&) -> std::optional<Value> { throw std::runtime_error("not readable"); }),
            // Shadows the superclass's "name": the superclass's reading wins in the merge.
            ObjectClass::property<Employee>("name", [](const Employee&) { return Value("E. Wang"); }),
        },
        {"staffId", std::nullopt, "promote:to:", "setStaffId:"});
    return cls;
  }
  std::string staffId = "u1";
};

// Own keys come first (staffId, with payroll dropped because its reader throws), then the
// superclass's name, nickname and age, where name keeps the superclass reading.
TEST(ObjectExtension, PropertiesOfTheClassAndItsSuperclassesInOrder) {
  Employee employee;
  const platform::Dictionary expected = {
      {"staffId", Value("u1")}, {"name", Value("Wang Fang")}, {"nickname", Value("nil")}, {"age", Value(41)}};
  EXPECT_EQ(propertiesDictionary(employee), expected) << Value(propertiesDictionary(employee)).description();
  // Equality alone does not show order, so the key order is checked separately.
  EXPECT_EQ(propertiesDictionary(employee).keys(), (std::vector<std::string>{"staffId", "name", "nickname", "age"}));

  // Asked for the superclass only: its own properties, none of the subclass's.
  const platform::Dictionary asPerson = propertiesDictionaryOfObject(employee, Person::staticObjectClass());
  EXPECT_EQ(asPerson.keys(), (std::vector<std::string>{"name", "nickname", "age"}));
  // The nickname is set after construction and the new value shows up, so readings are taken at
  // each call.
  employee.nickname = "Fang";
  EXPECT_EQ(propertiesDictionary(employee)["nickname"], Value("Fang"));

  // The root class lists nothing.
  EXPECT_TRUE(propertiesDictionaryOfObject(employee, ObjectClass::rootClass()).empty());
  // A bare base object lists nothing either.
  EXPECT_TRUE(propertiesDictionary(ObjectExtensionBase{}).empty());
}

TEST(ObjectExtension, MethodsOfThatClassOnlyWithoutUnreadableNames) {
  Employee employee;
  // Only Employee's own list, in order, with the nullopt entry dropped and none of Person's names.
  EXPECT_EQ(methodsArray(employee), (std::vector<std::string>{"staffId", "promote:to:", "setStaffId:"}));
  // Asked as Person, the same object reports Person's list, including a setter that has no
  // property reader.
  EXPECT_EQ(methodsArrayOfObject(employee, Person::staticObjectClass()),
            (std::vector<std::string>{"name", "setName:", "age"}));
  EXPECT_TRUE(methodsArray(ObjectExtensionBase{}).empty());
}

}  // namespace
