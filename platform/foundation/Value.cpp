/*
 * Implements the dynamic Value and its containers: conversions between Number kinds, Decimal and
 * strings; descriptions in an indented, quoted text style; equality that compares numbers by exact
 * value across kinds; and hashing that agrees with that equality. Dictionary keeps entries in
 * insertion order in a vector and adds a key-to-position hash index once it grows past
 * kIndexThreshold. Set works the same way, keyed by hashValue. Lookups, insertions and removals
 * all go through indexOf, which uses the index when it is present and a linear scan otherwise, so
 * every change must keep the index in step with the vector.
 */
#include "platform/foundation/Value.h"

#include <cxxabi.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <typeinfo>

#include "platform/foundation/NumberParsing.h"

namespace platform {

// ---------------------------------------------------------------------------------------
// Object

std::string Object::className() const {
  // typeid of *this gives the dynamic type, demangled through the C++ ABI with the mangled name as
  // fallback. Only the text after the last "::" is kept, so "platform::Foo" becomes "Foo".
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  std::size_t colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string Object::description() const {
  char buf[64];
  // Gives "<Name: address>", with the address as %p prints it.
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + buf + ">";
}

// ---------------------------------------------------------------------------------------
// Number

double Number::asDouble() const {
  // Float and Double keep their value in d, UInt64 keeps it in u, and every other kind keeps it in
  // i.
  switch (kind) {
    case NumberKind::Float:
    case NumberKind::Double: return d;
    case NumberKind::UInt64: return static_cast<double>(u);
    default: return static_cast<double>(i);
  }
}

std::int64_t Number::asInt64() const {
  switch (kind) {
    case NumberKind::Float:
    case NumberKind::Double:
      if (std::isnan(d)) return 0;
      // As a double this constant rounds to 2^63, so >= catches every value that does not fit.
      // In-range values truncate toward zero, so -2.7 gives -2.
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<std::int64_t>(d);
    case NumberKind::UInt64:
      return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    default: return i;
  }
}

std::uint64_t Number::asUInt64() const {
  switch (kind) {
    case NumberKind::Float:
    case NumberKind::Double:
      if (std::isnan(d)) return 0;
      // Negative values go through asInt64 and are then cast, so -1.0 gives 2^64-1.
      if (d < 0) return static_cast<std::uint64_t>(asInt64());
      if (d >= 18446744073709551615.0) return UINT64_MAX;
      return static_cast<std::uint64_t>(d);
    case NumberKind::UInt64: return u;
    // Negative integers wrap: -1 gives UINT64_MAX.
    default: return static_cast<std::uint64_t>(i);
  }
}

std::string Number::description() const {
  char buf[64];
  switch (kind) {
    case NumberKind::Bool: return i ? "1" : "0";
    case NumberKind::UInt64: return std::to_string(u);
    case NumberKind::Float:
      // Rounding through float first gives 0.1f as "0.1" instead of the longer double expansion.
      std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(static_cast<float>(d)));
      return buf;
    case NumberKind::Double: std::snprintf(buf, sizeof buf, "%.16g", d); return buf;
    default: return std::to_string(i);
  }
}

namespace {

// Exact three-way comparison of two numbers of any kinds; nullopt when a NaN is involved.
std::optional<int> compareNumbers(const Number& a, const Number& b) {
  // __int128 holds every int64 and every uint64, so UInt64 2^64-1 compares greater than Int64 -1
  // instead of wrapping to equal.
  auto exact = [](const Number& n) -> __int128 {
    return n.kind == NumberKind::UInt64 ? static_cast<__int128>(n.u) : static_cast<__int128>(n.i);
  };
  if (!a.isFloatingPoint() && !b.isFloatingPoint()) {
    __int128 x = exact(a), y = exact(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // long double holds every 64-bit integer and every double exactly.
  long double x = a.isFloatingPoint() ? static_cast<long double>(a.d) : static_cast<long double>(exact(a));
  long double y = b.isFloatingPoint() ? static_cast<long double>(b.d) : static_cast<long double>(exact(b));
  // operator== treats nullopt as unequal, so a NaN Number never equals itself.
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return x < y ? -1 : (x > y ? 1 : 0);
}

Decimal decimalFromNumber(const Number& n) {
  if (n.isFloatingPoint()) return Decimal::fromDouble(n.d);
  if (n.kind == NumberKind::UInt64) return Decimal::fromMantissa(static_cast<__int128>(n.u), 0);
  return Decimal(static_cast<long long>(n.i));
}

Number makeNumber(NumberKind kind, std::int64_t i) {
  Number n;
  n.kind = kind;
  n.i = i;
  return n;
}

Number makeUnsigned(std::uint64_t u) {
  Number n;
  n.kind = NumberKind::UInt64;
  n.u = u;
  return n;
}

Number makeFloating(NumberKind kind, double d) {
  Number n;
  n.kind = kind;
  n.d = d;
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Value

Value::Value(bool v) : v_(makeNumber(NumberKind::Bool, v ? 1 : 0)) {}
Value::Value(int v) : v_(makeNumber(NumberKind::Int32, v)) {}
Value::Value(long v) : v_(makeNumber(NumberKind::Int64, v)) {}
Value::Value(long long v) : v_(makeNumber(NumberKind::Int64, v)) {}
// Every 32-bit unsigned value fits Int64. The wider unsigned types use UInt64 to keep values above
// INT64_MAX.
Value::Value(unsigned v) : v_(makeNumber(NumberKind::Int64, v)) {}
Value::Value(unsigned long v) : v_(makeUnsigned(v)) {}
Value::Value(unsigned long long v) : v_(makeUnsigned(v)) {}
Value::Value(float v) : v_(makeFloating(NumberKind::Float, v)) {}
Value::Value(double v) : v_(makeFloating(NumberKind::Double, v)) {}
Value::Value(Number n) : v_(n) {}
Value::Value(Decimal v) : v_(v) {}
// A null pointer leaves the Value default-constructed, like a null object at 624.
Value::Value(const char* s) {
  if (s) v_ = std::string(s);
}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(Data d) : v_(std::move(d)) {}
Value::Value(Date d) : v_(d) {}
Value::Value(Array a) : v_(Box<Array>(std::move(a))) {}
Value::Value(Dictionary d) : v_(Box<Dictionary>(std::move(d))) {}
Value::Value(Set s) : v_(Box<Set>(std::move(s))) {}
Value::Value(std::shared_ptr<Object> o) {
  if (o) v_ = std::move(o);
}

Value Value::fromChar(char c) { return Value(makeNumber(NumberKind::Char, c)); }
Value Value::int32(std::int32_t v) { return Value(makeNumber(NumberKind::Int32, v)); }
Value Value::int64(std::int64_t v) { return Value(makeNumber(NumberKind::Int64, v)); }

bool Value::isBool() const {
  const Number* n = asNumber();
  return n && n->kind == NumberKind::Bool;
}

const Number* Value::asNumber() const { return std::get_if<Number>(&v_); }

const Data* Value::asData() const { return std::get_if<Data>(&v_); }

std::optional<Date> Value::asDate() const {
  if (auto* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

const Array* Value::asArray() const {
  auto* b = std::get_if<Box<Array>>(&v_);
  return b ? &**b : nullptr;
}
Array* Value::asArray() {
  auto* b = std::get_if<Box<Array>>(&v_);
  return b ? &**b : nullptr;
}
const Dictionary* Value::asDictionary() const {
  auto* b = std::get_if<Box<Dictionary>>(&v_);
  return b ? &**b : nullptr;
}
Dictionary* Value::asDictionary() {
  auto* b = std::get_if<Box<Dictionary>>(&v_);
  return b ? &**b : nullptr;
}
const Set* Value::asSet() const {
  auto* b = std::get_if<Box<Set>>(&v_);
  return b ? &**b : nullptr;
}
Set* Value::asSet() {
  auto* b = std::get_if<Box<Set>>(&v_);
  return b ? &**b : nullptr;
}

std::shared_ptr<Object> Value::asObject() const {
  if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return *o;
  return nullptr;
}

bool Value::boolValue() const {
  if (const Number* n = asNumber()) return n->asBool();
  // A NaN decimal counts as false.
  if (auto* d = std::get_if<Decimal>(&v_)) return !d->isNaN() && !d->isZero();
  if (const std::string* s = asString()) return stringBoolValue(*s);
  return false;
}

int Value::intValue() const {
  if (const Number* n = asNumber()) {
    // Like the platform (arm64): floating values saturate, integers are cut to 32 bits.
    if (n->isFloatingPoint()) {
      if (std::isnan(n->d)) return 0;
      if (n->d >= 2147483647.0) return INT_MAX;
      if (n->d <= -2147483648.0) return INT_MIN;
      return static_cast<int>(n->d);
    }
    // Integers keep their low 32 bits: Int64 4294967297 gives 1, and -1 survives as 0xFFFFFFFF,
    // which reads back as -1.
    return static_cast<int>(static_cast<std::uint32_t>(n->asUInt64()));
  }
  if (auto* d = std::get_if<Decimal>(&v_)) return static_cast<int>(static_cast<std::uint32_t>(d->longLongValue()));
  if (const std::string* s = asString()) return stringIntValue(*s);
  return 0;
}

long long Value::longLongValue() const {
  if (const Number* n = asNumber()) return n->asInt64();
  if (auto* d = std::get_if<Decimal>(&v_)) return d->longLongValue();
  if (const std::string* s = asString()) return stringLongLongValue(*s);
  return 0;
}

unsigned long long Value::unsignedLongLongValue() const {
  if (const Number* n = asNumber()) return n->asUInt64();
  if (auto* d = std::get_if<Decimal>(&v_)) return static_cast<unsigned long long>(d->longLongValue());
  if (const std::string* s = asString()) return static_cast<unsigned long long>(stringLongLongValue(*s));
  return 0;
}

double Value::doubleValue() const {
  if (const Number* n = asNumber()) return n->asDouble();
  if (auto* d = std::get_if<Decimal>(&v_)) return d->doubleValue();
  if (const std::string* s = asString()) return stringDoubleValue(*s);
  return 0;
}

std::string Value::stringValue() const {
  if (const std::string* s = asString()) return *s;
  // Non-strings fall back to description, so Number 3 gives "3" and a collection gives its
  // multi-line text.
  return description();
}

namespace {

std::string dateText(const Date& date) {
  // Flooring makes -0.5 print as one second before the epoch.
  double t = std::floor(date.timeIntervalSince1970);
  // Keep the conversion defined for absurd values (years beyond what tm can hold).
  constexpr double kLimit = 6.7e16;
  // The negated test also sends NaN to the lower limit.
  if (!(t > -kLimit)) t = -kLimit;
  if (t > kLimit) t = kLimit;
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  // If the conversion fails, the zeroed tm prints "1900-01-00 00:00:00 +0000".
  if (!gmtime_r(&secs, &tm)) tm = std::tm{};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string dataText(const Data& data) {
  static const char* hex = "0123456789abcdef";
  std::string out = "<";
  for (std::size_t i = 0; i < data.size(); ++i) {
    // A space goes after every fourth byte, so bytes 01 through 05 print "<01020304 05>".
    if (i > 0 && i % 4 == 0) out += ' ';
    out += hex[data[i] >> 4];
    out += hex[data[i] & 0xf];
  }
  out += '>';
  return out;
}

bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void appendUnicodeEscape(std::string& out, unsigned unit) {
  char buf[8];
  // Prints "\U" and four lowercase hex digits of a 16-bit unit, so U+00E9 gives "\U00e9".
  std::snprintf(buf, sizeof buf, "\\U%04x", unit & 0xffff);
  out += buf;
}

std::string quoteIfNeeded(const std::string& s) {
  std::string out;
  appendDescriptionText(out, s);
  return out;
}

// Four spaces per level.
std::string indentText(int level) { return std::string(static_cast<std::size_t>(level) * 4, ' '); }

bool isCollection(const Value& v) { return v.isArray() || v.isDictionary() || v.isSet(); }

void describeCollection(const Value& v, int level, std::string& out);

// An element of a collection at `level`: collections open a nested block (which starts
// with its own indentation), everything else is its text, quoted when needed.
void describeElement(const Value& v, int level, std::string& out) {
  if (isCollection(v)) describeCollection(v, level, out);
  else out += quoteIfNeeded(v.description());
}

void describeList(const std::vector<Value>& items, int level, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += indentText(level + 1);
    describeElement(items[i], level + 1, out);
    // A comma follows each item except the last.
    if (i + 1 < items.size()) out += ',';
    out += '\n';
  }
}

void describeCollection(const Value& v, int level, std::string& out) {
  out += indentText(level);
  if (const Array* a = v.asArray()) {
    out += "(\n";
    describeList(*a, level, out);
    // The closing bracket sits at the collection's own indentation, with no newline after it.
    out += indentText(level) + ")";
  } else if (const Set* s = v.asSet()) {
    out += "{(\n";
    describeList(s->values(), level, out);
    out += indentText(level) + ")}";
  } else if (const Dictionary* d = v.asDictionary()) {
    // The platform prints dictionary keys sorted.
    std::vector<const Dictionary::Entry*> entries;
    entries.reserve(d->size());
    for (const auto& e : *d) entries.push_back(&e);
    // Keys compare as std::string, bytewise, so "B" sorts before "a". Keys b=1 and a=2 print "{\n
    // a = 2;\n    b = 1;\n}".
    std::stable_sort(entries.begin(), entries.end(), [](const auto* x, const auto* y) { return x->first < y->first; });
    out += "{\n";
    for (const auto* e : entries) {
      // Only text that is not purely ASCII alphanumeric is quoted, so the key "x y" prints as "x
      // y" with quotes.
      out += indentText(level + 1) + quoteIfNeeded(e->first) + " = ";
      describeElement(e->second, level + 1, out);
      out += ";\n";
    }
    out += indentText(level) + "}";
  }
}

}  // namespace

std::string Value::description() const {
  switch (type()) {
    case Type::Null: return "<null>";
    case Type::Number: return asNumber()->description();
    case Type::Decimal: return std::get<Decimal>(v_).description();
    // A top-level string prints raw; quoting happens only inside collections.
    case Type::String: return *asString();
    case Type::Data: return dataText(*asData());
    case Type::Date: return dateText(std::get<Date>(v_));
    case Type::Array:
    case Type::Dictionary:
    case Type::Set: {
      std::string out;
      describeCollection(*this, 0, out);
      return out;
    }
    case Type::Object: return asObject()->description();
  }
  return {};
}

const Value& Value::operator[](const std::string& key) const {
  // A missing key and a non-dictionary both give the static null, so chained lookups such as
  // v["a"]["b"] stay valid references.
  if (const Dictionary* d = asDictionary()) return d->get(key);
  return null();
}

const Value& Value::operator[](std::size_t index) const {
  if (const Array* a = asArray()) {
    if (index < a->size()) return (*a)[index];
  }
  return null();
}

const Value& Value::null() {
  static const Value kNull;
  return kNull;
}

bool operator==(const Value& a, const Value& b) {
  using T = Value::Type;
  T ta = a.type(), tb = b.type();
  // Int32 1 equals Double 1.0, and Bool true equals Int64 1.
  if (ta == T::Number && tb == T::Number) {
    auto c = compareNumbers(*a.asNumber(), *b.asNumber());
    return c && *c == 0;
  }
  // A Number paired with a Decimal is compared as two Decimals; a NaN on either side is unequal.
  if ((ta == T::Number || ta == T::Decimal) && (tb == T::Number || tb == T::Decimal)) {
    Decimal x = ta == T::Decimal ? *a.asDecimal() : decimalFromNumber(*a.asNumber());
    Decimal y = tb == T::Decimal ? *b.asDecimal() : decimalFromNumber(*b.asNumber());
    if (x.isNaN() || y.isNaN()) return false;
    return x.compare(y) == 0;
  }
  // Otherwise differing types never match, so the string "1" does not equal Number 1.
  if (ta != tb) return false;
  switch (ta) {
    case T::Null: return true;
    case T::String: return *a.asString() == *b.asString();
    case T::Data: return *a.asData() == *b.asData();
    case T::Date: return a.asDate()->timeIntervalSince1970 == b.asDate()->timeIntervalSince1970;
    case T::Array: return *a.asArray() == *b.asArray();
    case T::Dictionary: return *a.asDictionary() == *b.asDictionary();
    case T::Set: return *a.asSet() == *b.asSet();
    case T::Object: {
      auto x = a.asObject(), y = b.asObject();
      return x == y || (x && y && x->isEqual(*y));
    }
    default: return false;
  }
}

namespace {

// Folds x into h with the golden-ratio constant and shifts of h, so the order of combination
// matters.
std::size_t mix(std::size_t h, std::size_t x) { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

// Equal numbers and decimals have the same exact value, and both sides round it to the same
// nearest double (int-to-double conversion and the decimal's text conversion round correctly).
std::size_t hashNumeric(double d) {
  if (std::isnan(d)) return 0x7ff8;
  if (d == 0) d = 0;  // -0 == +0
  return std::hash<double>()(d);
}

}  // namespace

std::size_t hashValue(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return 1;
    // Numbers and decimals both hash through their double, so values equal across kinds, such as
    // Int32 2 and Double 2.0, share a hash as operator== requires.
    case Value::Type::Number: return hashNumeric(v.asNumber()->asDouble());
    case Value::Type::Decimal: return hashNumeric(v.asDecimal()->doubleValue());
    case Value::Type::String: return std::hash<std::string>()(*v.asString());
    case Value::Type::Data: {
      const Data& d = *v.asData();
      // Seeding with 3 separates data from a string of the same bytes, whose hash is not mixed.
      return mix(3, std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    }
    case Value::Type::Date: return mix(4, hashNumeric(v.asDate()->timeIntervalSince1970));
    case Value::Type::Array: {
      // A bounded prefix keeps hashing cheap for large arrays; equal arrays share it.
      const Array& a = *v.asArray();
      std::size_t h = mix(5, a.size());
      // Only the first eight elements feed in, after the count.
      for (std::size_t i = 0; i < a.size() && i < 8; ++i) h = mix(h, hashValue(a[i]));
      return h;
    }
    case Value::Type::Dictionary: {
      // Equal dictionaries may differ in key order: combine the keys without order.
      std::size_t h = 0;
      // Addition ignores order. Values are not hashed, only the keys and the count.
      for (const auto& [key, value] : *v.asDictionary()) h += std::hash<std::string>()(key);
      return mix(mix(6, v.asDictionary()->size()), h);
    }
    // Only the size is hashed, because equal sets may store their elements in different orders.
    case Value::Type::Set: return mix(7, v.asSet()->size());
    case Value::Type::Object: {
      auto o = v.asObject();
      return mix(8, o ? o->hashValue() : 0);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Dictionary

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  // Going through set, a repeated key keeps its first position and takes the last value.
  for (const auto& e : entries) set(e.first, e.second);
}

long Dictionary::indexOf(const std::string& key) const {
  // A non-empty index means it was built past kIndexThreshold; small dictionaries scan linearly.
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<long>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first == key) return static_cast<long>(i);
  }
  return -1;
}

const Value* Dictionary::find(const std::string& key) const {
  long i = indexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

Value* Dictionary::find(const std::string& key) {
  long i = indexOf(key);
  return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)].second;
}

const Value& Dictionary::get(const std::string& key) const {
  const Value* v = find(key);
  return v ? *v : Value::null();
}

void Dictionary::set(const std::string& key, Value value) {
  long i = indexOf(key);
  if (i >= 0) {
    // An existing key keeps its position; only the value is replaced.
    entries_[static_cast<std::size_t>(i)].second = std::move(value);
    return;
  }
  entries_.emplace_back(key, std::move(value));
  if (!index_.empty()) {
    index_.emplace(key, entries_.size() - 1);
  } else if (entries_.size() > kIndexThreshold) {
    index_.reserve(entries_.size() * 2);
    for (std::size_t k = 0; k < entries_.size(); ++k) index_.emplace(entries_[k].first, k);
  }
}

bool Dictionary::remove(const std::string& key) {
  long i = indexOf(key);
  if (i < 0) return false;
  // Erasing shifts later entries down one place, so every indexed position above i is decremented.
  // If the index empties, lookups scan until set rebuilds it past the threshold.
  entries_.erase(entries_.begin() + i);
  if (!index_.empty()) {
    index_.erase(key);
    for (auto& [k, pos] : index_) {
      if (pos > static_cast<std::size_t>(i)) --pos;
    }
  }
  return true;
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<Value> Dictionary::values() const {
  std::vector<Value> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

bool operator==(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    // Each key of a is looked up in b, so key order does not matter.
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Set

Set::Set(std::initializer_list<Value> values) {
  for (const auto& v : values) insert(v);
}

long Set::indexOf(const Value& v) const {
  if (!index_.empty()) {
    // One hash can hold several positions, so each candidate is confirmed with operator==.
    auto [lo, hi] = index_.equal_range(hashValue(v));
    for (auto it = lo; it != hi; ++it) {
      if (values_[it->second] == v) return static_cast<long>(it->second);
    }
    return -1;
  }
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] == v) return static_cast<long>(i);
  }
  return -1;
}

bool Set::contains(const Value& v) const { return indexOf(v) >= 0; }

bool Set::insert(Value v) {
  // Duplicates are judged by operator==, so Double 1.0 is refused when Int32 1 is present.
  if (indexOf(v) >= 0) return false;
  values_.push_back(std::move(v));
  if (!index_.empty()) {
    index_.emplace(hashValue(values_.back()), values_.size() - 1);
  } else if (values_.size() > kIndexThreshold) {
    index_.reserve(values_.size() * 2);
    for (std::size_t k = 0; k < values_.size(); ++k) index_.emplace(hashValue(values_[k]), k);
  }
  return true;
}

bool Set::remove(const Value& v) {
  long i = indexOf(v);
  if (i < 0) return false;
  values_.erase(values_.begin() + i);
  if (!index_.empty()) {
    // Positions are stored under hash values, not keys, so the whole index is rebuilt, hashing
    // every remaining value.
    index_.clear();
    for (std::size_t k = 0; k < values_.size(); ++k) index_.emplace(hashValue(values_[k]), k);
  }
  return true;
}

bool operator==(const Set& a, const Set& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes and no duplicates possible, every element of a being in b means the sets are
  // equal.
  return std::all_of(a.begin(), a.end(), [&](const Value& v) { return b.contains(v); });
}

void appendDescriptionText(std::string& out, std::string_view s) {
  // A non-empty, all-alphanumeric string goes bare; the empty string becomes "".
  if (!s.empty() &&
      std::all_of(s.begin(), s.end(), [](char c) { return isAsciiAlnum(static_cast<unsigned char>(c)); })) {
    out.append(s);
    return;
  }
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run that needs no escape goes over in one piece.
    std::size_t run = i;
    while (run < s.size()) {
      const auto u = static_cast<unsigned char>(s[run]);
      // A run stops at control bytes, DEL, non-ASCII bytes, quotes and backslashes.
      if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Other controls and DEL become escapes, so 0x01 gives "\U0001".
        default: appendUnicodeEscape(out, c);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence; a malformed byte stands for itself.
    const int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    unsigned cp = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0fu) : len == 2 ? (c & 0x1fu) : c;
    bool ok = len > 1 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xc0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3fu);
    }
    // The malformed lead byte is escaped on its own, and scanning resumes at the next byte.
    if (!ok) {
      appendUnicodeEscape(out, c);
      ++i;
      continue;
    }
    // Characters beyond U+FFFF become a UTF-16 surrogate pair: U+1F600 gives 0xF600 after
    // subtraction, and then "\Ud83d\Ude00".
    if (cp >= 0x10000) {
      cp -= 0x10000;
      appendUnicodeEscape(out, 0xd800 + (cp >> 10));
      appendUnicodeEscape(out, 0xdc00 + (cp & 0x3ff));
    } else {
      appendUnicodeEscape(out, cp);
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
}

}  // namespace platform
