#include "platform/coredata/NSPersistentStoreCoordinator.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "platform/crypto/Random.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/NotificationCenter.h"

namespace platform {

namespace {

Error storeError(long long code, const std::string& text) {
  return Error::withDescription(kCocoaErrorDomain, code, text);
}

std::string quoteIdent(const std::string& s) { return "\"" + s + "\""; }  // names are plain identifiers
std::string tableName(const NSEntityDescription& e) { return quoteIdent("Z_" + e.name()); }
std::string tableName(const std::string& e) { return quoteIdent("Z_" + e); }
std::string attrColumn(const std::string& a) { return quoteIdent("A_" + a); }
std::string relColumn(const std::string& r) { return quoteIdent("R_" + r); }

const char* sqlType(AttributeType t) {
  switch (t) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean: return "INTEGER";
    case AttributeType::Double:
    case AttributeType::Float:
    case AttributeType::Date: return "REAL";
    case AttributeType::Decimal:
    case AttributeType::String: return "TEXT";
    case AttributeType::Binary: return "BLOB";
    case AttributeType::Undefined: break;
  }
  return "";
}

bool isPlainWord(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// The schema the store keeps: what decides whether a stored file fits a model.
Value schemaOf(const NSManagedObjectModel& model) {
  Dictionary entities;
  for (const auto& e : model.entities()) {
    Dictionary attrs, rels;
    for (const auto& a : e->attributes()) {
      Dictionary d;
      d.set("type", Value(attributeTypeName(a->attributeType())));
      d.set("optional", Value(a->isOptional()));
      attrs.set(a->name(), Value(std::move(d)));
    }
    for (const auto& r : e->relationships()) {
      Dictionary d;
      d.set("destination", Value(r->destinationEntityName()));
      d.set("toMany", Value(r->isToMany()));
      d.set("optional", Value(r->isOptional()));
      rels.set(r->name(), Value(std::move(d)));
    }
    Dictionary ed;
    ed.set("attributes", Value(std::move(attrs)));
    ed.set("relationships", Value(std::move(rels)));
    entities.set(e->name(), Value(std::move(ed)));
  }
  return Value(std::move(entities));
}

void bindValue(sqlite3_stmt* st, int i, const Value& v, AttributeType t) {
  if (v.isNull()) {
    sqlite3_bind_null(st, i);
    return;
  }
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
      if (v.isNumber() || v.isDecimal() || v.isString()) sqlite3_bind_int64(st, i, v.longLongValue());
      else if (v.isDate()) sqlite3_bind_double(st, i, v.asDate()->timeIntervalSince1970);
      else sqlite3_bind_null(st, i);
      return;
    case AttributeType::Double:
    case AttributeType::Float:
    case AttributeType::Decimal:
    case AttributeType::Date:
      if (v.isDate()) sqlite3_bind_double(st, i, v.asDate()->timeIntervalSince1970);
      else if (t == AttributeType::Decimal && v.isDecimal())
        sqlite3_bind_text(st, i, v.asDecimal()->description().c_str(), -1, SQLITE_TRANSIENT);
      else if (v.isNumber() || v.isDecimal() || v.isString()) sqlite3_bind_double(st, i, v.doubleValue());
      else sqlite3_bind_null(st, i);
      return;
    default:
      break;
  }
  // Untyped (or text / binary columns): by the value's own kind.
  if (const std::string* s = v.asString()) sqlite3_bind_text(st, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  else if (const Data* d = v.asData())
    sqlite3_bind_blob(st, i, d->empty() ? "" : static_cast<const void*>(d->data()), static_cast<int>(d->size()), SQLITE_TRANSIENT);
  else if (v.isDate()) sqlite3_bind_double(st, i, v.asDate()->timeIntervalSince1970);
  else if (v.isDecimal()) sqlite3_bind_double(st, i, v.doubleValue());
  else if (const Number* n = v.asNumber()) {
    if (n->isFloatingPoint()) sqlite3_bind_double(st, i, n->d);
    else sqlite3_bind_int64(st, i, v.longLongValue());
  } else sqlite3_bind_null(st, i);
}

Value columnValue(sqlite3_stmt* st, int i, AttributeType t) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return Value();
  switch (t) {
    case AttributeType::Integer16:
    case AttributeType::Integer32: return Value::int32(static_cast<std::int32_t>(sqlite3_column_int64(st, i)));
    case AttributeType::Integer64: return Value::int64(sqlite3_column_int64(st, i));
    case AttributeType::Boolean: return Value(sqlite3_column_int64(st, i) != 0);
    case AttributeType::Double: return Value(sqlite3_column_double(st, i));
    case AttributeType::Float: return Value(static_cast<float>(sqlite3_column_double(st, i)));
    case AttributeType::Date: return Value(Date{sqlite3_column_double(st, i)});
    case AttributeType::Decimal: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      if (auto d = Decimal::parse(text ? text : "")) return Value(*d);
      return Value(Decimal::fromDouble(sqlite3_column_double(st, i)));
    }
    case AttributeType::String: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return Value(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
    }
    case AttributeType::Binary: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Value(Data(p, p + n));
    }
    case AttributeType::Undefined: break;
  }
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value::int64(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: return Value(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
    default: return Value();
  }
}

// cd_strop(op, options, a, b): the predicate's string operators, so SQL answers as memory does.
void sqlStringOperation(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[2]) == SQLITE_NULL || sqlite3_value_type(argv[3]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  auto op = static_cast<PredicateOperator>(sqlite3_value_int(argv[0]));
  auto options = static_cast<unsigned>(sqlite3_value_int(argv[1]));
  std::string a(reinterpret_cast<const char*>(sqlite3_value_text(argv[2])), sqlite3_value_bytes(argv[2]));
  std::string b(reinterpret_cast<const char*>(sqlite3_value_text(argv[3])), sqlite3_value_bytes(argv[3]));
  sqlite3_result_int(ctx, NSPredicate::stringOperation(op, a, b, options) ? 1 : 0);
}

void sqlFold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_value(ctx, argv[0]);
    return;
  }
  std::string a(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])), sqlite3_value_bytes(argv[0]));
  std::string f = NSPredicate::fold(a, static_cast<unsigned>(sqlite3_value_int(argv[1])));
  sqlite3_result_text(ctx, f.c_str(), static_cast<int>(f.size()), SQLITE_TRANSIENT);
}

}  // namespace

// ---- the store's connection ----

