/*
 * Builds an object node from a Dictionary and converts it back. Each incoming value is wrapped by
 * datastore::dataElementForValue and stored by name through storeMember. proxyForJson walks the
 * stored member names, reads each one back through valueForProperty and collects the members' own
 * proxies into a fresh Dictionary. deserializeToObjectWithClass builds a DbObject record from that
 * proxy.
 */
#include "Datastore/JsonObjectElement.h"

#include "Datastore/ArrayElement.h"
#include "Datastore/DbObject.h"
#include "Datastore/DbObjectElement.h"

using platform::Dictionary;
using platform::Value;

JsonObjectElement::JsonObjectElement() { members_.emplace(); }

JsonObjectElement::JsonObjectElement(const Dictionary& dictionary) {
  members_.emplace();
  for (const auto& [key, value] : dictionary) setValueForProperty(value, key);
}

void JsonObjectElement::setValueForProperty(const std::optional<Value>& value, const std::string& name) {
  if (!value) return;
  if (auto element = datastore::dataElementForValue(*value, false, nullptr)) storeMember(name, std::move(element));
}

void JsonObjectElement::setMemberObject(DataElementPtr element, const std::string& key) {
  if (element) storeMember(key, std::move(element));
}

void JsonObjectElement::removeValueForProperty(const std::string& name) {
  // A name with no member is left alone, so removing an absent name stores nothing; an existing
  // member is replaced by nullptr.
  if (member(name)) storeMember(name, nullptr);
}

std::shared_ptr<DbObjectElement> JsonObjectElement::deserializeToObjectWithClass(const ModelClass* cls) const {
  if (!cls || !cls->isSubclassOf(DbObject::staticModelClass())) return nullptr;
  auto proxy = proxyForJson();
  // With no proxy the record is built from an empty Dictionary rather than failing; only a null
  // result from initWithDictionary gives nullptr.
  auto record = DbObject::initWithDictionary(proxy ? *proxy : Value(Dictionary{}), *cls);
  if (!record) return nullptr;
  return DbObjectElement::create(record);
}

std::optional<Value> JsonObjectElement::proxyForJson() const {
  Dictionary dictionary;
  // Every member is looked up like any other property, so a name holding "/" is read as a
  // path (and "x[n]" as an index when x is an array).
  auto& self = const_cast<JsonObjectElement&>(*this);
  for (const auto& entry : entries()) {
    const std::string& name = entry.first;
    DataElementPtr member = self.valueForProperty(name);
    if (!member) continue;
    if (auto proxy = member->proxyForJson()) dictionary.set(name, std::move(*proxy));
  }
  return Value(std::move(dictionary));
}
