/*
 * Turns Values and Coding objects into keyed archives and back. KeyedArchiver flattens the object
 * graph into the $objects table, where slot 0 holds "$null" so that reference 0 means nil.
 * Containers and coded objects hold UID references to their parts; class descriptors are shared by
 * name, strings by content and Coding objects by address. encodedData wraps $top and $objects into
 * a binary property list exactly once. KeyedUnarchiver checks the archive's header and counts how
 * often each slot is referred to, then decodes on demand from whichever key a caller asks for,
 * guarding depth, reference cycles and total expansion. Registered factories rebuild Coding
 * objects by reading their fields through the unarchiver's frame stack.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/ValueCost.h"

namespace platform {

namespace {

constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr long long kArchiveVersion = 100000;
constexpr const char* kRootKey = "root";
constexpr double kReferenceDateOffset = 978307200.0;  // 2001-01-01 in seconds since 1970
constexpr int kMaxDepth = 512;

// Function-local statics are built on first use, so registration also works from other static
// initializers, whatever their order.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, CodingFactory>& registry() {
  static std::unordered_map<std::string, CodingFactory> r;
  return r;
}

// The factory is copied out under the lock and run after it is released, so a factory may decode
// nested objects that look up factories again. An unknown name gives an empty factory, which tests
// false.
CodingFactory factoryFor(const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex());
  auto it = registry().find(name);
  return it == registry().end() ? CodingFactory{} : it->second;
}

// Keys beginning with "$" are reserved for the archive's own entries.
std::string escapeKey(const std::string& key) { return !key.empty() && key[0] == '$' ? "$" + key : key; }

// Wrapped in a PropertyListUID so the binary writer emits a UID reference rather than an integer.
Value uidValue(std::uint64_t uid) { return Value(std::make_shared<PropertyListUID>(uid)); }

// nullopt for anything that is not a UID, plain integers included.
std::optional<std::uint64_t> uidOf(const Value& v) {
  if (auto u = v.asObject<PropertyListUID>()) return u->value();
  return std::nullopt;
}

// The localized text depends only on whether code is the write-side invalid-value code; detail
// goes under the debug description.
Error archiveError(long long code, const std::string& detail) {
  Error e;
  e.domain = kCocoaErrorDomain;
  e.code = code;
  e.userInfo.set(
      kLocalizedDescriptionKey,
      Value(code == kCoderInvalidValueError ? "The data couldn’t be written because it isn’t in the correct format."
                                            : "The data couldn’t be read because it isn’t in the correct format."));
  e.userInfo.set(kDebugDescriptionErrorKey, Value(detail));
  return e;
}

// Restores the coder's object stack also when a record's coding method throws.
class PopOnExit {
 public:
  // f runs in the destructor, both on normal exit and during unwinding.
  explicit PopOnExit(std::function<void()> f) : f_(std::move(f)) {}
  ~PopOnExit() { f_(); }
  PopOnExit(const PopOnExit&) = delete;
  PopOnExit& operator=(const PopOnExit&) = delete;

 private:
  std::function<void()> f_;
};

// $classes chains for the built-in kinds, most specific first; classUID writes each one at most
// once per archive.
const std::vector<std::string> kArrayClasses = {"NSArray", "NSObject"};
const std::vector<std::string> kDictionaryClasses = {"NSDictionary", "NSObject"};
const std::vector<std::string> kSetClasses = {"NSSet", "NSObject"};
const std::vector<std::string> kDateClasses = {"NSDate", "NSObject"};
const std::vector<std::string> kNullClasses = {"NSNull", "NSObject"};
const std::vector<std::string> kDecimalClasses = {"NSDecimalNumber", "NSNumber", "NSValue", "NSObject"};
const std::vector<std::string> kErrorClasses = {"NSError", "NSObject"};

}  // namespace

void registerCodingClass(const std::string& className, CodingFactory factory) {
  std::lock_guard<std::mutex> lock(registryMutex());
  registry()[className] = std::move(factory);
}

// ---------------------------------------------------------------- KeyedArchiver

KeyedArchiver::KeyedArchiver() {
  // Slot 0 is the nil marker, so UID 0 means no object here and in the unarchiver alike. current_
  // starts at $top, so fields encoded before any object is open land there.
  objects_.push_back(Value("$null"));
  current_.push_back(&top_);
}

// The root goes under "root", the key the unarchiver's convenience functions read.
std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
  KeyedArchiver archiver;
  archiver.encodeObject(root, kRootKey);
  return archiver.encodedData(error);
}

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const std::shared_ptr<const Coding>& root, Error* error) {
  KeyedArchiver archiver;
  archiver.encodeObject(root, kRootKey);
  return archiver.encodedData(error);
}

// Keeps only the first failure; every later step checks error_ and does nothing.
void KeyedArchiver::failWith(const std::string& detail) {
  if (!error_) error_ = archiveError(kCoderInvalidValueError, detail);
}

// Writes into whichever fields dictionary is open: $top, or the object that encodeCoding is
// currently filling.
void KeyedArchiver::setField(const std::string& key, Value value) {
  if (finished_ || error_) return;
  current_.back()->set(escapeKey(key), std::move(value));
}

// The slot is reserved before the contents are encoded, so a container's UID comes before its
// elements' UIDs.
KeyedArchiver::UID KeyedArchiver::newObject() {
  objects_.push_back(Value());
  return objects_.size() - 1;
}

// One descriptor per class name for the whole archive: the first hierarchy given wins, and an
// empty hierarchy becomes just the name.
KeyedArchiver::UID KeyedArchiver::classUID(const std::string& name, const std::vector<std::string>& hierarchy) {
  auto it = classes_.find(name);
  if (it != classes_.end()) return it->second;
  Array chain;
  for (const auto& c : hierarchy) chain.push_back(Value(c));
  if (chain.empty()) chain.push_back(Value(name));
  UID uid = newObject();
  objects_[uid] = Value(Dictionary{{"$classname", Value(name)}, {"$classes", Value(std::move(chain))}});
  classes_.emplace(name, uid);
  return uid;
}

// The object's slot is taken before the class descriptor's, so on a class's first use its
// descriptor lands right after the object.
KeyedArchiver::UID KeyedArchiver::objectWithClass(Dictionary fields, const std::string& className,
                                                  const std::vector<std::string>& hierarchy) {
  UID uid = newObject();
  fields.set("$class", uidValue(classUID(className, hierarchy)));
  objects_[uid] = Value(std::move(fields));
  return uid;
}

// inContainer separates a nil field from a null element: a field stores reference 0, while an
// element becomes a real NSNull object. The function also returns 0 on failure, with error_ set.
KeyedArchiver::UID KeyedArchiver::encodeValue(const Value& value, bool inContainer, int depth) {
  if (error_) return 0;
  if (depth > kMaxDepth) {
    failWith("object graph nested too deeply");
    return 0;
  }
  switch (value.type()) {
    case Value::Type::Null:
      if (!inContainer) return 0;  // nil: the "$null" reference
      return objectWithClass(Dictionary{}, "NSNull", kNullClasses);
    // Numbers and data are stored as they are and never shared: the same number encoded twice
    // takes two slots.
    case Value::Type::Number: {
      UID uid = newObject();
      objects_[uid] = value;
      return uid;
    }
    case Value::Type::Data: {
      UID uid = newObject();
      objects_[uid] = value;
      return uid;
    }
    // Strings are shared by content: "a" encoded twice, even once as a dictionary key and once as
    // a value, gives one slot.
    case Value::Type::String: {
      const std::string& s = *value.asString();
      auto it = strings_.find(s);
      if (it != strings_.end()) return it->second;
      UID uid = newObject();
      objects_[uid] = value;
      strings_.emplace(s, uid);
      return uid;
    }
    // NS.time is seconds counted from kReferenceDateOffset: a time of 978307260 seconds since 1970
    // is written as 60.
    case Value::Type::Date:
      return objectWithClass(
          Dictionary{{"NS.time", Value(value.asDate()->timeIntervalSince1970 - kReferenceDateOffset)}}, "NSDate",
          kDateClasses);
    case Value::Type::Decimal: {
      Decimal d = *value.asDecimal();
      Dictionary f;
      // The platform's decimal layout: a 128-bit magnitude in little-endian 16-bit words.
      unsigned __int128 mag = 0;
      bool negative = false;
      int length = 0;
      // NaN is written as negative, with length 0 and a zero mantissa; the unarchiver reads that
      // pair back as NaN.
      if (d.isNaN()) {
        negative = true;
      } else {
        __int128 m = d.mantissa();
        negative = m < 0;
        // Negating m + 1 and adding 1 afterwards takes the magnitude without overflowing at the
        // most negative mantissa. length counts 16-bit words: 70000 is 0x11170, so length is 2 and
        // the bytes are 70 11 01 followed by zeros.
        mag = negative ? static_cast<unsigned __int128>(-(m + 1)) + 1 : static_cast<unsigned __int128>(m);
        for (unsigned __int128 t = mag; t != 0; t >>= 16) ++length;
      }
      Data bytes(16, 0);
      for (int k = 0; k < 16; ++k)
        bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((mag >> (8 * k)) & 0xFF);
      f.set("NS.exponent", Value::int64(d.isNaN() ? 0 : d.exponent()));
      f.set("NS.length", Value::int64(length));
      f.set("NS.negative", Value(negative));
      f.set("NS.compact", Value(true));
      // 1 marks the mantissa bytes as little-endian; the unarchiver treats 0 as big-endian.
      f.set("NS.mantissa.bo", Value::int64(1));
      f.set("NS.mantissa", Value(std::move(bytes)));
      return objectWithClass(std::move(f), "NSDecimalNumber", kDecimalClasses);
    }
    // The array's slot is reserved before its elements are encoded, each as an element one level
    // deeper, so the array's UID is lower than theirs.
    case Value::Type::Array: {
      UID uid = newObject();
      Array refs;
      for (const auto& e : *value.asArray()) refs.push_back(uidValue(encodeValue(e, true, depth + 1)));
      Dictionary f{{"NS.objects", Value(std::move(refs))}};
      f.set("$class", uidValue(classUID("NSArray", kArrayClasses)));
      objects_[uid] = Value(std::move(f));
      return uid;
    }
    case Value::Type::Set: {
      UID uid = newObject();
      Array refs;
      for (const auto& e : *value.asSet()) refs.push_back(uidValue(encodeValue(e, true, depth + 1)));
      Dictionary f{{"NS.objects", Value(std::move(refs))}};
      f.set("$class", uidValue(classUID("NSSet", kSetClasses)));
      objects_[uid] = Value(std::move(f));
      return uid;
    }
    // Keys are encoded as strings, so they share slots with equal strings elsewhere; NS.keys and
    // NS.objects match index for index.
    case Value::Type::Dictionary: {
      UID uid = newObject();
      Array keys, objs;
      for (const auto& [k, e] : *value.asDictionary()) {
        keys.push_back(uidValue(encodeValue(Value(k), true, depth + 1)));
        objs.push_back(uidValue(encodeValue(e, true, depth + 1)));
      }
      Dictionary f{{"NS.keys", Value(std::move(keys))}, {"NS.objects", Value(std::move(objs))}};
      f.set("$class", uidValue(classUID("NSDictionary", kDictionaryClasses)));
      objects_[uid] = Value(std::move(f));
      return uid;
    }
    // keepAlive_ holds every coded object for the archiver's lifetime, so no address recorded in
    // coded_ can be freed and reused by another object meanwhile.
    case Value::Type::Object: {
      std::shared_ptr<Object> obj = value.asObject();
      if (auto coding = std::dynamic_pointer_cast<const Coding>(obj)) {
        keepAlive_.push_back(coding);
        return encodeCoding(*coding, depth + 1);
      }
      // An empty userInfo is stored as reference 0; the unarchiver then finds no dictionary and
      // leaves userInfo empty.
      if (auto err = errorFromValue(value)) {
        UID uid = newObject();
        Dictionary f;
        f.set("NSCode", Value::int64(err->code));
        f.set("NSDomain", uidValue(encodeValue(Value(err->domain), true, depth + 1)));
        f.set("NSUserInfo",
              err->userInfo.empty() ? uidValue(0) : uidValue(encodeValue(Value(err->userInfo), true, depth + 1)));
        f.set("$class", uidValue(classUID("NSError", kErrorClasses)));
        objects_[uid] = Value(std::move(f));
        return uid;
      }
      failWith("object of class " + obj->className() + " does not support keyed archiving");
      return 0;
    }
  }
  return 0;
}

// Objects are shared by address. A second encode of the same object, or a reference back to it
// from inside its own encodeWithCoder, returns the UID registered before its fields were written,
// so cycles become back-references.
KeyedArchiver::UID KeyedArchiver::encodeCoding(const Coding& object, int depth) {
  if (error_) return 0;
  if (depth > kMaxDepth) {
    failWith("object graph nested too deeply");
    return 0;
  }
  auto it = coded_.find(&object);
  if (it != coded_.end()) return it->second;
  UID uid = newObject();
  coded_.emplace(&object, uid);
  Dictionary fields;
  {
    // While encodeWithCoder runs, its encode calls write into fields, and the objects they encode
    // start from this object's depth.
    current_.push_back(&fields);
    depths_.push_back(depth);
    PopOnExit pop([this] {
      depths_.pop_back();
      current_.pop_back();
    });
    object.encodeWithCoder(*this);
  }
  // The class is added after the coder's fields; a coder's own "$class" key would already have
  // been escaped to "$$class", so the two cannot collide.
  const std::string name = object.archiveClassName();
  fields.set("$class", uidValue(classUID(name, object.archiveClassHierarchy())));
  objects_[uid] = Value(std::move(fields));
  return uid;
}

// A nested Value takes the depth of the object being encoded, 0 at the top; a null Value stores
// reference 0.
void KeyedArchiver::encodeObject(const Value& value, const std::string& key) {
  if (finished_ || error_) return;
  UID uid = encodeValue(value, false, depths_.empty() ? 0 : depths_.back());
  setField(key, uidValue(uid));
}

// A Coding object sits one level below the current one; a null pointer stores reference 0.
void KeyedArchiver::encodeObject(const std::shared_ptr<const Coding>& object, const std::string& key) {
  if (finished_ || error_) return;
  UID uid = 0;
  if (object) {
    keepAlive_.push_back(object);
    uid = encodeCoding(*object, depths_.empty() ? 0 : depths_.back() + 1);
  }
  setField(key, uidValue(uid));
}

void KeyedArchiver::encodeBool(bool value, const std::string& key) { setField(key, Value(value)); }
void KeyedArchiver::encodeInt64(std::int64_t value, const std::string& key) { setField(key, Value::int64(value)); }
void KeyedArchiver::encodeFloat(float value, const std::string& key) { setField(key, Value(value)); }
void KeyedArchiver::encodeDouble(double value, const std::string& key) { setField(key, Value(value)); }

// Builds the property list on the first call only and caches it, so later calls return the same
// data or the same error. finished_ turns every later encode call into a no-op, even after a
// failure.
std::optional<Data> KeyedArchiver::encodedData(Error* error) {
  if (!finished_ && !error_) {
    finished_ = true;
    Dictionary archive;
    archive.set("$version", Value::int64(kArchiveVersion));
    archive.set("$archiver", Value(kArchiverName));
    archive.set("$top", Value(top_));
    archive.set("$objects", Value(objects_));
    Error plistError;
    result_ = PropertyListSerialization::dataWithPropertyList(Value(std::move(archive)), PropertyListFormat::Binary,
                                                              &plistError);
    if (!result_) error_ = plistError;
  }
  finished_ = true;
  if (error_) {
    if (error) *error = *error_;
    return std::nullopt;
  }
  return result_;
}

// ---------------------------------------------------------------- KeyedUnarchiver

KeyedUnarchiver::KeyedUnarchiver(const Data& data) {
  // Every failure below returns early with error_ set and current_ empty, so field finds nothing
  // and every decode returns its default.
  Error plistError;
  auto plist = PropertyListSerialization::propertyListWithData(data, nullptr, &plistError);
  if (!plist) {
    error_ = archiveError(kCoderReadCorruptError, "archive is not a property list: " +
                                                      plistError.userInfo.get(kDebugDescriptionErrorKey).stringValue());
    return;
  }
  archive_ = std::move(*plist);
  const Dictionary* d = archive_.asDictionary();
  if (!d) {
    fail(kCoderReadCorruptError, "archive is not a dictionary");
    return;
  }
  const Value& archiver = d->get("$archiver");
  if (!archiver.isString() || *archiver.asString() != kArchiverName) {
    fail(kCoderReadCorruptError, "archive was not written by a keyed archiver");
    return;
  }
  const Value& version = d->get("$version");
  // Archives with a version number above the one written here are refused; equal and lower
  // versions are read.
  if (!version.isNumber() || version.longLongValue() > kArchiveVersion) {
    fail(kCoderReadCorruptError, "unsupported archive version");
    return;
  }
  objects_ = d->get("$objects").asArray();
  top_ = d->get("$top").asDictionary();
  if (!objects_ || !top_ || objects_->empty()) {
    fail(kCoderReadCorruptError, "archive lacks $objects or $top");
    return;
  }
  current_.push_back(Frame{top_, "", 0});
  // The budget is derived from the input's size and bounds how much decoding may produce from it.
  budget_ = valuecost::budgetFor(data.size());
  countReferences();
}

// Counts every UID that appears in $top and in each slot's fields, looking one level into array
// fields such as NS.objects and NS.keys, and counting $class references too. UIDs out of range are
// skipped here and refused later when decoded.
void KeyedUnarchiver::countReferences() {
  refs_.assign(objects_->size(), 0);
  decoded_.assign(objects_->size(), std::nullopt);
  auto count = [this](const Value& v) {
    if (auto uid = uidOf(v); uid && *uid < refs_.size()) ++refs_[*uid];
  };
  auto countFields = [&](const Dictionary& fields) {
    for (const auto& [key, v] : fields) {
      if (const Array* a = v.asArray()) {
        for (const Value& e : *a) count(e);
      } else {
        count(v);
      }
    }
  };
  countFields(*top_);
  for (const Value& obj : *objects_) {
    if (const Dictionary* fields = obj.asDictionary()) countFields(*fields);
  }
}

// produced_ accumulates over the whole unarchive, so the budget bounds the total rather than any
// single object.
bool KeyedUnarchiver::charge(std::uint64_t cost) {
  produced_ += cost;
  if (produced_ <= budget_) return true;
  fail(kCoderReadCorruptError, "archive expands too much");
  return false;
}

// The root is read from the key the archiver writes; a failure in the constructor also surfaces
// here, through failed().
std::optional<Value> KeyedUnarchiver::unarchiveObjectWithData(const Data& data, Error* error) {
  KeyedUnarchiver u(data);
  Value v = u.decodeObject(kRootKey);
  if (u.failed()) {
    if (error) *error = *u.error();
    return std::nullopt;
  }
  return v;
}

// A root that is nil, or that no factory built, gives nullptr without an error.
std::shared_ptr<Coding> KeyedUnarchiver::unarchiveCodingObjectWithData(const Data& data, Error* error) {
  KeyedUnarchiver u(data);
  auto obj = u.decodeCodingObject(kRootKey);
  if (u.failed()) {
    if (error) *error = *u.error();
    return nullptr;
  }
  return obj;
}

void KeyedUnarchiver::fail(long long code, const std::string& detail) {
  if (!error_) error_ = archiveError(code, detail);
}

void KeyedUnarchiver::failWithError(const Error& error) {
  if (!error_) error_ = error;
}

std::string KeyedUnarchiver::currentClassName() const { return current_.empty() ? "" : current_.back().className; }

// The key is escaped the same way the archiver escaped it, so a caller's "$name" finds "$$name".
// After any failure every field reads as absent.
const Value* KeyedUnarchiver::field(const std::string& key) const {
  if (error_ || current_.empty()) return nullptr;
  return current_.back().fields->find(escapeKey(key));
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const { return field(key) != nullptr; }

const Number* KeyedUnarchiver::numberField(const std::string& key) const {
  const Value* v = field(key);
  return v ? v->asNumber() : nullptr;
}

// An absent or non-number field reads as false.
bool KeyedUnarchiver::decodeBool(const std::string& key) {
  const Number* n = numberField(key);
  return n && n->asBool();
}

// A UInt64 is reinterpreted bit for bit: 18446744073709551615 reads as -1.
std::int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
  const Number* n = numberField(key);
  if (!n) return 0;
  if (n->kind == NumberKind::UInt64) return static_cast<std::int64_t>(n->u);
  return n->asInt64();
}

// Unlike decodeInt64, an out-of-range value fails the whole unarchive: 3000000000 exceeds
// 2147483647, so this returns 0 and sets error_.
std::int32_t KeyedUnarchiver::decodeInt32(const std::string& key) {
  const Number* n = numberField(key);
  if (!n) return 0;
  const bool tooWide = n->kind == NumberKind::UInt64
                           ? n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                           : n->asInt64() > std::numeric_limits<std::int32_t>::max() ||
                                 n->asInt64() < std::numeric_limits<std::int32_t>::min();
  if (tooWide) {
    fail(kCoderReadCorruptError,
         "value (" + n->description() + ") for key (" + key + ") too large to fit in 32-bit integer");
    return 0;
  }
  return static_cast<std::int32_t>(n->kind == NumberKind::UInt64 ? static_cast<std::int64_t>(n->u) : n->asInt64());
}

double KeyedUnarchiver::decodeDouble(const std::string& key) {
  const Number* n = numberField(key);
  return n ? n->asDouble() : 0.0;
}

// An absent key gives the null Value without failing; a present key must hold a UID, which is
// decoded one level below the current frame.
Value KeyedUnarchiver::decodeObject(const std::string& key) {
  const Value* ref = field(key);
  if (!ref) return Value();
  auto uid = uidOf(*ref);
  if (!uid) {
    fail(kCoderReadCorruptError, "value for key (" + key + ") is not an object reference");
    return Value();
  }
  Decoded d;
  if (!decodeUID(*uid, d, current_.back().depth + 1)) return Value();
  return std::move(d.value);
}

// Gives nullptr for an absent key, for nil, and for objects that were not built by a factory.
std::shared_ptr<Coding> KeyedUnarchiver::decodeCodingObject(const std::string& key) {
  const Value* ref = field(key);
  if (!ref) return nullptr;
  auto uid = uidOf(*ref);
  if (!uid) {
    fail(kCoderReadCorruptError, "value for key (" + key + ") is not an object reference");
    return nullptr;
  }
  Decoded d;
  if (!decodeUID(*uid, d, current_.back().depth + 1)) return nullptr;
  return d.coding;
}

// nullopt also when the object exists but is not a string.
std::optional<std::string> KeyedUnarchiver::decodeString(const std::string& key) {
  Value v = decodeObject(key);
  if (const std::string* s = v.asString()) return *s;
  return std::nullopt;
}

// cost reports what the element itself cost, so the container can add it to its own cost.
bool KeyedUnarchiver::decodeRefValue(const Value& ref, Value& out, std::uint64_t& cost, int depth) {
  auto uid = uidOf(ref);
  if (!uid) {
    fail(kCoderReadCorruptError, "container element is not an object reference");
    return false;
  }
  Decoded d;
  if (!decodeUID(*uid, d, depth)) return false;
  out = std::move(d.value);
  cost = d.cost;
  return true;
}

// The checks run in a fixed order: earlier failure, depth, range, nil, kept copy, cycle. Only
// after all of them is the slot decoded.
bool KeyedUnarchiver::decodeUID(std::uint64_t uid, Decoded& out, int depth) {
  if (error_) return false;
  if (depth > kMaxDepth) {
    fail(kCoderReadCorruptError, "object graph nested too deeply");
    return false;
  }
  if (uid >= objects_->size()) {
    fail(kCoderReadCorruptError, "object reference " + std::to_string(uid) + " out of range");
    return false;
  }
  // Slot 0 decodes to the null Value at the base cost and is never kept.
  if (uid == 0) {
    out = Decoded{};
    out.cost = valuecost::kValue;
    return true;
  }
  // A kept slot is charged again on every reuse and handed out by copy until its last counted
  // reference, which takes it by move and frees it. With three references, the first decodes and
  // keeps it (count 2), the second copies it (count 1), and the third moves it (count 0).
  if (std::optional<Decoded>& kept = decoded_[uid]) {
    if (!charge(kept->cost)) return false;
    if (refs_[uid] > 0 && --refs_[uid] == 0) {
      out = std::move(*kept);
      kept.reset();
    } else {
      out = *kept;
    }
    return true;
  }
  // A slot that is still being decoded and is reached again means the graph loops back on itself.
  if (inProgress_.count(uid)) {
    fail(kCoderReadCorruptError, "archive contains a reference cycle");
    return false;
  }
  if (!decodeObjectOnce(uid, out, depth)) return false;
  if (refs_[uid] >= 2) {
    // Referred to again later: kept, and the copy handed out now is paid for as well.
    if (!charge(out.cost)) return false;
    decoded_[uid] = out;
    --refs_[uid];
  }
  return true;
}

// Dispatches on the class name alone; the $classes chain is never read. result.cost gathers the
// element costs so that a kept slot is charged in full on each reuse.
bool KeyedUnarchiver::decodeObjectOnce(std::uint64_t uid, Decoded& out, int depth) {
  const Value& obj = (*objects_)[uid];
  const Dictionary* fields = obj.asDictionary();
  if (!fields || !fields->contains("$class")) {
    // A slot without a class is accepted only as a string, number or data; a UID, array,
    // dictionary or null standing alone is corrupt.
    if (obj.isDictionary() || obj.isArray() || obj.isObject() || obj.isNull()) {
      fail(kCoderReadCorruptError, "object " + std::to_string(uid) + " has no class");
      return false;
    }
    out = Decoded{obj, nullptr, valuecost::of(obj)};  // strings, numbers and data stand for themselves
    return charge(out.cost);
  }
  auto classRef = uidOf(fields->get("$class"));
  const Dictionary* cls = nullptr;
  if (classRef && *classRef < objects_->size()) cls = (*objects_)[*classRef].asDictionary();
  const std::string* className = cls ? cls->get("$classname").asString() : nullptr;
  if (!className) {
    fail(kCoderReadCorruptError, "object " + std::to_string(uid) + " has a malformed class reference");
    return false;
  }
  const std::string& name = *className;
  Decoded result;
  result.cost = valuecost::kValue;
  if (!charge(result.cost)) return false;
  // Marked before its elements are decoded, so a reference back to this slot is caught as a cycle.
  inProgress_.insert(uid);
  bool ok = true;

  // perElement is a fixed charge added per element on top of the element's own cost: set elements
  // and dictionary keys pay kEntry, while array elements and dictionary values pay nothing extra.
  auto elements = [&](const char* key, Array& into, std::uint64_t perElement) {
    const Array* refs = fields->get(key).asArray();
    if (!refs) {
      fail(kCoderReadCorruptError, name + " without " + key);
      return false;
    }
    into.reserve(refs->size());
    for (const auto& r : *refs) {
      Value e;
      std::uint64_t cost = 0;
      if (!decodeRefValue(r, e, cost, depth + 1) || !charge(perElement)) return false;
      result.cost += cost + perElement;
      into.push_back(std::move(e));
    }
    return true;
  };

  if (name == "NSArray" || name == "NSMutableArray") {
    Array a;
    ok = elements("NS.objects", a, 0);
    result.value = Value(std::move(a));
  } else if (name == "NSSet" || name == "NSMutableSet") {
    Array a;
    ok = elements("NS.objects", a, valuecost::kEntry);
    Set s;
    for (auto& e : a) s.insert(std::move(e));
    result.value = Value(std::move(s));
  } else if (name == "NSDictionary" || name == "NSMutableDictionary") {
    Array keys, objs;
    ok = elements("NS.keys", keys, valuecost::kEntry) && elements("NS.objects", objs, 0);
    // Checked only after both lists have decoded, so a count mismatch fails even when each list is
    // valid on its own.
    if (ok && keys.size() != objs.size()) {
      fail(kCoderReadCorruptError, "dictionary keys and objects differ in number");
      ok = false;
    }
    Dictionary d;
    for (std::size_t i = 0; ok && i < keys.size(); ++i) {
      if (!keys[i].isString()) {
        fail(kCoderReadCorruptError, "dictionary key is not a string");
        ok = false;
        break;
      }
      d.set(*keys[i].asString(), std::move(objs[i]));
    }
    result.value = Value(std::move(d));
  } else if (name == "NSDate") {
    const Number* t = fields->get("NS.time").asNumber();
    if (!t) {
      fail(kCoderReadCorruptError, "NSDate without NS.time");
      ok = false;
    } else {
      // Adds the reference offset back to give seconds since 1970.
      result.value = Value(Date{t->asDouble() + kReferenceDateOffset});
    }
  } else if (name == "NSNull") {
    result.value = Value();
  } else if (name == "NSString" || name == "NSMutableString") {
    const std::string* s = fields->get("NS.string").asString();
    if (!s) {
      fail(kCoderReadCorruptError, "NSString without NS.string");
      ok = false;
    } else {
      // The payload is charged by size, both to the running total and to this slot's cost.
      result.cost += valuecost::payload(s->size());
      ok = charge(valuecost::payload(s->size()));
      result.value = Value(*s);
    }
  } else if (name == "NSData" || name == "NSMutableData") {
    const Data* bytes = fields->get("NS.data").asData();
    if (!bytes) {
      fail(kCoderReadCorruptError, "NSData without NS.data");
      ok = false;
    } else {
      result.cost += valuecost::payload(bytes->size());
      ok = charge(valuecost::payload(bytes->size()));
      result.value = Value(*bytes);
    }
  } else if (name == "NSDecimalNumber") {
    const Data* bytes = fields->get("NS.mantissa").asData();
    const Number* exponent = fields->get("NS.exponent").asNumber();
    const Number* length = fields->get("NS.length").asNumber();
    bool negative = fields->get("NS.negative").boolValue();
    if (!bytes || !exponent || !length || bytes->size() > 16) {
      fail(kCoderReadCorruptError, "malformed NSDecimalNumber");
      ok = false;
    } else if (length->asInt64() == 0 && negative) {
      result.value = Value(Decimal::notANumber());
    } else {
      // Bytes are folded most significant first: read forward when big-endian, backward otherwise.
      // The little-endian bytes 70 11 01 give 0x011170, which is 70000. NS.length plays no part
      // here.
      bool bigEndian = fields->get("NS.mantissa.bo").longLongValue() == 0;
      unsigned __int128 mag = 0;
      for (std::size_t k = 0; k < bytes->size(); ++k) {
        std::size_t idx = bigEndian ? k : bytes->size() - 1 - k;
        mag = (mag << 8) | (*bytes)[idx];
      }
      // A 16-byte mantissa can exceed the signed 128-bit range; it is refused rather than wrapped.
      if (mag > static_cast<unsigned __int128>(std::numeric_limits<__int128>::max())) {
        fail(kCoderReadCorruptError, "NSDecimalNumber mantissa out of range");
        ok = false;
      } else {
        __int128 m = static_cast<__int128>(mag);
        result.value = Value(Decimal::fromMantissa(negative ? -m : m, static_cast<int>(exponent->asInt64())));
      }
    }
  } else if (name == "NSError") {
    Error e;
    e.code = fields->get("NSCode").longLongValue();
    Value domain, info;
    std::uint64_t domainCost = 0, infoCost = 0;
    // Both fields are references. NSUserInfo 0 decodes as nil, so userInfo stays empty.
    ok = decodeRefValue(fields->get("NSDomain"), domain, domainCost, depth + 1) &&
         decodeRefValue(fields->get("NSUserInfo"), info, infoCost, depth + 1);
    result.cost += domainCost + infoCost;
    if (ok) {
      e.domain = domain.stringValue();
      if (const Dictionary* d = info.asDictionary()) e.userInfo = *d;
      result.value = toValue(e);
    }
  } else if (CodingFactory factory = factoryFor(name)) {
    std::shared_ptr<Coding> made;
    {
      // The factory reads this object's fields through the frame pushed here, with its own decodes
      // one level deeper. The pop also clears the in-progress mark if the factory throws.
      current_.push_back(Frame{fields, name, depth});
      PopOnExit pop([this, uid] {
        current_.pop_back();
        inProgress_.erase(uid);
      });
      made = factory(*this);
    }
    // Any failure recorded during the factory, even one the factory ignored, fails the object. The
    // result becomes a Value only when the object made is also an Object.
    ok = !error_;
    if (ok) {
      result.coding = made;
      if (auto asObject = std::dynamic_pointer_cast<Object>(made)) result.value = Value(asObject);
    }
  } else {
    fail(kCoderReadCorruptError, "cannot decode object of class (" + name + ")");
    ok = false;
  }
  // Reached on every path that does not throw, so a failed slot is never left marked as in
  // progress.
  inProgress_.erase(uid);
  if (!ok) return false;
  out = std::move(result);
  return true;
}

}  // namespace platform