struct NSPersistentStore::Impl {
  sqlite3* db = nullptr;
  std::shared_ptr<NSManagedObjectModel> model;
  std::map<std::string, sqlite3_stmt*> statements;
  bool ubiquitous = false;
  std::int64_t lastSeenChange = 0;

  ~Impl() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }

  std::string lastError() const { return db ? sqlite3_errmsg(db) : "no database"; }

  // A cached prepared statement, reset and with its bindings cleared.
  sqlite3_stmt* prepare(const std::string& sql, Error* error) {
    auto it = statements.find(sql);
    if (it != statements.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + lastError());
      return nullptr;
    }
    if (statements.size() > 256) {
      for (auto& [s, old] : statements) sqlite3_finalize(old);
      statements.clear();
    }
    statements[sql] = st;
    return st;
  }

  bool exec(const std::string& sql, Error* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      if (error) *error = storeError(kPersistentStoreOperationError, std::string("SQL error: ") + (message ? message : ""));
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  bool step(sqlite3_stmt* st, Error* error) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + lastError());
    return false;
  }

  bool tableExists(const std::string& name) {
    sqlite3_stmt* st = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", nullptr);
    if (!st) return false;
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_reset(st);
    return found;
  }

  bool createEntityTable(const NSEntityDescription& e, Error* error) {
    std::string sql = "CREATE TABLE " + tableName(e) + " (Z_PK INTEGER PRIMARY KEY, Z_OPT INTEGER";
    for (const auto& a : e.attributes()) sql += ", " + attrColumn(a->name()) + " " + sqlType(a->attributeType());
    for (const auto& r : e.relationships())
      if (!r->isToMany()) sql += ", " + relColumn(r->name()) + " INTEGER";
    sql += ")";
    if (!exec(sql, error)) return false;
    for (const auto& r : e.relationships())
      if (!r->isToMany() && !createIndex(e, r->name(), error)) return false;
    return insertPrimaryKeyRow(e.name(), error);
  }

  bool createIndex(const NSEntityDescription& e, const std::string& rel, Error* error) {
    return exec("CREATE INDEX IF NOT EXISTS " + quoteIdent("I_" + e.name() + "_" + rel) + " ON " + tableName(e) + " (" +
                    relColumn(rel) + ")",
                error);
  }

  bool insertPrimaryKeyRow(const std::string& entity, Error* error) {
    sqlite3_stmt* st = prepare("INSERT OR IGNORE INTO Z_PRIMARYKEY (Z_ENT, Z_MAX) VALUES (?, 0)", error);
    if (!st) return false;
    sqlite3_bind_text(st, 1, entity.c_str(), -1, SQLITE_TRANSIENT);
    return step(st, error);
  }

  bool writeMetadata(const std::string& identifier, Error* error) {
    auto json = JSONSerialization::dataWithJSONObject(Value(Array{schemaOf(*model)}));
    if (!json) return false;
    sqlite3_stmt* st = prepare("INSERT OR REPLACE INTO Z_METADATA (Z_VERSION, Z_UUID, Z_SCHEMA) VALUES (1, ?, ?)", error);
    if (!st) return false;
    sqlite3_bind_text(st, 1, identifier.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, reinterpret_cast<const char*>(json->data()), static_cast<int>(json->size()), SQLITE_TRANSIENT);
    return step(st, error);
  }

  // Brings a stored schema to the model, when that can be inferred.
  bool migrate(const Value& stored, bool mayMigrate, std::string& identifier, Error* error) {
    Value current = schemaOf(*model);
    if (stored == current) return true;
    if (!mayMigrate) {
      if (error)
        *error = storeError(kPersistentStoreIncompatibleVersionHashError,
                            "The model used to open the store is incompatible with the one used to create the store");
      return false;
    }
    auto cannot = [&](const std::string& why) {
      if (error)
        *error = storeError(kMigrationMissingSourceModelError, "Cannot infer a mapping for the stored model: " + why);
      return false;
    };
    std::vector<std::string> statementsToRun;
    struct Fill {
      std::string table, column;
      Value value;
      AttributeType type;
    };
    std::vector<Fill> fills;
    std::vector<const NSEntityDescription*> newEntities;
    const Dictionary* storedEntities = stored.asDictionary();
    if (!storedEntities) return cannot("the stored schema is unreadable");
    for (const auto& e : model->entities()) {
      const Value& se = storedEntities->get(e->name());
      if (se.isNull()) {
        newEntities.push_back(e.get());
        continue;
      }
      const Dictionary* sattrs = se["attributes"].asDictionary();
      const Dictionary* srels = se["relationships"].asDictionary();
      if (!sattrs || !srels) return cannot("the stored schema is unreadable");
      for (const auto& a : e->attributes()) {
        const Value& sa = sattrs->get(a->name());
        if (sa.isNull()) {
          if (!a->isOptional() && a->defaultValue().isNull())
            return cannot(e->name() + "." + a->name() + " is required and has no default");
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " ADD COLUMN " + attrColumn(a->name()) + " " +
                                    sqlType(a->attributeType()));
          if (!a->defaultValue().isNull())
            fills.push_back({tableName(*e), attrColumn(a->name()), a->defaultValue(), a->attributeType()});
        } else if (sa["type"].stringValue() != attributeTypeName(a->attributeType())) {
          return cannot(e->name() + "." + a->name() + " changed its type");
        }
      }
      for (const auto& [name, sa] : *sattrs)
        if (!e->attributeNamed(name))
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " DROP COLUMN " + attrColumn(name));
      for (const auto& r : e->relationships()) {
        const Value& sr = srels->get(r->name());
        if (sr.isNull()) {
          if (!r->isOptional()) return cannot(e->name() + "." + r->name() + " is a new required relationship");
          if (!r->isToMany()) {
            statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " ADD COLUMN " + relColumn(r->name()) + " INTEGER");
            statementsToRun.push_back("CREATE INDEX IF NOT EXISTS " + quoteIdent("I_" + e->name() + "_" + r->name()) +
                                      " ON " + tableName(*e) + " (" + relColumn(r->name()) + ")");
          }
        } else if (sr["destination"].stringValue() != r->destinationEntityName() ||
                   sr["toMany"].boolValue() != r->isToMany()) {
          return cannot(e->name() + "." + r->name() + " changed its destination or kind");
        }
      }
      for (const auto& [name, sr] : *srels)
        if (!e->relationshipNamed(name) && !sr["toMany"].boolValue()) {
          statementsToRun.push_back("DROP INDEX IF EXISTS " + quoteIdent("I_" + e->name() + "_" + name));
          statementsToRun.push_back("ALTER TABLE " + tableName(*e) + " DROP COLUMN " + relColumn(name));
        }
    }
    for (const auto& [name, se] : *storedEntities)
      if (!model->entityNamed(name)) statementsToRun.push_back("DROP TABLE IF EXISTS " + tableName(name));

    if (!exec("BEGIN IMMEDIATE", error)) return false;
    auto rollback = [&] {
      exec("ROLLBACK", nullptr);
      return false;
    };
    for (const auto& e : newEntities)
      if (!createEntityTable(*e, error)) return rollback();
    for (const auto& sql : statementsToRun)
      if (!exec(sql, error)) return rollback();
    for (const auto& f : fills) {
      sqlite3_stmt* st = prepare("UPDATE " + f.table + " SET " + f.column + " = ?", error);
      if (!st) return rollback();
      bindValue(st, 1, f.value, f.type);
      if (!step(st, error)) return rollback();
    }
    if (!writeMetadata(identifier, error)) return rollback();
    return exec("COMMIT", error) || rollback();
  }

  bool open(const std::string& path, const Dictionary& options, std::string& identifier, Error* error) {
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      if (error) *error = storeError(kPersistentStoreOpenError, "Cannot open the store at " + path + ": " + lastError());
      return false;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_create_function_v2(db, "cd_strop", 4, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlStringOperation,
                               nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "cd_fold", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlFold, nullptr,
                               nullptr, nullptr);
    // A file that is not a database shows here.
    if (!exec("SELECT count(*) FROM sqlite_master", nullptr)) {
      if (error) *error = storeError(kFileReadCorruptFileError, "The store at " + path + " is not a database");
      return false;
    }
    if (const Dictionary* pragmas = options.get(kSQLitePragmasOption).asDictionary()) {
      for (const auto& [name, value] : *pragmas) {
        std::string v = value.stringValue();
        // Pragmas cannot take bound parameters: only plain names and values are passed on.
        if (!isPlainWord(name) || !isPlainWord(v)) {
          if (error) *error = storeError(kPersistentStoreOpenError, "Refused pragma " + name);
          return false;
        }
        if (!exec("PRAGMA " + name + " = " + v, error)) return false;
      }
    }
    bool mayMigrate = options.get(kMigratePersistentStoresAutomaticallyOption).boolValue() &&
                      options.get(kInferMappingModelAutomaticallyOption).boolValue();
    if (!tableExists("Z_METADATA")) {
      if (!exec("BEGIN IMMEDIATE", error)) return false;
      bool ok = exec("CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID TEXT, Z_SCHEMA TEXT)", error) &&
                exec("CREATE TABLE Z_PRIMARYKEY (Z_ENT TEXT PRIMARY KEY, Z_MAX INTEGER)", error) &&
                exec("CREATE TABLE Z_CHANGELOG (Z_SEQ INTEGER PRIMARY KEY AUTOINCREMENT, Z_PEER TEXT, Z_ENT TEXT, "
                     "Z_PK INTEGER, Z_KIND INTEGER)",
                     error);
      for (const auto& e : model->entities()) ok = ok && createEntityTable(*e, error);
      ok = ok && writeMetadata(identifier, error);
      if (!ok) {
        exec("ROLLBACK", nullptr);
        return false;
      }
      return exec("COMMIT", error);
    }
    sqlite3_stmt* st = prepare("SELECT Z_UUID, Z_SCHEMA FROM Z_METADATA WHERE Z_VERSION = 1", error);
    if (!st) return false;
    Value stored;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const char* uuid = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      if (uuid) identifier = uuid;
      const auto* text = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 1));
      Data json(text, text + sqlite3_column_bytes(st, 1));
      if (auto parsed = JSONSerialization::JSONObjectWithData(json)) stored = (*parsed)[0];
    }
    sqlite3_reset(st);
    return migrate(stored, mayMigrate, identifier, error);
  }
};

