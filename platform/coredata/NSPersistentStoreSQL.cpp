/*
 * Converts between the store's Value objects and SQLite statement parameters and result columns,
 * and builds the store's errors in the Cocoa domain. The SQLite storage is chosen by the
 * attribute's declared type, and for untyped columns by the value's own kind. bindValue and
 * columnValue work as a pair: a Decimal written as text is parsed back as a Decimal, and a Date
 * written as seconds since 1970 comes back as a Date.
 */
#include <sqlite3.h>

#include "platform/coredata/NSPersistentStoreSQL.h"

namespace platform::sqlstore {

Error storeError(long long code, const std::string& text) {
  return Error::withDescription(kCocoaErrorDomain, code, text);
}

// Every bind uses SQLITE_TRANSIENT, so SQLite copies text and blobs before returning, and
// temporaries such as a decimal's description may be passed.
void bindValue(sqlite3_stmt* st, int i, const Value& v, AttributeType t) {
  if (v.isNull()) {
    sqlite3_bind_null(st, i);
    return;
  }
  // Values that wrap an object have no column form here and are stored as NULL.
  if (auto kv = v.asObject()) {
    (void)kv;
    sqlite3_bind_null(st, i);
    return;
  }
  switch (t) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean:
      // Numbers, decimals and strings go through longLongValue. A date becomes its seconds since
      // 1970 as a double, even in an integer column.
      if (v.isNumber() || v.isDecimal() || v.isString()) sqlite3_bind_int64(st, i, v.longLongValue());
      else if (v.isDate()) sqlite3_bind_double(st, i, v.asDate()->timeIntervalSince1970);
      else sqlite3_bind_null(st, i);
      return;
    case AttributeType::Double:
    case AttributeType::Float:
    case AttributeType::Decimal:
    case AttributeType::Date:
      // A Decimal attribute keeps a decimal value as its text, so no precision is lost to a
      // double; columnValue parses that text back.
      if (v.isDate()) sqlite3_bind_double(st, i, v.asDate()->timeIntervalSince1970);
      else if (t == AttributeType::Decimal && v.isDecimal())
        sqlite3_bind_text(st, i, v.asDecimal()->description().c_str(), -1, SQLITE_TRANSIENT);
      else if (v.isNumber() || v.isDecimal() || v.isString()) sqlite3_bind_double(st, i, v.doubleValue());
      else sqlite3_bind_null(st, i);
      return;
    // Other types fall through to binding by the value's kind below. There an empty Data still
    // gets a non-null pointer, because SQLite binds a null blob pointer as NULL rather than as a
    // zero-length blob.
    default: break;
  }
  // Untyped (or text / binary columns): by the value's own kind.
  if (const std::string* s = v.asString())
    sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  else if (const Data* d = v.asData())
    sqlite3_bind_blob(st, i, d->empty() ? "" : static_cast<const void*>(d->data()), static_cast<int>(d->size()),
                      SQLITE_TRANSIENT);
  else if (v.isDate()) sqlite3_bind_double(st, i, v.asDate()->timeIntervalSince1970);
  else if (v.isDecimal()) sqlite3_bind_double(st, i, v.doubleValue());
  else if (const Number* n = v.asNumber()) {
    // Floating-point numbers keep their double; integral ones go through longLongValue.
    if (n->isFloatingPoint()) sqlite3_bind_double(st, i, n->d);
    else sqlite3_bind_int64(st, i, v.longLongValue());
  } else sqlite3_bind_null(st, i);
}

Value columnValue(sqlite3_stmt* st, int i, AttributeType t) {
  // A NULL column reads as a null Value, whatever the attribute type.
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return Value();
  switch (t) {
    case AttributeType::Integer16:
    // Integer16 and Integer32 are both read as 64-bit and narrowed to 32 bits.
    case AttributeType::Integer32: return Value::int32(static_cast<std::int32_t>(sqlite3_column_int64(st, i)));
    case AttributeType::Integer64: return Value::int64(sqlite3_column_int64(st, i));
    case AttributeType::Boolean: return Value(sqlite3_column_int64(st, i) != 0);
    case AttributeType::Double: return Value(sqlite3_column_double(st, i));
    case AttributeType::Float: return Value(static_cast<float>(sqlite3_column_double(st, i)));
    case AttributeType::Date: return Value(Date{sqlite3_column_double(st, i)});
    case AttributeType::Decimal: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // Text that parses as a decimal wins. Otherwise, for instance for a column stored as a real
      // number, the double is converted.
      if (auto d = Decimal::parse(text ? text : "")) return Value(*d);
      return Value(Decimal::fromDouble(sqlite3_column_double(st, i)));
    }
    case AttributeType::String: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length comes from sqlite3_column_bytes called after sqlite3_column_text, so it counts
      // the converted text's bytes and embedded zero bytes are kept.
      return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case AttributeType::Binary: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Value(Data(p, p + n));
    }
    case AttributeType::Undefined: break;
  }
  // Undefined attributes fall back on the column's storage class. A blob, like any class not
  // listed, reads as a null Value.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value::int64(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: return Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
    default: return Value();
  }
}

}  // namespace platform::sqlstore
