/*
 * Builds entity models from JSON descriptions. modelWithJSON checks every entity, attribute and
 * relationship in one pass, then a second pass resolves each relationship's destination and
 * inverse by name. Loading a file only reads and parses the JSON before handing it to
 * modelWithJSON. Merging concatenates the entity arrays kept in each model's description and
 * rebuilds through modelWithJSON, so cross-model duplicates fail the same checks as in-file ones.
 * Entities and properties keep raw back-pointers to their model and entity, valid only while the
 * shared model object lives.
 */
#include "platform/coredata/NSManagedObjectModel.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/NumberParsing.h"
#include "platform/foundation/Strings.h"

namespace platform {

namespace {

// Every failure in this file is reported with this one code in the Cocoa domain; only the reason
// text differs.
constexpr long long kModelError = 134060;

Error modelError(const std::string& reason) {
  return Error::withDescription(kCocoaErrorDomain, kModelError, "The model is not usable: " + reason);
}

// Names end up as SQL identifiers, so only plain identifiers are accepted.
bool isPlainIdentifier(const std::string& s) {
  // Length is capped at 120, and the first character must be a letter or underscore: "_id2"
  // passes, "2id" and "first-name" fail.
  if (s.empty() || s.size() > 120) return false;
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Used for every duplicate-name check and for type-name lookup, which makes them case-insensitive:
// "Person" and "person" collide.
std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Standard 64-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the FNV prime,
// starting from the offset basis.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// These strings are what attributeTypeFromName matches and what versionHash embeds, so renaming
// one changes the hash of every entity using that type.
std::string attributeTypeName(AttributeType type) {
  switch (type) {
    case AttributeType::Integer16: return "integer16";
    case AttributeType::Integer32: return "integer32";
    case AttributeType::Integer64: return "integer64";
    case AttributeType::Decimal: return "decimal";
    case AttributeType::Double: return "double";
    case AttributeType::Float: return "float";
    case AttributeType::String: return "string";
    case AttributeType::Boolean: return "boolean";
    case AttributeType::Date: return "date";
    case AttributeType::Binary: return "binary";
    case AttributeType::Undefined: break;
  }
  return "undefined";
}

// Scans the ten concrete types against the lowercased name, so "Integer32" gives Integer32.
// "undefined" is not in the list and yields nullopt, so a parsed model never holds Undefined.
std::optional<AttributeType> attributeTypeFromName(const std::string& name) {
  for (auto t : {AttributeType::Integer16, AttributeType::Integer32, AttributeType::Integer64, AttributeType::Decimal,
                 AttributeType::Double, AttributeType::Float, AttributeType::String, AttributeType::Boolean,
                 AttributeType::Date, AttributeType::Binary}) {
    if (attributeTypeName(t) == lowerAscii(name)) return t;
  }
  return std::nullopt;
}

// Null passes for any type. Integer16 shares the Integer32 path, so both store an int32 made by a
// plain cast of longLongValue.
std::optional<Value> NSAttributeDescription::coerce(const Value& v) const {
  if (v.isNull()) return Value();
  switch (type_) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
      if (v.isNumber() || v.isDecimal()) return Value::int32(static_cast<std::int32_t>(v.longLongValue()));
      return std::nullopt;
    case AttributeType::Integer64:
      if (v.isNumber() || v.isDecimal()) return Value::int64(v.longLongValue());
      return std::nullopt;
    case AttributeType::Double:
      if (v.isNumber() || v.isDecimal()) return Value(v.doubleValue());
      return std::nullopt;
    case AttributeType::Float:
      if (v.isNumber() || v.isDecimal()) return Value(v.floatValue());
      return std::nullopt;
    // Only numbers and decimals convert; a string such as "true" is rejected.
    case AttributeType::Boolean:
      if (v.isNumber() || v.isDecimal()) return Value(v.boolValue());
      return std::nullopt;
    case AttributeType::Decimal:
      if (v.isDecimal()) return v;
      // A plain number is rendered through its description and parsed back, so the decimal carries
      // whatever digits that text shows; unparseable text yields nullopt.
      if (v.isNumber()) {
        if (auto d = Decimal::parse(v.description())) return Value(*d);
      }
      return std::nullopt;
    case AttributeType::String:
      if (v.isString()) return v;
      return std::nullopt;
    case AttributeType::Date:
      if (v.isDate()) return v;
      return std::nullopt;
    case AttributeType::Binary:
      if (v.isData()) return v;
      return std::nullopt;
    case AttributeType::Undefined: break;
  }
  // Reached only for Undefined, which passes the value through unchanged.
  return v;
}

// Exact, case-sensitive match, even though parsing rejects duplicates case-insensitively.
const NSAttributeDescription* NSEntityDescription::attributeNamed(const std::string& name) const {
  for (const auto& a : attributes_)
    if (a->name() == name) return a.get();
  return nullptr;
}

const NSRelationshipDescription* NSEntityDescription::relationshipNamed(const std::string& name) const {
  for (const auto& r : relationships_)
    if (r->name() == name) return r.get();
  return nullptr;
}

const NSPropertyDescription* NSEntityDescription::propertyNamed(const std::string& name) const {
  // A name cannot be both an attribute and a relationship of one entity, because parsing shares
  // one name set for both, so the lookup order never picks between two.
  if (auto a = attributeNamed(name)) return a;
  return relationshipNamed(name);
}

// Joins the entity name with each attribute's name and type and each relationship's name,
// destination and cardinality (":1", ":*", ":[*]" for ordered), in declaration order. For example,
// Person with one integer32 attribute age hashes "Person|a:age:integer32". Reordering properties
// changes the hash; defaults, optionality, delete rules and userInfo do not.
std::string NSEntityDescription::versionHash() const {
  std::string text = name_;
  for (const auto& a : attributes_) text += "|a:" + a->name() + ":" + attributeTypeName(a->attributeType());
  for (const auto& r : relationships_)
    text += "|r:" + r->name() + ":" + r->destinationEntityName() +
            (r->isToMany() ? (r->isOrdered() ? ":[*]" : ":*") : ":1");
  char buf[17];
  // Sixteen hex digits plus the terminator exactly fill the 17-byte buffer.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a(text)));
  return buf;
}

std::shared_ptr<NSManagedObjectModel> NSManagedObjectModel::modelWithContentsOfFile(const std::string& path,
                                                                                    Error* error) {
  auto data = FileManager::defaultManager().contentsAtPath(path);
  if (!data) {
    if (error) *error = modelError("cannot read " + path);
    return nullptr;
  }
  Error jsonError;
  auto json = JSONSerialization::JSONObjectWithData(*data, &jsonError);
  if (!json) {
    if (error) *error = modelError(path + " is not JSON: " + jsonError.localizedDescription());
    return nullptr;
  }
  return modelWithJSON(*json, error);
}

std::shared_ptr<NSManagedObjectModel> NSManagedObjectModel::modelWithJSON(const Value& description, Error* error) {
  auto fail = [&](const std::string& reason) -> std::shared_ptr<NSManagedObjectModel> {
    if (error) *error = modelError(reason);
    return nullptr;
  };
  // A description that is not a dictionary, or has no "entities" array, is rejected before
  // anything is built.
  const Array* entities = description["entities"].asArray();
  if (!description.isDictionary() || !entities) return fail("no \"entities\" array");
  auto model = std::make_shared<NSManagedObjectModel>();
  // The whole description is kept so modelByMergingModels can rebuild from it.
  model->description_ = description;
  const Value& version = description["version"];
  if (!version.isNull()) {
    const Number* n = version.asNumber();
    // Booleans are refused even though they read as numbers, as are fractions and negatives; an
    // absent version leaves 0.
    if (!n || n->isFloatingPoint() || version.isBool() || version.longLongValue() < 0)
      return fail("\"version\" must be a whole number of 0 or more");
    model->version_ = version.longLongValue();
  }
  std::set<std::string> entityNames;
  for (const Value& e : *entities) {
    const std::string* name = e["name"].asString();
    if (!name || !isPlainIdentifier(*name)) return fail("an entity needs a plain name");
    if (!entityNames.insert(lowerAscii(*name)).second) return fail("entity " + *name + " is defined twice");
    auto entity = std::make_shared<NSEntityDescription>();
    entity->name_ = *name;
    // The class name falls back to the entity name.
    entity->className_ = e["class"].isString() ? *e["class"].asString() : *name;
    if (const Dictionary* info = e["userInfo"].asDictionary()) entity->userInfo_ = *info;
    entity->model_ = model.get();
    // One set covers both attributes and relationships, so they cannot share a name, even
    // differing only in case.
    std::set<std::string> propertyNames;
    if (const Array* attrs = e["attributes"].asArray()) {
      for (const Value& a : *attrs) {
        const std::string* an = a["name"].asString();
        if (!an || !isPlainIdentifier(*an)) return fail("an attribute of " + *name + " needs a plain name");
        if (!propertyNames.insert(lowerAscii(*an)).second) return fail(*name + "." + *an + " is defined twice");
        auto attr = std::make_shared<NSAttributeDescription>();
        attr->name_ = *an;
        auto type = a["type"].isString() ? attributeTypeFromName(*a["type"].asString()) : std::nullopt;
        if (!type) return fail(*name + "." + *an + " has no known type");
        attr->type_ = *type;
        // An absent "optional" means true; any present value goes through boolValue.
        attr->optional_ = a["optional"].isNull() ? true : a["optional"].boolValue();
        if (const Dictionary* info = a["userInfo"].asDictionary()) attr->userInfo_ = *info;
        if (a["valueClassName"].isString()) attr->valueClassName_ = *a["valueClassName"].asString();
        if (!a["default"].isNull()) {
          Value def = a["default"];
          // A date default given as a number becomes a Date from that double, and a decimal
          // default may be a string. A string that fails to parse stays a string, and coerce then
          // rejects it.
          if (*type == AttributeType::Date && def.isNumber()) def = Value(Date{def.doubleValue()});
          if (*type == AttributeType::Decimal && def.isString()) {
            if (auto d = Decimal::parse(*def.asString())) def = Value(*d);
          }
          // The default must already suit the type: "default": "5" on an integer32 attribute fails
          // here.
          auto coerced = attr->coerce(def);
          if (!coerced) return fail(*name + "." + *an + " has a default of another type");
          attr->default_ = *coerced;
        }
        // The index is the attribute's position in declaration order, as the header promises.
        attr->index_ = entity->attributes_.size();
        attr->entity_ = entity.get();
        entity->attributes_.push_back(attr);
      }
    }
    if (const Array* rels = e["relationships"].asArray()) {
      for (const Value& r : *rels) {
        const std::string* rn = r["name"].asString();
        if (!rn || !isPlainIdentifier(*rn)) return fail("a relationship of " + *name + " needs a plain name");
        if (!propertyNames.insert(lowerAscii(*rn)).second) return fail(*name + "." + *rn + " is defined twice");
        auto rel = std::make_shared<NSRelationshipDescription>();
        rel->name_ = *rn;
        if (!r["destination"].isString()) return fail(*name + "." + *rn + " has no destination");
        rel->destinationName_ = *r["destination"].asString();
        rel->inverseName_ = r["inverse"].isString() ? *r["inverse"].asString() : "";
        rel->toMany_ = r["toMany"].boolValue();
        // "ordered" is kept only on to-many relationships; on a to-one it is ignored.
        rel->ordered_ = rel->toMany_ && r["ordered"].boolValue();
        rel->optional_ = r["optional"].isNull() ? true : r["optional"].boolValue();
        // The delete rule is case-insensitive and defaults to nullify, so "Cascade" is accepted.
        std::string rule = r["deleteRule"].isString() ? lowerAscii(*r["deleteRule"].asString()) : "nullify";
        if (rule == "cascade") rel->deleteRule_ = DeleteRule::Cascade;
        else if (rule == "noaction") rel->deleteRule_ = DeleteRule::NoAction;
        else if (rule == "nullify") rel->deleteRule_ = DeleteRule::Nullify;
        else return fail(*name + "." + *rn + " has an unknown delete rule");
        if (const Dictionary* info = r["userInfo"].asDictionary()) rel->userInfo_ = *info;
        rel->index_ = entity->relationships_.size();
        rel->entity_ = entity.get();
        entity->relationships_.push_back(rel);
      }
    }
    model->entities_.push_back(entity);
  }
  // Destinations and inverses.
  for (auto& entity : model->entities_) {
    for (auto& rel : entity->relationships_) {
      auto dest = model->entityNamed(rel->destinationName_);
      if (!dest) return fail(entity->name_ + "." + rel->name_ + " points at no entity");
      rel->destination_ = dest.get();
      if (rel->inverseName_.empty()) return fail(entity->name_ + "." + rel->name_ + " needs an inverse");
      auto inverse = dest->relationshipNamed(rel->inverseName_);
      // The inverse must point back at this entity and name this relationship: Person.pets to Pet
      // requires Pet.owner with destination Person and inverse "pets".
      if (!inverse || inverse->destinationName_ != entity->name_ || inverse->inverseName_ != rel->name_)
        return fail(entity->name_ + "." + rel->name_ + " has no matching inverse");
      // Rejecting many-to-many guarantees each pair has a to-one side to hold the reference.
      if (rel->toMany_ && inverse->toMany_)
        return fail(entity->name_ + "." + rel->name_ + ": many-to-many relationships are not supported");
      // Each side of a pair is visited separately and sets only its own inverse pointer.
      rel->inverse_ = inverse;
    }
  }
  return model;
}

std::shared_ptr<NSManagedObjectModel> NSManagedObjectModel::modelByMergingModels(
    const std::vector<std::shared_ptr<NSManagedObjectModel>>& models, Error* error) {
  // Null models are skipped, and entities are appended in the order the models are given. An empty
  // list gives a valid model with no entities.
  Array entities;
  long long version = 0;
  for (const auto& m : models) {
    if (!m) continue;
    version = std::max(version, m->version_);
    if (const Array* es = m->description_["entities"].asArray())
      for (const auto& e : *es) entities.push_back(e);
  }
  Dictionary d;
  d.set("entities", Value(std::move(entities)));
  // A version of 0 is omitted, which modelWithJSON treats the same as an absent version.
  if (version) d.set("version", Value::int64(version));
  // Rebuilding checks duplicate names across models and resolves relationships that point into
  // another model.
  return modelWithJSON(Value(std::move(d)), error);
}

std::shared_ptr<NSManagedObjectModel> NSManagedObjectModel::mergedModelFromBundles(
    const std::vector<const Bundle*>& bundles, Error* error) {
  std::vector<const Bundle*> list = bundles;
  // An empty list means the main bundle.
  if (list.empty()) list.push_back(&Bundle::mainBundle());
  std::vector<std::shared_ptr<NSManagedObjectModel>> models;
  for (const Bundle* bundle : list) {
    std::vector<std::string> files;
    std::error_code ec;
    // Only top-level files with the model extension are taken. A directory error quietly ends the
    // scan of that bundle.
    for (std::filesystem::directory_iterator it(bundle->bundlePath(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == std::string(".") + kModelFileExtension) files.push_back(it->path().string());
    }
    // Sorting makes merge and entity order independent of directory iteration order.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto m = modelWithContentsOfFile(f, error);
      // The first unreadable or unsound file aborts the whole merge, and that file's error is the
      // one reported.
      if (!m) return nullptr;
      models.push_back(m);
    }
  }
  return modelByMergingModels(models, error);
}

std::shared_ptr<const NSEntityDescription> NSManagedObjectModel::entityNamed(const std::string& name) const {
  // Exact, case-sensitive match on the name.
  for (const auto& e : entities_)
    if (e->name() == name) return e;
  return nullptr;
}

Dictionary NSManagedObjectModel::entityVersionHashesByName() const {
  Dictionary d;
  // One entry per entity, keyed by exact name, holding versionHash.
  for (const auto& e : entities_) d.set(e->name(), Value(e->versionHash()));
  return d;
}

}  // namespace platform