NSPersistentStore::~NSPersistentStore() = default;

std::string NSPersistentStore::description() const {
  return "<NSPersistentStore: " + type_ + " " + (url_ ? url_->path() : std::string("(memory)")) + ">";
}

// ---- ids ----

NSManagedObjectID::NSManagedObjectID(std::shared_ptr<const NSEntityDescription> entity, std::int64_t pk,
                                     std::string store)
    : entity_(std::move(entity)), pk_(pk), store_(std::move(store)) {}

std::string NSManagedObjectID::URIRepresentation() const {
  std::int64_t pk = pk_.load();
  if (pk == 0) return "x-coredata:///" + entity_->name() + "/t" + std::to_string(tempNumber_);
  return "x-coredata://" + store_ + "/" + entity_->name() + "/p" + std::to_string(pk);
}

std::string NSManagedObjectID::description() const { return "<" + URIRepresentation() + ">"; }

// ---- coordinator ----

std::shared_ptr<NSPersistentStoreCoordinator> NSPersistentStoreCoordinator::create(
    std::shared_ptr<NSManagedObjectModel> model) {
  return std::make_shared<NSPersistentStoreCoordinator>(std::move(model));
}

NSPersistentStoreCoordinator::NSPersistentStoreCoordinator(std::shared_ptr<NSManagedObjectModel> model)
    : model_(model ? std::move(model) : NSManagedObjectModel::modelWithJSON(Value(Dictionary{{"entities", Value(Array{})}}))),
      peer_(makeUUIDString()),
      alive_(std::make_shared<bool>(true)) {}

NSPersistentStoreCoordinator::~NSPersistentStoreCoordinator() { *alive_ = false; }

std::vector<std::shared_ptr<NSPersistentStore>> NSPersistentStoreCoordinator::persistentStores() const {
  std::lock_guard lock(mutex_);
  return stores_;
}

