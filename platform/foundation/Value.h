#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Decimal.h"

namespace platform {

class Value;
class Dictionary;
class Set;
using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// Base of everything a Value can refer to by reference: model records, data elements,
// errors, images. Identity equality unless a subclass says otherwise.
class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;
  virtual std::string className() const;
  virtual std::string description() const;
  virtual bool isEqual(const Object& other) const { return this == &other; }
  // Hash for sets: objects that are isEqual must answer the same number. The default puts all
  // objects in one bucket, which is always correct; classes with cheap value equality refine it.
  virtual std::size_t hashValue() const { return 0; }
};

// The kinds a number keeps (the platform's number object remembers how it was made).
enum class NumberKind { Bool, Char, Int32, Int64, UInt64, Float, Double };

struct Number {
  NumberKind kind = NumberKind::Int64;
  std::int64_t i = 0;   // Bool, Char, Int32, Int64
  std::uint64_t u = 0;  // UInt64
  double d = 0;         // Float, Double

  bool isFloatingPoint() const { return kind == NumberKind::Float || kind == NumberKind::Double; }
  double asDouble() const;
  std::int64_t asInt64() const;    // truncates toward zero, saturates
  std::uint64_t asUInt64() const;  // two's complement of negatives, like the platform
  bool asBool() const { return asDouble() != 0 || (kind == NumberKind::UInt64 && u != 0); }
  // "1"/"0" for booleans, integers in decimal, floats with 7 and doubles with 16 significant digits.
  std::string description() const;
};

// Deep-copying owner used to give Value containers value semantics.
template <typename T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// The one untyped value: property lists, JSON, user defaults, user info, query arguments.
class Value {
 public:
  enum class Type { Null, Number, Decimal, String, Data, Date, Array, Dictionary, Set, Object };

  Value() = default;
  Value(std::nullptr_t) {}           // NOLINT
  Value(bool v);                     // NOLINT
  Value(int v);                      // NOLINT
  Value(long v);                     // NOLINT
  Value(long long v);                // NOLINT
  Value(unsigned v);                 // NOLINT
  Value(unsigned long v);            // NOLINT
  Value(unsigned long long v);       // NOLINT
  Value(float v);                    // NOLINT
  Value(double v);                   // NOLINT
  Value(Number n);                   // NOLINT
  Value(Decimal v);                  // NOLINT
  Value(const char* s);              // NOLINT
  Value(std::string s);              // NOLINT
  Value(std::string_view s);         // NOLINT
  Value(Data d);                     // NOLINT
  Value(Date d);                     // NOLINT
  Value(Array a);                    // NOLINT
  Value(Dictionary d);               // NOLINT
  Value(Set s);                      // NOLINT
  Value(std::shared_ptr<Object> o);  // NOLINT
  template <typename T, typename = std::enable_if_t<std::is_base_of_v<Object, T>>>
  Value(std::shared_ptr<T> o) : Value(std::static_pointer_cast<Object>(std::move(o))) {}  // NOLINT
  static Value fromChar(char c);
  static Value int32(std::int32_t v);
  static Value int64(std::int64_t v);

  // Inline: asked for every member of every tree walked. The kinds are in the storage's order.
  Type type() const {
    const std::size_t index = v_.index();
    return index < static_cast<std::size_t>(Type::Object) ? static_cast<Type>(index) : Type::Object;
  }
  bool isNull() const { return type() == Type::Null; }
  bool isNumber() const { return type() == Type::Number; }
  bool isBool() const;  // a number made from a bool
  bool isDecimal() const { return type() == Type::Decimal; }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isSet() const { return type() == Type::Set; }
  bool isObject() const { return type() == Type::Object; }

  // Typed access: nullptr / nullopt unless the value is of that kind.
  const Number* asNumber() const;
  std::optional<Decimal> asDecimal() const {
    if (const auto* d = std::get_if<Decimal>(&v_)) return *d;
    return std::nullopt;
  }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Data* asData() const;
  std::optional<Date> asDate() const;
  const Array* asArray() const;
  Array* asArray();
  const Dictionary* asDictionary() const;
  Dictionary* asDictionary();
  const Set* asSet() const;
  Set* asSet();
  std::shared_ptr<Object> asObject() const;
  template <typename T>
  std::shared_ptr<T> asObject() const {
    return std::dynamic_pointer_cast<T>(asObject());
  }

