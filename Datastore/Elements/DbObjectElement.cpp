/*
 * Builds an object node's members lazily from a model record's mapped properties, turning each
 * value into an element by the type code datastore::typeForField gives, and converts the members
 * back into a new record, a policy-filtered JSON element or a plain JSON value. Every public
 * reader calls ensureMembers first, and createMembers fills the table once under membersLock_.
 * Related records pass through caches (ExpandedElements, HandledObjects), so one record met twice
 * reuses one element or one rebuilt record, and plain JSON writes a record seen before only as its
 * key, which ends recursion through cyclic relations.
 */
#include "Datastore/Elements/DbObjectElement.h"

#include "Datastore/Model/Db+JA.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Elements/ForeignCollectionElement.h"
#include "Datastore/Model/ForeignCollections.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Elements/PrimitiveElement.h"

using platform::Dictionary;
using platform::Value;

// --- JsonSerializationPolicy ---

JsonSerializationPolicy::JsonSerializationPolicy(const Value& fields) {
  // A non-dictionary value leaves the policy empty. Each field's nested policy exists only when
  // its value is a dictionary; a nullptr entry still expands that field, one level only.
  const Dictionary* dictionary = fields.asDictionary();
  if (!dictionary) return;
  for (const auto& [name, value] : *dictionary) {
    fieldSerializationPolicies_.emplace_back(
        name, value.isDictionary() ? std::make_shared<JsonSerializationPolicy>(value) : nullptr);
  }
}

bool JsonSerializationPolicy::shouldExpandField(const std::string& name) const {
  for (const auto& entry : fieldSerializationPolicies_)
    if (entry.first == name) return true;
  return false;
}

std::shared_ptr<JsonSerializationPolicy> JsonSerializationPolicy::policyForField(const std::string& name) const {
  for (const auto& entry : fieldSerializationPolicies_)
    if (entry.first == name) return entry.second;
  return nullptr;
}

// --- DbObjectElement ---

namespace {

// The element of a related record, reusing one of the cache with the same class and key.
std::shared_ptr<DbObjectElement> elementForRecord(const std::shared_ptr<DbObject>& record,
                                                  ExpandedElements* cachedObjects) {
  // Reuse needs the same ModelClass pointer and a non-null key equal to the cached element's
  // keyValue, so records without a key always get a fresh element.
  if (cachedObjects) {
    const Value key = record->identityValue();
    for (const auto& cached : *cachedObjects) {
      if (cached && cached->clazz() == &record->modelClass() && !key.isNull() && cached->keyValue() == key)
        return cached;
    }
  }
  return DbObjectElement::create(record);
}

// NaN fails; rounding to 0 places must leave the value unchanged and it must lie within the int64
// range. Example: 12.0 passes, 12.5 fails, 1e19 fails (above INT64_MAX).
bool isWholeInt64(const platform::Decimal& d) {
  if (d.isNaN()) return false;
  static const platform::Decimal kMin = platform::Decimal::fromMantissa(INT64_MIN, 0);
  static const platform::Decimal kMax = platform::Decimal::fromMantissa(INT64_MAX, 0);
  return d.rounded(0) == d && !(d < kMin) && !(kMax < d);
}

// A primitive member's value read as the kind of a property type code; null otherwise.
Value primitiveAs(const DataElementPtr& member, int code) {
  auto primitive = member ? member->asPrimitiveElement() : nullptr;
  if (!primitive) return Value();
  // Codes map to the reader matching how buildMember stored them; a relation code, or a member
  // that is not a primitive, yields null.
  switch (code) {
    case 0:
      if (auto s = primitive->valueAsString()) return Value(*s);
      return Value();
    case 1:
    case 2:
    case 4:
    case 7: return primitive->valueAsNumber().value_or(Value());
    case 3:
      if (auto d = primitive->valueAsDecimalNumber()) return Value(*d);
      return Value();
    case 5:
      if (auto date = primitive->valueAsObject().asDate()) return Value(*date);
      return Value();
    default: return Value();
  }
}

}  // namespace

// A null record leaves identity and class empty: such an element has no members, a null key and
// equals no other element.
DbObjectElement::DbObjectElement(std::shared_ptr<DbObject> object)
    : identity_(object ? object->modelClass().identity() : std::nullopt),
      clazz_(object ? &object->modelClass() : nullptr),
      object_(std::move(object)) {}