std::shared_ptr<NSPersistentStore> NSPersistentStoreCoordinator::addPersistentStoreWithType(
    const std::string& type, const std::string& configuration, const std::optional<Url>& url, const Dictionary& options,
    Error* error) {
  (void)configuration;
  std::lock_guard lock(mutex_);
  if (type != kSQLiteStoreType && type != kInMemoryStoreType) {
    if (error) *error = storeError(kPersistentStoreInvalidTypeError, "Unknown store type " + type);
    return nullptr;
  }
  if (!stores_.empty()) {
    // One store serves every entity here.
    if (error) *error = storeError(kPersistentStoreOperationError, "The coordinator already has a store");
    return nullptr;
  }
  std::string path = ":memory:";
  if (type == kSQLiteStoreType) {
    if (!url || !url->isFileURL()) {
      if (error) *error = storeError(kPersistentStoreOpenError, "A SQLite store needs a file URL");
      return nullptr;
    }
    path = url->path();
    // Ubiquitous content lives in the container, in a folder named after the content name,
    // where every stack with the same content name and container shares it, whatever its
    // local store is called.
    const Value& content = options.get(kPersistentStoreUbiquitousContentNameKey);
    const Value& container = options.get(kPersistentStoreUbiquitousContentURLKey);
    if (content.isString() && container.isString()) {
      std::string folder = *content.asString();
      for (char& c : folder)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) c = '_';
      if (folder.empty() || folder == "." || folder == "..") folder = "_";
      std::string dir = *container.asString();
      if (auto parsed = Url::URLWithString(dir); parsed && parsed->isFileURL()) dir = parsed->path();
      dir += "/" + folder;
      Error dirError;
      if (!FileManager::defaultManager().createDirectoryAtPath(dir, true, &dirError)) {
        if (error) *error = dirError;
        return nullptr;
      }
      path = dir + "/" + kUbiquitousContentFileName;
    }
  }
  auto store = std::make_shared<NSPersistentStore>();
  store->type_ = type;
  store->url_ = type == kSQLiteStoreType ? url : std::nullopt;
  store->options_ = options;
  store->identifier_ = makeUUIDString();
  store->impl_ = std::make_unique<NSPersistentStore::Impl>();
  store->impl_->model = model_;
  if (!store->impl_->open(path, options, store->identifier_, error)) return nullptr;
  store->impl_->ubiquitous = !options.get(kPersistentStoreUbiquitousContentNameKey).isNull() && type == kSQLiteStoreType;
  if (store->impl_->ubiquitous) {
    sqlite3_stmt* st = store->impl_->prepare("SELECT coalesce(max(Z_SEQ), 0) FROM Z_CHANGELOG", nullptr);
    if (st && sqlite3_step(st) == SQLITE_ROW) store->impl_->lastSeenChange = sqlite3_column_int64(st, 0);
    if (st) sqlite3_reset(st);
    // Another stack's saves are looked for every second on the main loop while this coordinator lives.
    std::weak_ptr<NSPersistentStoreCoordinator> weak =
        std::static_pointer_cast<NSPersistentStoreCoordinator>(shared_from_this());
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakPoll = poll;
    *poll = [weak, weakPoll] {
      auto self = weak.lock();
      if (!self || self->persistentStores().empty()) return;
      self->importUbiquitousChanges();
      DispatchQueue::main().after(1.0, [weakPoll] {
        if (auto p = weakPoll.lock()) (*p)();
      });
    };
    DispatchQueue::main().after(1.0, [weakPoll] {
      if (auto p = weakPoll.lock()) (*p)();
    });
    // The coordinator owns the poller; once it is gone, pending calls find nothing to run.
    pollers_.push_back(poll);
  }
  stores_.push_back(store);
  return store;
}

bool NSPersistentStoreCoordinator::removePersistentStore(const std::shared_ptr<NSPersistentStore>& store, Error* error) {
  std::lock_guard lock(mutex_);
  auto it = std::find(stores_.begin(), stores_.end(), store);
  if (it == stores_.end()) {
    if (error) *error = storeError(kPersistentStoreOperationError, "The store is not one of this coordinator's");
    return false;
  }
  stores_.erase(it);
  return true;
}

std::shared_ptr<NSPersistentStore> NSPersistentStoreCoordinator::storeLocked(Error* error) const {
  if (stores_.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, "The coordinator has no persistent stores");
    return nullptr;
  }
  return stores_.front();
}

ObjectIDPtr NSPersistentStoreCoordinator::newTemporaryID(const std::shared_ptr<const NSEntityDescription>& entity) {
  std::lock_guard lock(mutex_);
  auto id = std::make_shared<NSManagedObjectID>(entity, 0, "");
  id->tempNumber_ = nextTemp_++;
  return id;
}

ObjectIDPtr NSPersistentStoreCoordinator::objectIDFor(const std::shared_ptr<const NSEntityDescription>& entity,
                                                      std::int64_t pk) {
  std::lock_guard lock(mutex_);
  auto& byKey = ids_[entity.get()];
  auto& slot = byKey[pk];
  if (auto existing = slot.lock()) return existing;
  auto store = storeLocked(nullptr);
  auto id = std::make_shared<NSManagedObjectID>(entity, pk, store ? store->identifier() : "");
  slot = id;
  return id;
}

ObjectIDPtr NSPersistentStoreCoordinator::managedObjectIDForURIRepresentation(const std::string& uri) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(nullptr);
  std::string prefix = "x-coredata://" + (store ? store->identifier() : std::string("?")) + "/";
  if (!store || uri.rfind(prefix, 0) != 0) return nullptr;
  std::string rest = uri.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash + 2 > rest.size() || rest[slash + 1] != 'p') return nullptr;
  auto entity = model_->entityNamed(rest.substr(0, slash));
  if (!entity) return nullptr;
  std::string digits = rest.substr(slash + 2);
  if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return nullptr;
  return objectIDFor(entity, std::stoll(digits));
}

bool NSPersistentStoreCoordinator::obtainPermanentIDs(const std::vector<ObjectIDPtr>& ids, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return false;
  auto& impl = *store->impl_;
  std::map<const NSEntityDescription*, std::vector<ObjectIDPtr>> byEntity;
  for (const auto& id : ids)
    if (id && id->isTemporaryID()) byEntity[id->entity().get()].push_back(id);
  if (byEntity.empty()) return true;
  bool own = sqlite3_get_autocommit(impl.db) != 0;
  if (own && !impl.exec("BEGIN IMMEDIATE", error)) return false;
  std::vector<std::pair<ObjectIDPtr, std::int64_t>> assigned;
  for (auto& [entity, list] : byEntity) {
    sqlite3_stmt* st = impl.prepare("UPDATE Z_PRIMARYKEY SET Z_MAX = Z_MAX + ? WHERE Z_ENT = ? RETURNING Z_MAX", error);
    if (!st) break;
    sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(list.size()));
    sqlite3_bind_text(st, 2, entity->name().c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_ROW) {
      if (error) *error = storeError(kPersistentStoreOperationError, "Cannot allocate keys: " + impl.lastError());
      sqlite3_reset(st);
      if (own) impl.exec("ROLLBACK", nullptr);
      return false;
    }
    std::int64_t last = sqlite3_column_int64(st, 0);
    sqlite3_step(st);
    sqlite3_reset(st);
    std::int64_t first = last - static_cast<std::int64_t>(list.size()) + 1;
    for (std::size_t i = 0; i < list.size(); ++i) assigned.emplace_back(list[i], first + static_cast<std::int64_t>(i));
  }
  if (own && !impl.exec("COMMIT", error)) {
    impl.exec("ROLLBACK", nullptr);
    return false;
  }
  for (auto& [id, pk] : assigned) {
    id->store_ = store->identifier();
    id->pk_.store(pk);
    ids_[id->entity().get()][pk] = id;
  }
  return true;
}