  // The platform's loose readers: numbers and decimals convert, strings are parsed the way
  // the platform's string parses them ("12abc" -> 12, "yes"/"true" -> true); anything else 0.
  bool boolValue() const;
  int intValue() const;
  long long longLongValue() const;
  unsigned long long unsignedLongLongValue() const;
  double doubleValue() const;
  float floatValue() const { return static_cast<float>(doubleValue()); }
  // Strings as they are; every other kind through description().
  std::string stringValue() const;

  // The platform's text forms: numbers as Number::description, decimals plain, strings as
  // themselves, dates "yyyy-MM-dd HH:mm:ss +0000", data "<0a0b0c0d 0e>", arrays "(\n    a,\n    b\n)",
  // dictionaries "{\n    key = value;\n}" (keys sorted, nested levels indented), sets
  // "{(\n    a\n)}", null "<null>". Inside collections a leaf's text stays bare only when it
  // is a non-empty run of ASCII letters and digits; otherwise it is quoted with \" \\ \n
  // escapes and non-ASCII characters as \Uxxxx UTF-16 units ("2.5", "created_at", "\U5458").
  std::string description() const;

  // Dictionary and array convenience: a null Value when absent or of another kind.
  const Value& operator[](const std::string& key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string(key)]; }
  const Value& operator[](std::size_t index) const;
  const Value& operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }

  // Equality like the platform's isEqual: numbers (and decimals) compare by value across kinds,
  // containers element-wise, objects through Object::isEqual.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

  static const Value& null();

 private:
  using Storage = std::variant<std::monostate, Number, Decimal, std::string, Data, Date, Box<Array>, Box<Dictionary>,
                               Box<Set>, std::shared_ptr<Object>>;
  Storage v_;
  static_assert(std::variant_size_v<Storage> == static_cast<std::size_t>(Type::Object) + 1 &&
                    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Type::Set), Storage>, Box<Set>>,
                "type() reads the kind from the storage's index");
};

// Insertion-ordered string-keyed dictionary: SQL parameter order, signed header lists and
// query terms follow key order. Setting an existing key keeps its position.
// Iterators may change values but never keys (larger dictionaries keep a key index).
class Dictionary {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  Dictionary() = default;
  Dictionary(std::initializer_list<Entry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  const Value* find(const std::string& key) const;
  Value* find(const std::string& key);
  // The value for key, or a null Value.
  const Value& get(const std::string& key) const;
  const Value& operator[](const std::string& key) const { return get(key); }
  void set(const std::string& key, Value value);
  // Room for n entries without growing (a parser that expects a few keys).
  void reserve(std::size_t n) { entries_.reserve(n); }
  bool remove(const std::string& key);
  void clear() {
    entries_.clear();
    index_.clear();
  }
  std::vector<std::string> keys() const;
  std::vector<Value> values() const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  long indexOf(const std::string& key) const;
  // Lookups in large dictionaries (parsed JSON, property lists) go through a hash index,
  // built once the dictionary grows past a few entries and kept up to date by every
  // mutation (never by a lookup, so concurrent readers stay safe).
  static constexpr std::size_t kIndexThreshold = 12;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A hash consistent with Value equality: values that compare equal (numbers and decimals
// across kinds included) hash alike.
std::size_t hashValue(const Value& v);

// Set of values, kept in insertion order, without duplicates (by Value equality).
// Larger sets keep a hash index so that building one stays linear.
class Set {
 public:
  Set() = default;
  Set(std::initializer_list<Value> values);
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  bool contains(const Value& v) const;
  bool insert(Value v);  // false when already present
  bool remove(const Value& v);
  const std::vector<Value>& values() const { return values_; }
  std::vector<Value>::const_iterator begin() const { return values_.begin(); }
  std::vector<Value>::const_iterator end() const { return values_.end(); }
  friend bool operator==(const Set& a, const Set& b);

 private:
  long indexOf(const Value& v) const;
  static constexpr std::size_t kIndexThreshold = 12;
  std::vector<Value> values_;
  std::unordered_multimap<std::size_t, std::size_t> index_;  // hash -> position
};

// Appends a text as collection descriptions write it: bare when it is a non-empty run of ASCII
// letters and digits, otherwise quoted, with quotes, backslashes and control characters escaped
// and non-ASCII characters as \Uxxxx UTF-16 units.
void appendDescriptionText(std::string& out, std::string_view text);

}  // namespace platform