// A property whose type is not a string answers nullopt, so setDictionaryValue ignores that name.
std::optional<std::string> DbObjectElement::typeOf(const std::string& name) const {
  if (!clazz_) return std::nullopt;
  const auto properties = clazz_->sharedProperties();
  if (const std::string* text = properties->get(name).asString()) return *text;
  return std::nullopt;
}

// const readers build the table through a const_cast; createMembers checks again under the lock.
void DbObjectElement::ensureMembers() const {
  if (!members_) const_cast<DbObjectElement*>(this)->createMembers();
}

void DbObjectElement::createMembers() {
  std::lock_guard<std::recursive_mutex> lock(membersLock_);
  // The second check makes concurrent first readers build once. The table is created before the
  // record check, so an element without a record has an empty table rather than none.
  if (members_) return;
  members_.emplace();
  if (!object_) return;
  const auto properties = object_->modelClass().sharedProperties();
  for (const auto& [name, type] : *properties) {
    const std::string* text = type.asString();
    if (!text) continue;
    // Each property gets its own cache, so related elements are reused only within one property's
    // value.
    ExpandedElements cache;
    buildMember(name, *text, object_->valueForKey(name), &cache);
  }
}

// Null when there is no identity property or its member is absent or not a primitive.
Value DbObjectElement::keyValue() {
  if (!identity_) return Value();
  ensureMembers();
  DataElementPtr key = member(*identity_);
  auto primitive = key ? key->asPrimitiveElement() : nullptr;
  return primitive ? primitive->valueAsObject() : Value();
}

void DbObjectElement::setDictionaryValue(const std::optional<Value>& value, const std::string& name,
                                         ExpandedElements* cachedObjects) {
  auto type = typeOf(name);
  if (!type) return;
  buildMember(name, *type, value, cachedObjects);
}

// An absent or null value, or one of the wrong kind for the code (a string for code 1), reaches
// storeMember as nullptr; removeValueForProperty relies on this to clear a member.
void DbObjectElement::buildMember(const std::string& name, const std::string& type, const std::optional<Value>& value,
                                  ExpandedElements* cachedObjects) {
  const int code = datastore::typeForField(name, type);
  DataElementPtr element;
  if (value && !value->isNull()) {
    const Value& v = *value;
    switch (code) {
      case 0: element = PrimitiveElement::withString(v); break;
      case 1:
        // Integers keep all 64 bits.
        if (v.isNumber() || v.isDecimal()) element = PrimitiveElement::withInteger(v.longLongValue());
        break;
      case 2:
        // Whole numbers stay 64-bit integers (keys keep their precision); others become doubles.
        if (const platform::Number* n = v.asNumber(); n && !n->isFloatingPoint()) {
          element = PrimitiveElement::withNumber(v);
        } else if (auto d = v.asDecimal(); d && isWholeInt64(*d)) {
          element = PrimitiveElement::withLongLong(d->longLongValue());
        } else if (v.isNumber() || v.isDecimal()) {
          element = PrimitiveElement::withDouble(v.doubleValue());
        }
        break;
      case 3: element = PrimitiveElement::withDecimal(v); break;
      case 4: element = PrimitiveElement::withBool(v.boolValue()); break;
      case 5: element = PrimitiveElement::withDate(v); break;
      case 7:
        if (v.isNumber() || v.isDecimal()) element = PrimitiveElement::withFloat(v.doubleValue());
        break;
      case 6:
        // A record becomes an element, possibly a cached one; raw data is kept as a primitive;
        // anything else leaves no member.
        if (auto record = v.asObject<DbObject>()) element = elementForRecord(record, cachedObjects);
        else if (v.isData()) element = PrimitiveElement::elementWithObject(v);
        break;
      case 8:
        if (auto collection = v.asObject<ForeignCollections>()) {
          auto foreign = ForeignCollectionElement::elementWithForeignCollection(collection);
          // Copying the relation's flag keeps array() from reloading a relation that is already
          // loaded.
          foreign->setIsRefreshed(collection->isRefreshed());
          element = foreign;
        }
        break;
      default: break;
    }
  }
  storeMember(name, std::move(element));
}