// ---- SQL for predicates ----

namespace {

struct SqlParam {
  Value value;
  AttributeType type;
};

struct Operand {
  enum class Kind { Column, Reference, Constant, Invalid } kind = Kind::Invalid;
  std::string sql;
  const NSAttributeDescription* attribute = nullptr;
  Value constant;
};

class SqlBuilder {
 public:
  SqlBuilder(const NSEntityDescription& entity) : entity_(entity) {}

  std::string joins;
  std::vector<SqlParam> params;
  std::string error;

  // Resolves a key path to a column, joining through to-one relationships.
  Operand keyPath(const std::string& path) {
    Operand o;
    const NSEntityDescription* entity = &entity_;
    std::string alias = "t0";
    std::size_t start = 0;
    while (true) {
      std::size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      bool last = dot == std::string::npos;
      if (key == "self" || key == "SELF") {
        if (!last) {
          start = dot + 1;
          continue;
        }
        o.kind = Operand::Kind::Reference;
        o.sql = alias + ".Z_PK";
        return o;
      }
      if (auto a = entity->attributeNamed(key)) {
        if (!last) break;
        o.kind = Operand::Kind::Column;
        o.attribute = a;
        o.sql = alias + "." + attrColumn(key);
        if (a->attributeType() == AttributeType::Decimal) o.sql = "CAST(" + o.sql + " AS REAL)";
        return o;
      }
      auto r = entity->relationshipNamed(key);
      if (!r || r->isToMany()) break;
      if (last) {
        o.kind = Operand::Kind::Reference;
        o.sql = alias + "." + relColumn(key);
        return o;
      }
      std::string joinKey = alias + "." + key;
      auto it = aliases_.find(joinKey);
      if (it == aliases_.end()) {
        std::string next = "j" + std::to_string(aliases_.size() + 1);
        joins += " LEFT JOIN " + tableName(*r->destinationEntity()) + " " + next + " ON " + next + ".Z_PK = " + alias +
                 "." + relColumn(key);
        it = aliases_.emplace(joinKey, next).first;
      }
      alias = it->second;
      entity = r->destinationEntity();
      start = dot + 1;
    }
    if (error.empty()) error = "Unsupported key path in a fetch: " + path;
    return o;
  }

  Operand operand(const NSExpression& e) {
    switch (e.kind) {
      case NSExpression::Kind::KeyPath: return keyPath(e.keyPath);
      case NSExpression::Kind::EvaluatedObject: return keyPath("self");
      case NSExpression::Kind::Constant: {
        Operand o;
        o.kind = Operand::Kind::Constant;
        o.constant = e.constant;
        return o;
      }
      case NSExpression::Kind::Aggregate: {
        Operand o;
        o.kind = Operand::Kind::Constant;
        o.constant = e.evaluate(Value());
        return o;
      }
    }
    return Operand();
  }

  static Value keyOf(const Value& v) {
    Value n = v;
    if (auto kv = v.asObject<KeyValueObject>()) n = kv->identity();
    if (auto id = n.asObject<NSManagedObjectID>()) return Value::int64(id->isTemporaryID() ? -1 : id->primaryKey());
    return n;
  }

  // The SQL of an operand; constants become parameters typed after the other side.
  std::string sqlOf(const Operand& o, const Operand& other, unsigned options) {
    if (o.kind != Operand::Kind::Constant) {
      if (options && o.kind == Operand::Kind::Column) return "cd_fold(" + o.sql + ", " + std::to_string(options) + ")";
      return o.sql;
    }
    Value v = o.constant;
    AttributeType type = AttributeType::Undefined;
    if (other.kind == Operand::Kind::Reference) {
      v = keyOf(v);
      type = AttributeType::Integer64;
    } else if (other.attribute) {
      type = other.attribute->attributeType();
      if (type == AttributeType::Decimal) type = AttributeType::Double;
    }
    if (v.isBool()) v = Value::int64(v.boolValue() ? 1 : 0);
    params.push_back({v, type});
    if (options) return "cd_fold(?, " + std::to_string(options) + ")";
    return "?";
  }

  std::string listParam(const Value& list, const Operand& other, unsigned options) {
    const std::vector<Value>* values = list.asArray();
    if (!values && list.asSet()) values = &list.asSet()->values();
    Array json;
    if (values) {
      for (const auto& v : *values) {
        Value k = other.kind == Operand::Kind::Reference ? keyOf(v) : v;
        if (k.isBool()) k = Value::int64(k.boolValue() ? 1 : 0);
        if (k.isDate()) k = Value(k.asDate()->timeIntervalSince1970);
        if (k.isDecimal()) k = Value(k.doubleValue());
        if (k.isString() || k.isNumber()) json.push_back(k);
      }
    }
    auto data = JSONSerialization::dataWithJSONObject(Value(std::move(json)));
    params.push_back({Value(std::string(data ? std::string(data->begin(), data->end()) : "[]")), AttributeType::String});
    if (options) return "(SELECT cd_fold(value, " + std::to_string(options) + ") FROM json_each(?))";
    return "(SELECT value FROM json_each(?))";
  }

