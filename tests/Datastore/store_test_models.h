/*
 * Declares five test models on DbObject, sets up a bundle and class registry for them, provides
 * their SQL schema, and offers a small SQLite wrapper for checking results. Each model's
 * staticModelClass builds a ModelClass once, giving its table, identity property and typed
 * properties bound to its platform::Value members. Object properties name their target class by
 * string, and useStoreModels registers all five accessors together. RawDb opens its own
 * connection; exec applies multi-statement SQL such as kSchemaSql, and run prepares one statement,
 * binds positional arguments and collects the first column of each row.
 */
#pragma once

// Test models of the query, element and store tests, mapped by the annotation files in
// fixtures/store_models, and a raw SQLite database with their tables.
//
//   StoreT (table t): id, a, b, c, channel, title (serialized "headline", column title_col),
//                     f -> StoreF (column x), g -> StoreG (column g_id), kids: StoreK by t_id
//   StoreF (table f): fid (column y), d (column d_col), h -> StoreH (column h_id)
//   StoreG (table g): gid, e
//   StoreH (table h): hid, name
//   StoreK (table k): kid, name (column kname), parent -> StoreT (column t_id)

#include <sqlite3.h>

#include <string>
#include <vector>

#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ModelClass.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Value.h"
#include "tests/support/TestSupport.h"

class StoreT : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreT)
 public:
  platform::Value id, a, b, c, channel, title, f, g, kids;
};

class StoreF : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreF)
 public:
  platform::Value fid, d, h;
};

class StoreG : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreG)
 public:
  platform::Value gid, e;
};

class StoreH : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreH)
 public:
  platform::Value hid, name;
};

class StoreK : public DbObject {
  TOLLIVANCE_DB_MODEL(StoreK)
 public:
  platform::Value kid, name, parent;
};

// The function-local static reference makes the define callback run only on the first call; later
// calls return the same ModelClass. Passing DbObject::staticModelClass() as the parent ties each
// model's class into DbObject's.
inline const ModelClass& StoreT::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<StoreT>("StoreT", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("t").setIdentity("id");
    c.property("id", model_type::Number, &StoreT::id);
    c.property("a", model_type::String, &StoreT::a);
    c.property("b", model_type::Number, &StoreT::b);
    c.property("c", model_type::Number, &StoreT::c);
    c.property("channel", model_type::Number, &StoreT::channel);
    c.property("title", model_type::String, &StoreT::title);
    // Object-typed properties name their target class by string, so "StoreF" and "StoreG" must be
    // found by that name among the registered classes.
    c.property("f", model_type::object("StoreF"), &StoreT::f);
    c.property("g", model_type::object("StoreG"), &StoreT::g);
    // kids is the one property typed ForeignCollections; StoreK.parent points back to StoreT, so
    // the two models refer to each other.
    c.property("kids", model_type::ForeignCollections, &StoreT::kids);
  });
  return cls;
}

inline const ModelClass& StoreF::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<StoreF>("StoreF", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("f").setIdentity("fid");
    c.property("fid", model_type::Number, &StoreF::fid);
    c.property("d", model_type::String, &StoreF::d);
    c.property("h", model_type::object("StoreH"), &StoreF::h);
  });
  return cls;
}

inline const ModelClass& StoreG::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<StoreG>("StoreG", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("g").setIdentity("gid");
    c.property("gid", model_type::Number, &StoreG::gid);
    c.property("e", model_type::String, &StoreG::e);
  });
  return cls;
}

inline const ModelClass& StoreH::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<StoreH>("StoreH", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("h").setIdentity("hid");
    c.property("hid", model_type::Number, &StoreH::hid);
    c.property("name", model_type::String, &StoreH::name);
  });
  return cls;
}

inline const ModelClass& StoreK::staticModelClass() {
  static const ModelClass& cls = ModelClass::define<StoreK>("StoreK", DbObject::staticModelClass(), [](ModelClass& c) {
    c.setTableName("k").setIdentity("kid");
    c.property("kid", model_type::Number, &StoreK::kid);
    c.property("name", model_type::String, &StoreK::name);
    // Refers back to StoreT by name, closing the StoreT/StoreK cycle.
    c.property("parent", model_type::object("StoreT"), &StoreK::parent);
  });
  return cls;
}