DataElementPtr DbObjectElement::valueForProperty(const std::optional<std::string>& path) {
  ensureMembers();
  return ObjectElement::valueForProperty(path);
}

// nullopt removes the member; otherwise it is rebuilt from the value by the property's type.
void DbObjectElement::setValueForProperty(const std::optional<Value>& value, const std::string& name) {
  ensureMembers();
  if (value) {
    ExpandedElements cache;
    setDictionaryValue(value, name, &cache);
  } else {
    removeValueForProperty(name);
  }
}

void DbObjectElement::removeValueForProperty(const std::string& name) {
  ExpandedElements cache;
  setDictionaryValue(std::nullopt, name, &cache);
}

// Walks the class's properties in order, skipping absent members. A related record is written in
// full with the nested policy when expanded, else as its key member, and dropped when it has no
// identity; an array is written only when expanded, and only its record entries; any other object
// kind is dropped; primitives go as they are. The key is the column's serializedName, else the
// property name.
std::shared_ptr<JsonObjectElement> DbObjectElement::serializeToJsonWithPolicy(
    const std::shared_ptr<JsonSerializationPolicy>& policy) {
  ensureMembers();
  auto result = std::make_shared<JsonObjectElement>();
  if (!clazz_) return result;
  const Value metadata = clazz_->metadata();
  const Value& annotations = metadata["databaseColumns"];
  for (const auto& [name, type] : clazz_->properties()) {
    DataElementPtr current = member(name);
    if (!current) continue;
    const bool expand = policy && policy->shouldExpandField(name);
    DataElementPtr written;
    if (current->isObject()) {
      auto record = std::dynamic_pointer_cast<DbObjectElement>(current);
      if (record && expand) {
        written = record->serializeToJsonWithPolicy(policy->policyForField(name));
      } else if (record && record->identity()) {
        written = record->valueForProperty(*record->identity());
      }
    } else if (current->isArray()) {
      if (expand) {
        auto array = std::make_shared<ArrayElement>();
        for (const auto& entry : current->asArrayElement()->values()) {
          auto record = std::dynamic_pointer_cast<DbObjectElement>(entry);
          if (!record) continue;
          if (auto json = record->serializeToJsonWithPolicy(policy->policyForField(name))) array->addElement(json);
        }
        written = array;
      }
    } else {
      written = current;
    }
    if (!written) continue;
    const std::string* serialized = annotations[name]["serializedName"].asString();
    result->setMemberObject(written, serialized ? *serialized : name);
  }
  return result;
}

std::shared_ptr<DbObject> DbObjectElement::proxyForDbObject() {
  HandledObjects cache;
  return proxyForDbObjectWithCachedObjects(&cache);
}

std::shared_ptr<DbObject> DbObjectElement::proxyForDbObjectWithCachedObjects(HandledObjects* cachedObjects) {
  ensureMembers();
  if (!clazz_) return nullptr;
  // The key is set before the cache lookup so findEqual can match an earlier record by key; a key
  // property of a relation code (6 or 8) makes conversion impossible.
  std::shared_ptr<DbObject> record = clazz_->create();
  if (!record) return nullptr;

  if (identity_) {
    if (auto type = typeOf(*identity_)) {
      const int code = datastore::typeForField(*identity_, *type);
      if (code == 6 || code == 8) return nullptr;
      Value key = primitiveAs(member(*identity_), code);
      if (!key.isNull()) record->setValueForKey(*identity_, key);
    }
  }
  if (cachedObjects) {
    // Returning the earlier record ends recursion when relations loop back.
    if (auto cached = cachedObjects->findEqual(*record)) return cached;
    cachedObjects->push_back(record);
  }

  // Read once and given to every to-many collection as its foreign identifier.
  const Value keyValue = this->keyValue();
  for (const auto& [name, typeValue] : clazz_->properties()) {
    if (identity_ && name == *identity_) continue;
    const std::string* type = typeValue.asString();
    if (!type) continue;
    // A property without a member is rebuilt from the source record here, so a member removed
    // earlier reappears in the converted record.
    if (!member(name) && object_) {
      Value current = object_->valueForKey(name);
      if (!current.isNull()) {
        ExpandedElements cache;
        setDictionaryValue(current, name, &cache);
      }
    }
    DataElementPtr current = member(name);
    if (!current) continue;
    const int code = datastore::typeForField(name, *type);
    Value value;
    switch (code) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 7: value = primitiveAs(current, code); break;
      case 6:
        if (auto related = std::dynamic_pointer_cast<DbObjectElement>(current)) {
          if (auto object = related->proxyForDbObjectWithCachedObjects(cachedObjects)) value = Value(object);
        } else if (auto primitive = current->asPrimitiveElement()) {
          value = primitive->valueAsObject();
        }
        break;
      case 8:
        if (auto array = current->asArrayElement()) {
          // The collection comes from the freshly created record; without one the value stays
          // null. Each entry is converted with the same cache.
          auto collection = record->valueForKey(name).asObject<ForeignCollections>();
          if (collection) {
            collection->setForeignIdentifier(keyValue);
            collection->setIsRefreshed(array->isRefreshed());
            std::vector<std::shared_ptr<DbObject>> members;
            for (const auto& entry : array->values()) {
              auto related = std::dynamic_pointer_cast<DbObjectElement>(entry);
              if (!related) continue;
              if (auto object = related->proxyForDbObjectWithCachedObjects(cachedObjects)) members.push_back(object);
            }
            collection->setObjects(members);
            value = Value(collection);
          }
        }
        break;
      default: break;
    }
    // Set even when null, so a member that cannot be converted leaves that property null.
    record->setValueForKey(name, value);
  }
  return record;
}