  std::string predicate(const NSPredicate& p) {
    switch (p.kind()) {
      case NSPredicate::Kind::True: return "1";
      case NSPredicate::Kind::False: return "0";
      case NSPredicate::Kind::Not: return p.subpredicates().empty() ? "0" : "NOT (" + predicate(*p.subpredicates()[0]) + ")";
      case NSPredicate::Kind::And:
      case NSPredicate::Kind::Or: {
        if (p.subpredicates().empty()) return p.kind() == NSPredicate::Kind::And ? "1" : "0";
        std::string s = "(";
        for (std::size_t i = 0; i < p.subpredicates().size(); ++i) {
          if (i) s += p.kind() == NSPredicate::Kind::And ? " AND " : " OR ";
          s += predicate(*p.subpredicates()[i]);
        }
        return s + ")";
      }
      case NSPredicate::Kind::Comparison: break;
    }
    Operand l = operand(p.leftExpression()), r = operand(p.rightExpression());
    if (!error.empty()) return "0";
    if (l.kind == Operand::Kind::Constant && r.kind == Operand::Kind::Constant)
      return p.evaluateWithObject(Value()) ? "1" : "0";
    unsigned opts = p.options();
    bool textual = (l.attribute && l.attribute->attributeType() == AttributeType::String) ||
                   (r.attribute && r.attribute->attributeType() == AttributeType::String) ||
                   l.constant.isString() || r.constant.isString();
    if (!textual) opts = 0;
    auto op = p.predicateOperator();
    switch (op) {
      case PredicateOperator::EqualTo:
      case PredicateOperator::NotEqualTo: {
        std::string a = sqlOf(l, r, opts), b = sqlOf(r, l, opts);
        return "(" + a + (op == PredicateOperator::EqualTo ? " IS " : " IS NOT ") + b + ")";
      }
      case PredicateOperator::LessThan:
      case PredicateOperator::LessThanOrEqual:
      case PredicateOperator::GreaterThan:
      case PredicateOperator::GreaterThanOrEqual: {
        static const char* sym[] = {"<", "<=", ">", ">="};
        std::string a = sqlOf(l, r, opts), b = sqlOf(r, l, opts);
        return "(" + a + " " + sym[static_cast<int>(op)] + " " + b + ")";
      }
      case PredicateOperator::Like:
      case PredicateOperator::BeginsWith:
      case PredicateOperator::EndsWith:
      case PredicateOperator::Contains: {
        if (l.kind == Operand::Kind::Reference || r.kind == Operand::Kind::Reference) break;
        std::string a = sqlOf(l, r, 0), b = sqlOf(r, l, 0);
        return "cd_strop(" + std::to_string(static_cast<int>(op)) + ", " + std::to_string(p.options()) + ", " + a +
               ", " + b + ")";
      }
      case PredicateOperator::In: {
        if (r.kind != Operand::Kind::Constant || !(r.constant.isArray() || r.constant.isSet())) break;
        std::string a = sqlOf(l, r, opts);
        return "(" + a + " IN " + listParam(r.constant, l, opts) + ")";
      }
      case PredicateOperator::Between: {
        const Array* bounds = r.constant.asArray();
        if (r.kind != Operand::Kind::Constant || !bounds || bounds->size() != 2) break;
        std::string a = sqlOf(l, r, 0);
        Operand lo, hi;
        lo.kind = hi.kind = Operand::Kind::Constant;
        lo.constant = (*bounds)[0];
        hi.constant = (*bounds)[1];
        std::string x = sqlOf(lo, l, 0), y = sqlOf(hi, l, 0);
        return "(" + a + " BETWEEN " + x + " AND " + y + ")";
      }
    }
    if (error.empty()) error = "Unsupported predicate in a fetch: " + p.predicateFormat();
    return "0";
  }

  std::string orderBy(const std::vector<NSSortDescriptor>& sorts) {
    std::string s;
    for (const auto& d : sorts) {
      Operand o = keyPath(d.key);
      if (o.kind == Operand::Kind::Invalid) return "";
      s += (s.empty() ? " ORDER BY " : ", ") + o.sql + (d.ascending ? " ASC" : " DESC");
    }
    s += s.empty() ? " ORDER BY t0.Z_PK" : ", t0.Z_PK";
    return s;
  }

  void bindAll(sqlite3_stmt* st, int first = 1) {
    for (std::size_t i = 0; i < params.size(); ++i) bindValue(st, first + static_cast<int>(i), params[i].value, params[i].type);
  }

 private:
  const NSEntityDescription& entity_;
  std::map<std::string, std::string> aliases_;
};

std::string selectColumns(const NSEntityDescription& e) {
  std::string s = "t0.Z_PK, t0.Z_OPT";
  for (const auto& a : e.attributes()) s += ", t0." + attrColumn(a->name());
  for (const auto& r : e.relationships())
    if (!r->isToMany()) s += ", t0." + relColumn(r->name());
  return s;
}

// Binds the request's limit and offset after the predicate's parameters, when the statement has them.
void bindLimit(sqlite3_stmt* st, int params, const NSFetchRequest& request) {
  if (!request.fetchLimit() && !request.fetchOffset()) return;
  sqlite3_bind_int64(st, params + 1, request.fetchLimit() ? static_cast<std::int64_t>(request.fetchLimit()) : -1);
  sqlite3_bind_int64(st, params + 2, static_cast<std::int64_t>(request.fetchOffset()));
}

StoreRow readRow(sqlite3_stmt* st, const NSEntityDescription& e) {
  StoreRow row;
  row.pk = sqlite3_column_int64(st, 0);
  row.version = sqlite3_column_int64(st, 1);
  int col = 2;
  row.attributes.reserve(e.attributes().size());
  for (const auto& a : e.attributes()) row.attributes.push_back(columnValue(st, col++, a->attributeType()));
  row.toOne.assign(e.relationships().size(), 0);
  for (const auto& r : e.relationships())
    if (!r->isToMany()) row.toOne[r->index()] = sqlite3_column_int64(st, col++);
  return row;
}

}  // namespace

bool NSPersistentStoreCoordinator::fetchRows(const NSFetchRequest& request, bool applyLimit, std::vector<StoreRow>& rows,
                                             Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return false;
  auto entity = model_->entityNamed(request.entityName());
  if (!entity) {
    if (error) *error = storeError(kPersistentStoreOperationError, "No entity named " + request.entityName());
    return false;
  }
  SqlBuilder b(*entity);
  std::string where = request.predicate() ? b.predicate(*request.predicate()) : "1";
  std::string order = b.orderBy(request.sortDescriptors());
  if (!b.error.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, b.error);
    return false;
  }
  std::string sql = "SELECT " + selectColumns(*entity) + " FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " +
                    where + order;
  if (applyLimit && (request.fetchLimit() || request.fetchOffset())) sql += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare(sql, error);
  if (!st) return false;
  b.bindAll(st);
  if (applyLimit) bindLimit(st, static_cast<int>(b.params.size()), request);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.push_back(readRow(st, *entity));
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + store->impl_->lastError());
    return false;
  }
  return true;
}

