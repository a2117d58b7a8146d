/*
 * Copies dictionary-shaped data into managed objects: CD_importFromObject finds an existing object
 * by its primary attribute or creates one, then CD_importValuesForKeysWithObject fills each
 * attribute from the data and resolves relationships, recursing into nested dictionaries. Data
 * keys, value classes, date formats and the identifying attribute can be overridden in each
 * description's userInfo. Per-class hooks, kept in a shared table behind a mutex, can veto an
 * import, run before and after it, or take over single keys. CD_importFromArray imports a batch in
 * a separate saving context and then fetches the results into the caller's context by object ID.
 */
#include "coredata/NSManagedObject+CDRecord_DataImport.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "coredata/CDRecord.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/TimeZone.h"

using namespace platform;

namespace {

std::mutex& hooksLock() {
  static std::mutex m;
  return m;
}
// Allocated once and never destroyed; the process-reset callback clears its entries under
// hooksLock instead.
std::map<std::string, CDImportHooks>& hooksTable() {
  static auto* table = [] {
    auto* t = new std::map<std::string, CDImportHooks>();
    registerProcessReset([t] {
      std::lock_guard lock(hooksLock());
      t->clear();
    });
    return t;
  }();
  return *table;
}

// Returns a copy, so the hooks run without holding the lock; a class with no entry gets empty
// hooks, which the import treats as absent.
CDImportHooks hooksFor(const ObjectPtr& object) {
  std::lock_guard lock(hooksLock());
  auto it = hooksTable().find(object->className());
  return it == hooksTable().end() ? CDImportHooks{} : it->second;
}

// The value at a key path: nullopt when a step is missing, a null Value when the data holds null.
std::optional<Value> lookup(const Value& data, const std::string& keyPath) {
  const Value* current = &data;
  std::size_t start = 0;
  while (true) {
    // Walks one dot-separated segment at a time: for "user.name" it finds user in the top
    // dictionary, then name inside it; a non-dictionary at any step gives nullopt.
    std::size_t dot = keyPath.find('.', start);
    std::string key = keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    const Dictionary* d = current->asDictionary();
    if (!d) return std::nullopt;
    current = d->find(key);
    if (!current) return std::nullopt;
    if (dot == std::string::npos) return *current;
    start = dot + 1;
  }
}

std::string lowerFirst(const std::string& s) {
  if (s.empty()) return s;
  std::string out = s;
  out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

// A non-empty string under kCDRecordImportRelatedByAttribute wins; otherwise the name is derived,
// e.g. entity Person gives personID.
std::string primaryNameFor(const Dictionary& userInfo, const std::string& entityName) {
  const Value& named = userInfo.get(kCDRecordImportRelatedByAttribute);
  if (named.isString() && !named.asString()->empty()) return *named.asString();
  return lowerFirst(entityName) + "ID";
}

// Values for these types are turned into a double when they arrive as another kind.
bool isNumericType(AttributeType t) {
  return t == AttributeType::Integer16 || t == AttributeType::Integer32 || t == AttributeType::Integer64 ||
         t == AttributeType::Decimal || t == AttributeType::Double || t == AttributeType::Float;
}

}  // namespace

// Replaces any hooks already registered for the class name, which is matched against the object's
// className at import time.
void CD_registerImportHooks(const std::string& className, CDImportHooks hooks) {
  std::lock_guard lock(hooksLock());
  hooksTable()[className] = std::move(hooks);
}

// ---- descriptions ----

const NSAttributeDescription* CD_primaryAttributeToRelateBy(const NSEntityDescription& entity) {
  // An entity without attributes has no identifying attribute; otherwise the configured or derived
  // name must be one of its attributes, or null is returned.
  if (entity.attributes().empty()) return nullptr;
  return entity.attributeNamed(primaryNameFor(entity.userInfo(), entity.name()));
}

// Names the destination entity's identifying attribute, read from the relationship's own userInfo.
std::string CD_primaryKey(const NSRelationshipDescription& relationship) {
  return primaryNameFor(relationship.userInfo(), relationship.destinationEntityName());
}

ObjectPtr CD_createInstanceInContext(const NSEntityDescription& entity, const ContextPtr& context) {
  return CD_createInContext(entity.name(), context);
}

// Uppercases the whole first UTF-8 character, its lead byte plus any following 10xxxxxx
// continuation bytes: for "éclair" the first two bytes go to uppercase together.
std::string CD_capitalizedFirstCharacterString(const std::string& text) {
  if (text.empty()) return text;
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return uppercase(text.substr(0, n)) + text.substr(n);
}

std::string CDColor::description() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "CDColor(%g, %g, %g, %g)", red_, green_, blue_, alpha_);
  return buf;
}