namespace store_test {

inline std::string modelsBundlePath() {
  return tollivance_test::sourceDir() + "/tests/Datastore/fixtures/store_models";
}

// Points the main bundle at the annotation files and registers the classes by name.
inline void useStoreModels() {
  platform::Bundle::setMainBundlePath(modelsBundlePath());
  // Passes the accessors themselves, not the ModelClass objects they return.
  ModelClass::registerClasses({&StoreT::staticModelClass, &StoreF::staticModelClass, &StoreG::staticModelClass,
                               &StoreH::staticModelClass, &StoreK::staticModelClass});
}

// The tables of the test models.
inline const char* kSchemaSql =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, c INTEGER, channel INTEGER, title_col TEXT,"
    " x INTEGER, g_id INTEGER, t_id INTEGER);"
    "CREATE TABLE f (y INTEGER PRIMARY KEY, d_col TEXT, h_id INTEGER);"
    "CREATE TABLE g (gid INTEGER PRIMARY KEY, e TEXT);"
    "CREATE TABLE h (hid INTEGER PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE k (kid INTEGER PRIMARY KEY, kname TEXT, t_id INTEGER);"
    "CREATE TABLE logs (logId INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, identifier TEXT, action INTEGER,"
    " createdDate INTEGER);";

// A raw SQLite connection: prepares a statement, binds values by position, and answers the
// first column of every row (or the error).
class RawDb {
 public:
  // The default ":memory:" gives each RawDb a private in-memory database that disappears when it
  // closes.
  explicit RawDb(const std::string& path = ":memory:") { sqlite3_open(path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  // Copying is deleted so that only one object ever closes db_.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // sqlite3_exec runs every semicolon-separated statement in order, so the whole of kSchemaSql can
  // be applied in a single call. lastError_ is only overwritten when SQLite returns a message and
  // is never cleared on success.
  bool exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (message) {
      lastError_ = message;
      sqlite3_free(message);
    }
    return rc == SQLITE_OK;
  }

  // In parameterNames, "?" stands for a parameter with no name. In firstColumn, the text "NULL"
  // stands for an SQL NULL, so it cannot be told apart from a stored text value 'NULL'.
  struct Result {
    bool ok = false;
    std::string error;
    int parameterCount = 0;
    std::vector<std::string> parameterNames;
    std::vector<std::string> firstColumn;
  };

  // Only the first statement in sql is prepared. For example, "SELECT ?1 + ?2" with arguments [5]
  // gives parameterCount 2 and names "?1" and "?2"; only ?1 is bound, so the sum is NULL and
  // firstColumn is ["NULL"].
  Result run(const std::string& sql, const platform::Array& arguments) {
    Result result;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      result.error = sqlite3_errmsg(db_);
      return result;
    }
    result.parameterCount = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= result.parameterCount; ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      result.parameterNames.push_back(name ? name : "?");
      // Arguments beyond parameterCount are ignored. Parameters with no matching argument stay
      // unbound, which SQLite treats as NULL.
      if (static_cast<std::size_t>(i) <= arguments.size()) bind(stmt, i, arguments[static_cast<std::size_t>(i - 1)]);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // sqlite3_column_text turns numbers into text, so an integer 7 appears as "7".
      result.firstColumn.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    // ok is true only when stepping ends with SQLITE_DONE. Rows read before an error stay in
    // firstColumn.
    result.ok = rc == SQLITE_DONE;
    if (!result.ok) result.error = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return result;
  }

  // The returned pointer stays owned by this RawDb and is invalid once it is destroyed.
  sqlite3* handle() const { return db_; }
  const std::string& lastError() const { return lastError_; }

 private:
  // Checks run in order: number, string, decimal. Any other value, such as an object or an array,
  // is bound as NULL.
  static void bind(sqlite3_stmt* stmt, int index, const platform::Value& v) {
    if (const platform::Number* n = v.asNumber()) {
      if (n->isFloatingPoint()) sqlite3_bind_double(stmt, index, n->asDouble());
      else sqlite3_bind_int64(stmt, index, n->asInt64());
    } else if (const std::string* s = v.asString()) {
      // SQLITE_TRANSIENT makes SQLite copy the text, because s points into a Value that the caller
      // still owns.
      sqlite3_bind_text(stmt, index, s->c_str(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else if (auto d = v.asDecimal()) {
      sqlite3_bind_double(stmt, index, d->doubleValue());
    } else {
      sqlite3_bind_null(stmt, index);
    }
  }

  sqlite3* db_ = nullptr;
  std::string lastError_;
};

}  // namespace store_test