std::optional<StoreRow> NSPersistentStoreCoordinator::loadRow(const NSEntityDescription& entity, std::int64_t pk,
                                                               Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return std::nullopt;
  sqlite3_stmt* st =
      store->impl_->prepare("SELECT " + selectColumns(entity) + " FROM " + tableName(entity) + " t0 WHERE t0.Z_PK = ?", error);
  if (!st) return std::nullopt;
  sqlite3_bind_int64(st, 1, pk);
  std::optional<StoreRow> row;
  if (sqlite3_step(st) == SQLITE_ROW) row = readRow(st, entity);
  sqlite3_reset(st);
  return row;
}

std::vector<std::int64_t> NSPersistentStoreCoordinator::relatedKeys(const NSRelationshipDescription& toMany,
                                                                    std::int64_t pk) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> keys;
  auto store = storeLocked(nullptr);
  if (!store || !toMany.inverseRelationship()) return keys;
  sqlite3_stmt* st = store->impl_->prepare("SELECT Z_PK FROM " + tableName(*toMany.destinationEntity()) + " WHERE " +
                                               relColumn(toMany.inverseRelationship()->name()) + " = ? ORDER BY Z_PK",
                                           nullptr);
  if (!st) return keys;
  sqlite3_bind_int64(st, 1, pk);
  while (sqlite3_step(st) == SQLITE_ROW) keys.push_back(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  return keys;
}

std::optional<std::size_t> NSPersistentStoreCoordinator::count(const NSFetchRequest& request, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return std::nullopt;
  auto entity = model_->entityNamed(request.entityName());
  if (!entity) {
    if (error) *error = storeError(kPersistentStoreOperationError, "No entity named " + request.entityName());
    return std::nullopt;
  }
  SqlBuilder b(*entity);
  std::string where = request.predicate() ? b.predicate(*request.predicate()) : "1";
  if (!b.error.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, b.error);
    return std::nullopt;
  }
  std::string inner = "SELECT t0.Z_PK FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where;
  if (request.fetchLimit() || request.fetchOffset()) inner += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare("SELECT count(*) FROM (" + inner + ")", error);
  if (!st) return std::nullopt;
  b.bindAll(st);
  bindLimit(st, static_cast<int>(b.params.size()), request);
  std::optional<std::size_t> n;
  if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
  else if (error) *error = storeError(kPersistentStoreOperationError, "SQL error: " + store->impl_->lastError());
  sqlite3_reset(st);
  return n;
}

std::optional<Array> NSPersistentStoreCoordinator::fetchDictionaries(const NSFetchRequest& request, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return std::nullopt;
  auto entity = model_->entityNamed(request.entityName());
  auto fail = [&](const std::string& why) -> std::optional<Array> {
    if (error) *error = storeError(kPersistentStoreOperationError, why);
    return std::nullopt;
  };
  if (!entity) return fail("No entity named " + request.entityName());
  SqlBuilder b(*entity);
  std::string where = request.predicate() ? b.predicate(*request.predicate()) : "1";
  struct Column {
    std::string name;
    AttributeType type;
  };
  std::vector<Column> columns;
  std::string select;
  bool aggregate = false;
  std::vector<PropertyToFetch> props = request.propertiesToFetch();
  if (props.empty())
    for (const auto& a : entity->attributes()) props.push_back({a->name(), std::nullopt});
  for (const auto& p : props) {
    if (!select.empty()) select += ", ";
    if (p.expression) {
      static const std::map<std::string, std::string> functions = {
          {"sum:", "sum"}, {"min:", "min"}, {"max:", "max"}, {"average:", "avg"}, {"count:", "count"}};
      auto f = functions.find(p.expression->function);
      if (f == functions.end()) return fail("Unsupported function " + p.expression->function);
      Operand o = b.keyPath(p.expression->keyPath);
      if (o.kind == Operand::Kind::Invalid) return fail(b.error);
      select += f->second + "(" + o.sql + ")";
      columns.push_back({p.expression->name, p.expression->resultType});
      aggregate = true;
    } else {
      Operand o = b.keyPath(p.name);
      if (o.kind != Operand::Kind::Column) return fail("Unsupported property to fetch: " + p.name);
      select += o.sql;
      columns.push_back({p.name, o.attribute->attributeType()});
    }
  }
  std::string order = aggregate ? "" : b.orderBy(request.sortDescriptors());
  if (!b.error.empty()) return fail(b.error);
  std::string sql = "SELECT " + select + " FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where + order;
  if (request.fetchLimit() || request.fetchOffset()) sql += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare(sql, error);
  if (!st) return std::nullopt;
  b.bindAll(st);
  bindLimit(st, static_cast<int>(b.params.size()), request);
  Array out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Dictionary d;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Value v = columnValue(st, static_cast<int>(i), columns[i].type);
      if (!v.isNull()) d.set(columns[i].name, std::move(v));
    }
    out.push_back(Value(std::move(d)));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return fail("SQL error: " + store->impl_->lastError());
  return out;
}