std::optional<Value> DbObjectElement::proxyForJson() const {
  ExpandedElements written;
  return proxyForJsonWithCachedObjects(&written);
}

std::optional<Value> DbObjectElement::proxyForJsonWithCachedObjects(ExpandedElements* written) const {
  ensureMembers();
  auto self = std::const_pointer_cast<DbObjectElement>(this->self<DbObjectElement>());
  // An element seen before (same pointer, or same class and key) is written as its key's proxy;
  // without a primitive key nothing is written and the parent omits the field.
  if (written) {
    for (const auto& element : *written) {
      if (element && (element == self || element->isEqual(*this))) {
        if (!identity_) return std::nullopt;
        DataElementPtr key = member(*identity_);
        if (key && key->isPrimitive()) return key->proxyForJson();
        return std::nullopt;
      }
    }
    // Recorded before the members are walked, so a cycle back to this record meets the check
    // above.
    written->push_back(self);
  }
  if (!clazz_) return std::nullopt;
  const Value metadata = clazz_->metadata();
  // Only annotated columns are written, in the annotations' order; a column marked hide is
  // skipped.
  const Dictionary* annotations = metadata["databaseColumns"].asDictionary();
  if (!annotations) return std::nullopt;
  Dictionary dictionary;
  for (const auto& [name, annotation] : *annotations) {
    if (annotation["hide"].boolValue()) continue;
    DataElementPtr current = member(name);
    if (!current) continue;
    std::optional<Value> proxy;
    if (auto record = std::dynamic_pointer_cast<DbObjectElement>(current))
      proxy = record->proxyForJsonWithCachedObjects(written);
    else if (auto array = std::dynamic_pointer_cast<ArrayElement>(current))
      proxy = array->proxyForJsonWithCachedObjects(written);
    else proxy = current->proxyForJson();
    if (!proxy) continue;
    const std::string* serialized = annotation["serializedName"].asString();
    dictionary.set(serialized ? *serialized : name, std::move(*proxy));
  }
  // An empty result is nullopt, so a parent omits a record that writes nothing.
  if (dictionary.empty()) return std::nullopt;
  return Value(std::move(dictionary));
}

bool DbObjectElement::isEqual(const platform::Object& other) const {
  auto* element = dynamic_cast<const DbObjectElement*>(&other);
  if (!element) return false;
  if (element == this) return true;
  if (clazz_ != element->clazz_) return false;
  // keyValue may build either element's members, hence the const_cast. A null key on either side
  // means unequal, so two keyless records of one class differ.
  const Value mine = const_cast<DbObjectElement*>(this)->keyValue();
  const Value theirs = const_cast<DbObjectElement*>(element)->keyValue();
  if (mine.isNull() || theirs.isNull()) return false;
  return mine == theirs;
}
