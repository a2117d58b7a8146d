#include "Datastore/Database/Db.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "Datastore/Database/DBError.h"
#include "Datastore/Database/DbPool.h"
#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlResultSet.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

Db::Db() = default;

Db::Db(std::string path) : path_(std::move(path)) {}

Db::Db(std::string path, std::optional<std::string> key) : path_(std::move(path)), key_(std::move(key)) {}

Db::~Db() {
  if (theDb_ && isOpen_) theDb_->close();
}

// --- class operations ---

bool Db::dbIsSet() { return DbPool::sharedInstance().existConn("default"); }

std::shared_ptr<Db> Db::currentDb() {
  DbPool& pool = DbPool::sharedInstance();
  auto db = pool.getConn("default");
  std::lock_guard<std::recursive_mutex> guard(db->lock());
  auto connection = db->theDb();
  if (connection && connection->inUse()) {
    return pool.cloneConn("default", "default" + std::to_string(pool.size()));
  }
  return db;
}

std::shared_ptr<Db> Db::currentDb(const std::string& name) { return DbPool::sharedInstance().getConn(name); }

std::shared_ptr<Db> Db::availableDb() { return DbPool::sharedInstance().getAvailableConn(); }

bool Db::existDb(const std::optional<std::string>& path) {
  if (!path) DBError::raise("Bad data type.");
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

// --- the handle ---

bool Db::existDb() const { return existDb(std::optional<std::string>(path_)); }

void Db::createDb() {
  if (existDb()) DBError::raise("The database file %@ already exist.", {path_});
  auto connection = SqlDatabase::databaseWithPath(path_);
  bool opened = connection->open();
  connection->close();
  if (!opened) DBError::raise("Can't create database.");
}

void Db::openDb() {
  if (isOpen_) return;
  if (!existDb()) DBError::raise("Database file %@ not exist.", {path_});
  auto connection = SqlDatabase::databaseWithPath(path_);
  setTheDb(connection);
  if (!connection->open()) {
    bool reported = connection->hadError();
    std::string message = connection->lastErrorMessage();
    connection->close();
    if (reported) throw DBError::localized(message);
    DBError::raise("Can't open database. Unknow reason");
  }
  // Content databases are downloaded files: their schema is not trusted.
  connection->setUntrustedFileProtection();
  // No cipher support: the key changes nothing, but it is handed over all the same.
  if (key_) connection->setKey(*key_);
  // Record loads run the same few statements over and over (a relation's look-up once per
  // row): keep them prepared.
  connection->setShouldCacheStatements(true);
  isOpen_ = true;
  execute("PRAGMA cache_size=100");
  // Sorts and temporary indexes stay in memory: with the small page cache they would otherwise
  // spill to a temporary file.
  execute("PRAGMA temp_store = MEMORY");
  // Pages are read through a read-only map of the file rather than copied in by a read call
  // each: the small page cache would otherwise read most of a table again for every query.
  // Database files are replaced by renaming, never truncated while open.
  // The pragma answers the size it took as a row.
  intValue("PRAGMA mmap_size = 268435456");
  execute("PRAGMA foreign_keys = ON");
}

void Db::closeDb() {
  if (!isOpen_) return;
  if (auto connection = theDb()) connection->close();
  isOpen_ = false;
}

void Db::checkError() {
  auto connection = theDb();
  if (connection && connection->hadError()) throw DBError::localized(connection->lastErrorMessage());
}

void Db::execute(const std::string& sql) { execute(sql, Array{}); }

void Db::execute(const std::string& sql, const Array& arguments) {
  openDb();
  theDb()->executeUpdate(sql, arguments);
  checkError();
}

std::shared_ptr<SqlResultSet> Db::load(const std::string& sql) { return load(sql, Array{}); }

std::shared_ptr<SqlResultSet> Db::load(const std::string& sql, const Array& arguments) {
  openDb();
  auto rs = theDb()->executeQuery(sql, arguments);
  checkError();
  return rs;
}

std::int64_t Db::lastRowId() {
  openDb();
  std::int64_t rowId = theDb()->lastInsertRowId();
  checkError();
  return rowId;
}

std::int64_t Db::count(const std::string& tableName) {
  openDb();
  std::int64_t n = theDb()->longForQuery("SELECT count(1) FROM [" + tableName + "]");
  checkError();
  return n;
}

std::int64_t Db::intValue(const std::string& sql) {
  openDb();
  std::int64_t n = theDb()->longForQuery(sql);
  checkError();
  return n;
}

int Db::intValue(const std::string& sql, const Array& arguments) {
  openDb();
  int n = theDb()->intForQuery(sql, arguments);
  checkError();
  return n;
}

std::optional<double> Db::numericValue(const std::string& sql) {
  openDb();
  double n = theDb()->doubleForQuery(sql);
  checkError();
  return n;
}

platform::Decimal Db::decimalValue(const std::string& sql) {
  auto n = numericValue(sql);
  return n ? platform::Decimal::fromDouble(*n) : platform::Decimal(0);
}

std::int64_t Db::userDatabaseVersion() {
  auto n = numericValue("PRAGMA user_version");
  return static_cast<std::int32_t>(n.value_or(0));
}

int Db::countOfSchema(const std::string& tableName, const std::optional<std::string>& queryString,
                      const Array& arguments) {
  openDb();
  std::string sql = "SELECT count(1) FROM [" + tableName + "]";
  if (queryString) sql += " " + *queryString;
  int n = theDb()->intForQuery(sql, arguments);
  checkError();
  return n;
}

std::vector<Dictionary> Db::loadAsDictArray(const std::string& sql) {
  auto rs = load(sql);
  std::vector<Dictionary> rows;
  if (!rs) return rows;
  while (rs->next()) {
    Dictionary row;
    for (const auto& name : rs->columnsName()) {
      row.set(name, Value(rs->stringForColumn(name).value_or("")));
    }
    rows.push_back(std::move(row));
  }
  rs->close();
  return rows;
}

void Db::beginTransaction() {
  if (!inTransaction()) theDb()->beginTransaction();
}

void Db::commitTransaction() {
  if (inTransaction()) theDb()->commit();
}

void Db::rollbackTransaction() {
  if (inTransaction()) theDb()->rollback();
}

bool Db::inTransaction() {
  openDb();
  return theDb()->inTransaction();
}

bool Db::isAvailable() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return isAvailable_;
}

void Db::setIsAvailable(bool available) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    isAvailable_ = available;
  }
  if (available) DbPool::sharedInstance().handleReturned();
}

std::shared_ptr<SqlDatabase> Db::theDb() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return theDb_;
}

void Db::setTheDb(std::shared_ptr<SqlDatabase> db) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  theDb_ = std::move(db);
}

bool Db::isIdle() const {
  if (!isAvailable_) return false;
  if (!theDb_) return true;
  return !theDb_->inUse() && !theDb_->inTransaction();
}