bool NSPersistentStoreCoordinator::save(std::vector<StoreChange>& changes, MergePolicy policy, Error* error) {
  std::lock_guard lock(mutex_);
  auto store = storeLocked(error);
  if (!store) return false;
  auto& impl = *store->impl_;
  std::vector<ObjectIDPtr> temporary;
  for (const auto& c : changes)
    if (c.kind == StoreChange::Kind::Insert && c.objectID->isTemporaryID()) temporary.push_back(c.objectID);
  if (!impl.exec("BEGIN IMMEDIATE", error)) return false;
  auto rollback = [&] {
    impl.exec("ROLLBACK", nullptr);
    return false;
  };
  if (!obtainPermanentIDs(temporary, error)) return rollback();
  auto logChange = [&](const StoreChange& c, int kind) {
    if (!impl.ubiquitous) return true;
    sqlite3_stmt* st = impl.prepare("INSERT INTO Z_CHANGELOG (Z_PEER, Z_ENT, Z_PK, Z_KIND) VALUES (?, ?, ?, ?)", error);
    if (!st) return false;
    sqlite3_bind_text(st, 1, peer_.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, c.objectID->entity()->name().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, c.objectID->primaryKey());
    sqlite3_bind_int(st, 4, kind);
    return impl.step(st, error);
  };
  std::map<const NSEntityDescription*, std::string> insertSQL;
  for (auto& c : changes) {
    const NSEntityDescription& e = *c.objectID->entity();
    std::int64_t pk = c.objectID->primaryKey();
    if (c.kind == StoreChange::Kind::Insert) {
      std::string& sql = insertSQL[&e];
      if (sql.empty()) {
        std::string cols = "Z_PK, Z_OPT", marks = "?, 1";
        for (const auto& a : e.attributes()) cols += ", " + attrColumn(a->name()), marks += ", ?";
        for (const auto& r : e.relationships())
          if (!r->isToMany()) cols += ", " + relColumn(r->name()), marks += ", ?";
        sql = "INSERT INTO " + tableName(e) + " (" + cols + ") VALUES (" + marks + ")";
      }
      sqlite3_stmt* st = impl.prepare(sql, error);
      if (!st) return rollback();
      int i = 1;
      sqlite3_bind_int64(st, i++, pk);
      for (const auto& a : e.attributes()) bindValue(st, i++, c.row.attributes[a->index()], a->attributeType());
      for (const auto& r : e.relationships()) {
        if (r->isToMany()) continue;
        std::int64_t ref = c.row.toOne[r->index()];
        if (ref) sqlite3_bind_int64(st, i++, ref);
        else sqlite3_bind_null(st, i++);
      }
      if (!impl.step(st, error) || !logChange(c, 0)) return rollback();
      c.newVersion = 1;
    } else if (c.kind == StoreChange::Kind::Update) {
      // The row as stored now, to detect changes made since the object read it.
      sqlite3_stmt* vst = impl.prepare("SELECT Z_OPT FROM " + tableName(e) + " WHERE Z_PK = ?", error);
      if (!vst) return rollback();
      sqlite3_bind_int64(vst, 1, pk);
      bool exists = sqlite3_step(vst) == SQLITE_ROW;
      std::int64_t stored = exists ? sqlite3_column_int64(vst, 0) : 0;
      sqlite3_reset(vst);
      if (!exists) continue;  // deleted elsewhere: nothing left to update
      bool conflict = stored != c.expectedVersion;
      std::vector<bool> attrs = c.changedAttributes, rels = c.changedToOne;
      if (conflict) {
        if (policy == MergePolicy::Error) {
          if (error)
            *error = storeError(kManagedObjectMergeError,
                                "The row of " + c.objectID->URIRepresentation() + " changed since it was read");
          return rollback();
        }
        if (policy == MergePolicy::Rollback || policy == MergePolicy::MergeByPropertyStoreTrump) {
          // Stored values win: leave the row, report the object as refreshed.
          c.dropped = true;
          c.newVersion = stored;
          continue;
        }
        if (policy == MergePolicy::Overwrite) {
          attrs.assign(e.attributes().size(), true);
          rels.assign(e.relationships().size(), true);
        }
      }
      std::string set = "Z_OPT = Z_OPT + 1";
      for (const auto& a : e.attributes())
        if (a->index() < attrs.size() && attrs[a->index()]) set += ", " + attrColumn(a->name()) + " = ?";
      for (const auto& r : e.relationships())
        if (!r->isToMany() && r->index() < rels.size() && rels[r->index()]) set += ", " + relColumn(r->name()) + " = ?";
      sqlite3_stmt* st = impl.prepare("UPDATE " + tableName(e) + " SET " + set + " WHERE Z_PK = ?", error);
      if (!st) return rollback();
      int i = 1;
      for (const auto& a : e.attributes())
        if (a->index() < attrs.size() && attrs[a->index()])
          bindValue(st, i++, c.row.attributes[a->index()], a->attributeType());
      for (const auto& r : e.relationships()) {
        if (r->isToMany() || r->index() >= rels.size() || !rels[r->index()]) continue;
        std::int64_t ref = c.row.toOne[r->index()];
        if (ref) sqlite3_bind_int64(st, i++, ref);
        else sqlite3_bind_null(st, i++);
      }
      sqlite3_bind_int64(st, i, pk);
      if (!impl.step(st, error) || !logChange(c, 1)) return rollback();
      c.newVersion = stored + 1;
    } else {
      sqlite3_stmt* st = impl.prepare("DELETE FROM " + tableName(e) + " WHERE Z_PK = ?", error);
      if (!st) return rollback();
      sqlite3_bind_int64(st, 1, pk);
      if (!impl.step(st, error)) return rollback();
      // Rows that pointed at the deleted one no longer do.
      for (const auto& r : e.relationships()) {
        const auto* inverse = r->inverseRelationship();
        if (!inverse || inverse->isToMany()) continue;
        sqlite3_stmt* nst = impl.prepare("UPDATE " + tableName(*r->destinationEntity()) + " SET " +
                                             relColumn(inverse->name()) + " = NULL WHERE " + relColumn(inverse->name()) +
                                             " = ?",
                                         error);
        if (!nst) return rollback();
        sqlite3_bind_int64(nst, 1, pk);
        if (!impl.step(nst, error)) return rollback();
      }
      if (!logChange(c, 2)) return rollback();
    }
  }
  if (!impl.exec("COMMIT", error)) return rollback();
  return true;
}

void NSPersistentStoreCoordinator::importUbiquitousChanges() {
  Dictionary info;
  {
    std::lock_guard lock(mutex_);
    auto store = storeLocked(nullptr);
    if (!store || !store->impl_->ubiquitous) return;
    auto& impl = *store->impl_;
    sqlite3_stmt* st = impl.prepare(
        "SELECT Z_SEQ, Z_ENT, Z_PK, Z_KIND FROM Z_CHANGELOG WHERE Z_SEQ > ? AND Z_PEER <> ? ORDER BY Z_SEQ", nullptr);
    if (!st) return;
    sqlite3_bind_int64(st, 1, impl.lastSeenChange);
    sqlite3_bind_text(st, 2, peer_.c_str(), -1, SQLITE_TRANSIENT);
    Set inserted, updated, deleted;
    while (sqlite3_step(st) == SQLITE_ROW) {
      impl.lastSeenChange = sqlite3_column_int64(st, 0);
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      auto entity = model_->entityNamed(name ? name : "");
      if (!entity) continue;
      Value id(objectIDFor(entity, sqlite3_column_int64(st, 2)));
      int kind = sqlite3_column_int(st, 3);
      (kind == 0 ? inserted : kind == 1 ? updated : deleted).insert(id);
    }
    sqlite3_reset(st);
    if (inserted.empty() && updated.empty() && deleted.empty()) return;
    info.set("inserted", Value(std::move(inserted)));
    info.set("updated", Value(std::move(updated)));
    info.set("deleted", Value(std::move(deleted)));
  }
  NotificationCenter::defaultCenter().post(kPersistentStoreDidImportUbiquitousContentChangesNotification,
                                           Value(shared_from_this()), info);
}

}  // namespace platform