// Equal only to another CDColor whose four components are exactly equal as doubles.
bool CDColor::isEqual(const Object& other) const {
  auto* c = dynamic_cast<const CDColor*>(&other);
  return c && c->red_ == red_ && c->green_ == green_ && c->blue_ == blue_ && c->alpha_ == alpha_;
}

// Parses text such as "rgba(255, 128, 0, 1)": the first three components are divided by 255 and
// the fourth is kept as is, giving (1.0, about 0.502, 0, 1). Text that does not start with rgba or
// has no parenthesis gives a color with all components 0.
Value CD_colorFromString(const std::string& text) {
  std::size_t paren = text.find('(');
  std::string prefix = text.substr(0, paren);
  if (prefix.rfind("rgba", 0) != 0 || paren == std::string::npos) return Value(std::make_shared<CDColor>(0, 0, 0, 0));
  double components[4] = {0, 0, 0, 0};
  int count = 0;
  std::size_t pos = paren;
  // Reads up to four tokens; parsing stops at the first one that is not an optionally signed
  // integer under ten characters, and the components not yet read stay 0.
  while (count < 4 && pos < text.size()) {
    while (pos < text.size() && (text[pos] == '(' || text[pos] == ',' || text[pos] == ')')) ++pos;
    std::size_t end = text.find_first_of("(,)", pos);
    std::string token = trimWhitespace(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    bool integer = !token.empty() && token.size() < 10 &&
                   std::all_of(token.begin() + (token[0] == '-' || token[0] == '+'), token.end(),
                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
                   token.size() > static_cast<std::size_t>(token[0] == '-' || token[0] == '+');
    if (!integer) break;
    components[count++] = std::stod(token);
    if (end == std::string::npos) break;
    pos = end;
  }
  return Value(
      std::make_shared<CDColor>(components[0] / 255.0, components[1] / 255.0, components[2] / 255.0, components[3]));
}

// Reads the raw value at keyPath, null when absent, then converts it by the attribute's declared
// value class or type.
Value CD_valueForKeyPath(const NSAttributeDescription& attribute, const std::string& keyPath, const Value& data) {
  Value value = lookup(data, keyPath).value_or(Value());
  const Value& className = attribute.userInfo().get(kCDRecordImportAttributeValueClassName);
  std::string valueClass = className.isString() ? *className.asString() : attribute.attributeValueClassName();
  // With a value class set, only a string for a class name ending in Color is parsed; any other
  // value, null included, passes through unchanged.
  if (!valueClass.empty()) {
    if (hasSuffix(valueClass, "Color") && value.isString()) return CD_colorFromString(*value.asString());
    return value;
  }
  if (value.isNull()) return Value();
  // A string such as "42" for a numeric attribute becomes the double 42, by reparsing the value's
  // string form.
  if (isNumericType(attribute.attributeType()) && !value.isNumber() && !value.isDecimal())
    return Value(Value(value.stringValue()).doubleValue());
  // Other values are parsed as dates with the userInfo format, or the default format, in the
  // current locale and default time zone; an unparsable string gives null.
  if (attribute.attributeType() == AttributeType::Date && !value.isDate()) {
    const Value& format = attribute.userInfo().get(kCDRecordImportDateFormat);
    DateFormatter formatter(format.isString() ? *format.asString() : kCDRecordImportDefaultDateFormat,
                            Locale::currentLocale(), TimeZone::defaultTimeZone());
    auto date = formatter.dateFromString(value.stringValue());
    return date ? Value(*date) : Value();
  }
  return value;
}

// ---- reading the data ----

std::optional<std::string> CD_lookupKeyForAttribute(const Value& data, const NSAttributeDescription& attribute) {
  if (!data.isDictionary()) return std::nullopt;  // a bare identifier has no attributes
  const Value& mapped = attribute.userInfo().get(kCDRecordImportMappedKeyName);
  std::string key = mapped.isString() ? *mapped.asString() : attribute.name();
  if (lookup(data, key)) return key;
  // Alternatives come from the mapped key name suffixed .1 to .9; the search stops at the first
  // number with no entry, so a gap hides later ones.
  for (unsigned long i = 1; i <= 9; ++i) {
    const Value& alternative =
        attribute.userInfo().get(std::string(kCDRecordImportMappedKeyName) + "." + std::to_string(i));
    if (!alternative.isString()) return std::nullopt;
    if (lookup(data, *alternative.asString())) return *alternative.asString();
  }
  return std::nullopt;
}

// Gives the data key that holds a related item's identifier: the destination's identifying
// attribute's mapped key or its name, or the primary key name when the destination has no such
// attribute.
std::string CD_lookupKeyForRelationship(const NSRelationshipDescription& relationship) {
  const NSEntityDescription* destination = relationship.destinationEntity();
  const NSAttributeDescription* primary =
      destination ? destination->attributeNamed(CD_primaryKey(relationship)) : nullptr;
  if (!primary) return CD_primaryKey(relationship);
  const Value& mapped = primary->userInfo().get(kCDRecordImportMappedKeyName);
  return mapped.isString() ? *mapped.asString() : primary->name();
}

Value CD_relatedValueForRelationship(const Value& item, const NSRelationshipDescription& relationship) {
  // A string or number is the identifier itself; otherwise the identifier is read from the item at
  // the relationship's lookup key, null if missing.
  if (item.isString() || item.isNumber() || item.isDecimal()) return item;
  return lookup(item, CD_lookupKeyForRelationship(relationship)).value_or(Value());
}

// ---- importing ----

ObjectPtr CD_findObjectForRelationship(const ObjectPtr& object, const NSRelationshipDescription& relationship,
                                       const Value& item) {
  // Searched in the object's own context, so the related object can be linked to it.
  Value related = CD_relatedValueForRelationship(item, relationship);
  if (related.isNull()) return nullptr;
  return CD_findFirstByAttribute(relationship.destinationEntityName(), CD_primaryKey(relationship), related,
                                 object->managedObjectContext());
}

// A to-many relationship gains the related object and a to-one relationship is set to it; a null
// related object is ignored.
void CD_addObject(const ObjectPtr& object, const ObjectPtr& related, const NSRelationshipDescription& relationship) {
  if (!related) return;
  if (relationship.isToMany()) object->addObjectForKey(related, relationship.name());
  else object->setObjectForKey(related, relationship.name());
}

// Steps run in order: shouldImport may veto, willImport runs, attributes and then relationships
// are imported, and didImport runs last. Returns false only for a null object or a veto.
bool CD_performDataImportFromObject(const ObjectPtr& object, const Value& data,
                                    const CDRelationshipBlock& relationshipBlock) {
  if (!object) return false;
  CDImportHooks hooks = hooksFor(object);
  if (hooks.shouldImport && !hooks.shouldImport(object, data)) return false;
  if (hooks.willImport) hooks.willImport(object, data);
  const NSEntityDescription& entity = *object->entity();
  for (const auto& attribute : entity.attributes()) {
    auto key = CD_lookupKeyForAttribute(data, *attribute);
    Value value;
    // Attributes absent from the data are left as they are unless their userInfo asks for the
    // default value.
    if (!key) {
      if (!attribute->userInfo().get(kCDRecordImportUseDefaultValueWhenNotPresent).boolValue()) continue;
      value = attribute->defaultValue();
    } else {
      value = CD_valueForKeyPath(*attribute, *key, data);
    }
    // An attribute hook receives the converted value and runs instead of setValueForKey.
    auto hook = hooks.importKey.find(attribute->name());
    if (hook != hooks.importKey.end()) hook->second(object, value);
    else object->setValueForKey(value, attribute->name());
  }
  for (const auto& relationship : entity.relationships()) {
    auto hook = hooks.importKey.find(relationship->name());
    // A relationship hook receives the whole data, not the related value, and replaces all default
    // handling for that relationship.
    if (hook != hooks.importKey.end()) {
      hook->second(object, data);
      continue;
    }
    const Value& mapped = relationship->userInfo().get(kCDRecordImportMappedKeyName);
    auto value = lookup(data, mapped.isString() ? *mapped.asString() : relationship->name());
    if (!value || value->isNull()) continue;
    auto should = hooks.shouldImportKey.find(relationship->name());
    if (should != hooks.shouldImportKey.end() && !should->second(object, *value)) continue;
    // A to-many relationship given an array calls the block once per element; any other value, a
    // single dictionary included, is passed as one item.
    if (relationship->isToMany() && value->isArray()) {
      for (const auto& item : *value->asArray()) relationshipBlock(*relationship, item);
    } else {
      relationshipBlock(*relationship, *value);
    }
  }
  if (hooks.didImport) hooks.didImport(object, data);
  return true;
}

bool CD_importValuesForKeysWithObject(const ObjectPtr& object, const Value& data) {
  if (!object) return false;
  return CD_performDataImportFromObject(
      object, data, [object](const NSRelationshipDescription& relationship, const Value& item) {
        // Reuses a related object matched by identifier, else creates one in the same context; a
        // dictionary item is then imported into it recursively before it is linked.
        auto related = CD_findObjectForRelationship(object, relationship, item);
        if (!related) {
          related = CD_createInstanceInContext(*relationship.destinationEntity(), object->managedObjectContext());
          if (!related) return;
          // A bare identifier names the new object too, so that it is found by it next time.
          if (!item.isDictionary())
            if (auto primary = related->entity()->attributeNamed(CD_primaryKey(relationship)))
              related->setValueForKey(CD_valueForKeyPath(*primary, "id", Dictionary{{"id", item}}), primary->name());
        }
        if (item.isDictionary()) CD_importValuesForKeysWithObject(related, item);
        CD_addObject(object, related, relationship);
      });
}

// Returns null when the entity is unknown in the context or the object cannot be created.
ObjectPtr CD_importFromObject(const std::string& entity, const Value& data, const ContextPtr& context) {
  auto description = CD_entityDescriptionInContext(entity, context);
  if (!description) return nullptr;
  ObjectPtr object;
  if (const NSAttributeDescription* primary = CD_primaryAttributeToRelateBy(*description)) {
    auto key = CD_lookupKeyForAttribute(data, *primary);
    Value value = key ? CD_valueForKeyPath(*primary, *key, data) : Value();
    // Data without an identifier is a new object, never some object that also lacks one.
    if (!value.isNull()) object = CD_findFirstByAttribute(entity, primary->name(), value, context);
  }
  if (!object) object = CD_createInContext(entity, context);
  if (!object) return nullptr;
  // An existing object is updated in place by the same import as a new one.
  CD_importValuesForKeysWithObject(object, data);
  return object;
}

ObjectPtr CD_importFromObject(const std::string& entity, const Value& data) {
  return CD_importFromObject(entity, data, CD_defaultContext());
}

std::optional<Objects> CD_importFromArray(const std::string& entity, const Array& list, const ContextPtr& context) {
  Array ids;
  // ids is filled inside the block, so it is read only after saveWithBlockAndWait returns.
  CDRecord::saveWithBlockAndWait([&](const ContextPtr& local) {
    for (const auto& data : list) {
      auto object = CD_importFromObject(entity, data, local);
      if (!object) continue;
      Error error;
      // Permanent IDs are obtained before collecting, so each ID still names its object when
      // fetched from the caller's context.
      if (!local->obtainPermanentIDsForObjects({object}, &error)) CDRecord::handleErrors(error);
      ids.push_back(Value(std::static_pointer_cast<Object>(object->objectID())));
    }
  });
  // Fetches the imported objects in the caller's context by ID; the order is the fetch's, not
  // necessarily the input order, and input records that resolve to one object yield it once.
  return CD_findAllWithPredicate(entity, NSPredicate::predicateWithFormat("self IN %@", {Value(std::move(ids))}),
                                 context);
}

std::optional<Objects> CD_importFromArray(const std::string& entity, const Array& list) {
  return CD_importFromArray(entity, list, CD_defaultContext());
}
