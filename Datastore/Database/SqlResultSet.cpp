/*
 * A forward cursor over one prepared statement's rows. `next` steps the statement, retries busy or
 * locked answers under the connection's retry rule, and closes the cursor at the end or on an
 * error. The typed column reads check the index first, so a negative or absent column yields 0,
 * nullopt or Null without SQLite ever seeing the bad index. Name lookups use the statement's
 * shared name map. `RowReader` takes the connection's mutex once for a whole row. Per-caller row
 * state lives on the statement while there is one, otherwise in a local list.
 */
#include "Datastore/Database/SqlResultSet.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "Datastore/Database/SqlDatabase.h"
#include "Datastore/Database/SqlStatement.h"

using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// Each byte goes through unsigned char so std::tolower never receives a negative value for a byte
// above 127.
std::string lowercasedColumnName(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Any code other than the four storage classes, SQLITE_NULL included, maps to Null.
SqlResultSet::ColumnType columnTypeOf(int type) {
  switch (type) {
    case SQLITE_INTEGER: return SqlResultSet::ColumnType::Integer;
    case SQLITE_FLOAT: return SqlResultSet::ColumnType::Float;
    case SQLITE_TEXT: return SqlResultSet::ColumnType::Text;
    case SQLITE_BLOB: return SqlResultSet::ColumnType::Blob;
    default: return SqlResultSet::ColumnType::Null;
  }
}

}  // namespace

std::shared_ptr<SqlResultSet> SqlResultSet::resultSetWithStatement(std::shared_ptr<SqlStatement> statement,
                                                                   const std::shared_ptr<SqlDatabase>& parentDB) {
  return std::make_shared<SqlResultSet>(std::move(statement), parentDB);
}

// The parent is held weakly, so a cursor that outlives its connection reads the parent as gone
// instead of keeping it open.
SqlResultSet::SqlResultSet(std::shared_ptr<SqlStatement> statement, const std::shared_ptr<SqlDatabase>& parentDB)
    : parentDB_(parentDB), statement_(std::move(statement)) {}

SqlResultSet::~SqlResultSet() { close(); }

// Calling close again finds no statement and only clears the fields again. columnNames_ is kept,
// so name lookups still answer after close while every read returns its default.
void SqlResultSet::close() {
  if (statement_) {
    // Hands a cached statement back to its connection, reset and without its bound values.
    statement_->checkIn();
    statement_.reset();
  }
  parentDB_.reset();
  rowStates_.clear();
  columnCount_ = -1;
}

// The old statement is checked in only when it differs from the new one, so setting the same
// statement again does not reset it under the cursor. The row states and column count belonged to
// the old statement.
void SqlResultSet::setStatement(std::shared_ptr<SqlStatement> statement) {
  if (statement_ && statement_ != statement) statement_->checkIn();
  statement_ = std::move(statement);
  rowStates_.clear();
  columnCount_ = -1;
}

// With a statement, state lives on it; without one, a linear scan compares keys by pointer.
void* SqlResultSet::rowState(const void* key) const {
  if (statement_) return statement_->columnState(key);
  for (const auto& [owner, state] : rowStates_) {
    if (owner == key) return state.get();
  }
  return nullptr;
}

void SqlResultSet::setRowState(const void* key, std::shared_ptr<void> state) {
  if (statement_) {
    statement_->setColumnState(key, std::move(state));
    return;
  }
  // Replacing in place keeps each key at most once in rowStates_.
  for (auto& entry : rowStates_) {
    if (entry.first == key) {
      entry.second = std::move(state);
      return;
    }
  }
  rowStates_.emplace_back(key, std::move(state));
}

bool SqlResultSet::next() {
  if (!statement_ || !statement_->statement()) return false;
  sqlite3_stmt* handle = statement_->statement();
  int retries = 0;
  int rc;
  // With a retry count of 0, shouldRetryBusy allows retries without limit, so this loop keeps
  // stepping while the answer stays busy or locked.
  while (true) {
    rc = sqlite3_step(handle);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    // A locked statement is reset before the next step. If no retry follows, rc holds the reset's
    // code rather than SQLITE_ROW, so the cursor closes.
    if (rc == SQLITE_LOCKED) rc = sqlite3_reset(handle);
    // The connection's retry count is read afresh each time; a vanished connection reads 0.
    auto parent = parentDB_.lock();
    if (!SqlDatabase::shouldRetryBusy(parent ? parent->busyRetryTimeout() : 0, retries)) break;
    if (parent) parent->notifyBusyRetry();
  }
  if (rc == SQLITE_ROW) {
    // Fixed once the statement has produced a row (a recompile happens before the first).
    if (columnCount_ < 0) columnCount_ = sqlite3_column_count(handle);
    return true;
  }
  // SQLITE_DONE and every error land here. After false the cursor has no statement, so later reads
  // return their defaults.
  close();
  return false;
}

bool SqlResultSet::hasAnotherRow() const {
  // This is true only while the parent is alive and its last error code is 100. After close,
  // parentDB_ is reset, so the answer is false.
  auto parent = parentDB_.lock();
  return parent && parent->lastErrorCode() == SQLITE_ROW;
}

void SqlResultSet::setupColumnNames() {
  // Without a live statement, one empty map shared by all cursors stands in, so columnNames_ is
  // never null after setup.
  static const auto none = std::make_shared<const SqlStatement::ColumnNames>();
  columnNames_ = statement_ && statement_->statement() ? statement_->columnNames() : none;
  columnNamesSetup_ = true;
}

int SqlResultSet::columnIndexForName(const std::string& name) {
  if (!columnNamesSetup_) setupColumnNames();
  const auto& indexes = columnNames_->indexes;
  // The name is tried as given first, then lower-cased. For example, "UserID" finds a key stored
  // as "userid".
  auto it = indexes.find(name);
  if (it == indexes.end()) it = indexes.find(lowercasedColumnName(name));
  return it == indexes.end() ? -1 : it->second;
}

const std::unordered_map<std::string, int>& SqlResultSet::columnNameToIndexMap() const {
  static const std::unordered_map<std::string, int> none;
  // Before setupColumnNames has run, an empty map is returned.
  return columnNames_ ? columnNames_->indexes : none;
}

std::string SqlResultSet::columnNameForIndex(int index) const {
  // An empty name covers both the no-statement case and SQLite giving no name for the index.
  if (!statement_ || !statement_->statement()) return {};
  const char* name = sqlite3_column_name(statement_->statement(), index);
  return name ? name : "";
}

// SQLite flags reads outside the row as an error on the connection; a negative or absent
// column reads as NULL here without touching the connection's error state.
bool SqlResultSet::validIndex(int index) const {
  if (index < 0 || !statement_ || !statement_->statement()) return false;
  // Once a row was read, the cached count is used. For a 3-column statement, indexes 0–2 pass and
  // 3 fails.
  return index < (columnCount_ >= 0 ? columnCount_ : sqlite3_column_count(statement_->statement()));
}

int SqlResultSet::intForColumnIndex(int index) const {
  // An invalid index and a NULL column both give 0; columnIndexIsNull tells them apart.
  return validIndex(index) ? sqlite3_column_int(statement_->statement(), index) : 0;
}
int SqlResultSet::intForColumn(const std::string& name) { return intForColumnIndex(columnIndexForName(name)); }

std::int64_t SqlResultSet::longForColumnIndex(int index) const {
  return validIndex(index) ? sqlite3_column_int64(statement_->statement(), index) : 0;
}
std::int64_t SqlResultSet::longForColumn(const std::string& name) {
  return longForColumnIndex(columnIndexForName(name));
}
std::int64_t SqlResultSet::longLongIntForColumnIndex(int index) const { return longForColumnIndex(index); }
std::int64_t SqlResultSet::longLongIntForColumn(const std::string& name) {
  return longForColumnIndex(columnIndexForName(name));
}

// Any nonzero value read as an int counts as true.
bool SqlResultSet::boolForColumnIndex(int index) const { return intForColumnIndex(index) != 0; }
bool SqlResultSet::boolForColumn(const std::string& name) { return boolForColumnIndex(columnIndexForName(name)); }

double SqlResultSet::doubleForColumnIndex(int index) const {
  return validIndex(index) ? sqlite3_column_double(statement_->statement(), index) : 0.0;
}
double SqlResultSet::doubleForColumn(const std::string& name) { return doubleForColumnIndex(columnIndexForName(name)); }

std::optional<std::string> SqlResultSet::stringForColumnIndex(int index) const {
  if (!validIndex(index)) return std::nullopt;
  // A NULL column reads as no text.
  const unsigned char* text = sqlite3_column_text(statement_->statement(), index);
  if (!text) return std::nullopt;
  // The byte count is read after the text call, so it measures the text as returned. The explicit
  // length keeps any embedded zero bytes.
  int length = sqlite3_column_bytes(statement_->statement(), index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}
std::optional<std::string> SqlResultSet::stringForColumn(const std::string& name) {
  return stringForColumnIndex(columnIndexForName(name));
}

std::optional<Date> SqlResultSet::dateForColumnIndex(int index) const {
  // Only a NULL or invalid column gives nullopt. Any other value is read as a double and wrapped
  // as a Date.
  if (columnIndexIsNull(index)) return std::nullopt;
  return Date{doubleForColumnIndex(index)};
}
std::optional<Date> SqlResultSet::dateForColumn(const std::string& name) {
  return dateForColumnIndex(columnIndexForName(name));
}

std::optional<Data> SqlResultSet::dataForColumnIndex(int index) const {
  // The result copies the no-copy span. An empty blob gives empty Data, not nullopt.
  auto bytes = dataNoCopyForColumnIndex(index);
  if (!bytes) return std::nullopt;
  return Data(bytes->begin(), bytes->end());
}
std::optional<Data> SqlResultSet::dataForColumn(const std::string& name) {
  return dataForColumnIndex(columnIndexForName(name));
}

std::optional<std::span<const std::uint8_t>> SqlResultSet::dataNoCopyForColumnIndex(int index) const {
  if (columnIndexIsNull(index)) return std::nullopt;
  const void* blob = sqlite3_column_blob(statement_->statement(), index);
  int length = sqlite3_column_bytes(statement_->statement(), index);
  // A present but zero-length value gives an empty span, so an empty blob stays distinct from
  // NULL.
  if (!blob || length <= 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(length));
}
std::optional<std::span<const std::uint8_t>> SqlResultSet::dataNoCopyForColumn(const std::string& name) {
  return dataNoCopyForColumnIndex(columnIndexForName(name));
}

const char* SqlResultSet::UTF8StringForColumnIndex(int index) const {
  if (columnIndexIsNull(index)) return nullptr;
  // The pointer belongs to SQLite and, like the no-copy data, is valid only until the cursor moves
  // or closes.
  return reinterpret_cast<const char*>(sqlite3_column_text(statement_->statement(), index));
}
const char* SqlResultSet::UTF8StringForColumnName(const std::string& name) {
  return UTF8StringForColumnIndex(columnIndexForName(name));
}

bool SqlResultSet::columnIndexIsNull(int index) const {
  // An invalid index counts as NULL.
  if (!validIndex(index)) return true;
  return sqlite3_column_type(statement_->statement(), index) == SQLITE_NULL;
}
bool SqlResultSet::columnIsNull(const std::string& name) { return columnIndexIsNull(columnIndexForName(name)); }

SqlResultSet::ColumnType SqlResultSet::columnTypeForColumnIndex(int index) const {
  if (!validIndex(index)) return ColumnType::Null;
  return columnTypeOf(sqlite3_column_type(statement_->statement(), index));
}

SqlResultSet::RowReader::RowReader(const SqlResultSet& rs) {
  // Without a statement, statement_ stays null and columns_ stays 0. Every read then returns its
  // default, and the destructor leaves no mutex.
  if (!rs.statement_ || !rs.statement_->statement()) return;
  statement_ = rs.statement_->statement();
  // No mutex (nullptr) when the library runs without locking; entering nullptr does nothing.
  mutex_ = sqlite3_db_mutex(sqlite3_db_handle(statement_));
  sqlite3_mutex_enter(mutex_);
  // sqlite3_data_count is 0 when there is no current row, so value() then answers nullptr for
  // every index.
  columns_ = sqlite3_data_count(statement_);
}

SqlResultSet::RowReader::~RowReader() {
  // The mutex is left only when the constructor entered it.
  if (statement_) sqlite3_mutex_leave(mutex_);
}

// The column's value object: read through it only while the connection's lock is held.
sqlite3_value* SqlResultSet::RowReader::value(int index) const {
  if (index < 0 || index >= columns_) return nullptr;
  // Reading a column's type and then its value fetches the sqlite3_value once.
  if (index != lastIndex_) {
    lastValue_ = sqlite3_column_value(statement_, index);
    lastIndex_ = index;
  }
  return lastValue_;
}

SqlResultSet::ColumnType SqlResultSet::RowReader::columnTypeForColumnIndex(int index) const {
  sqlite3_value* v = value(index);
  return v ? columnTypeOf(sqlite3_value_type(v)) : ColumnType::Null;
}

std::int64_t SqlResultSet::RowReader::longLongIntForColumnIndex(int index) const {
  sqlite3_value* v = value(index);
  return v ? sqlite3_value_int64(v) : 0;
}

double SqlResultSet::RowReader::doubleForColumnIndex(int index) const {
  sqlite3_value* v = value(index);
  return v ? sqlite3_value_double(v) : 0.0;
}

std::optional<std::string> SqlResultSet::RowReader::stringForColumnIndex(int index) const {
  sqlite3_value* v = value(index);
  if (!v) return std::nullopt;
  const unsigned char* text = sqlite3_value_text(v);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

std::optional<Dictionary> SqlResultSet::resultDict() const {
  if (!statement_ || !statement_->statement()) return std::nullopt;
  sqlite3_stmt* handle = statement_->statement();
  // The count comes from the current row, so a statement past its last row yields nullopt.
  int count = sqlite3_data_count(handle);
  if (count <= 0) return std::nullopt;
  Dictionary row;
  for (int i = 0; i < count; ++i) {
    std::string name = columnNameForIndex(i);
    switch (sqlite3_column_type(handle, i)) {
      case SQLITE_INTEGER: row.set(name, Value::int64(sqlite3_column_int64(handle, i))); break;
      case SQLITE_FLOAT: row.set(name, Value(sqlite3_column_double(handle, i))); break;
      // The dereference relies on a TEXT column always producing text.
      case SQLITE_TEXT: row.set(name, Value(*stringForColumnIndex(i))); break;
      case SQLITE_BLOB: row.set(name, Value(dataForColumnIndex(i).value_or(Data{}))); break;
      default: break;  // NULL columns are left out
    }
  }
  return row;
}

void SqlResultSet::kvcMagic(const std::function<void(const std::string&, const Value&)>& setValueForKey) {
  if (!statement_ || !statement_->statement()) return;
  int count = sqlite3_data_count(statement_->statement());
  for (int i = 0; i < count; ++i) {
    // Every non-NULL column is handed over as text, numbers included, so the setter receives
    // strings only.
    auto text = stringForColumnIndex(i);
    if (text) setValueForKey(columnNameForIndex(i), Value(*text));
  }
}

int SqlResultSet::columnCount() {
  // The "id" lookup only forces setupColumnNames; its result is unused. The count is of the name
  // map's keys, so duplicate names count once and can differ from the statement's column count.
  if (!columnNamesSetup_) columnIndexForName("id");
  return static_cast<int>(columnNames_->indexes.size());
}

std::vector<std::string> SqlResultSet::columnsName() {
  if (!columnNamesSetup_) columnIndexForName("id");
  // This uses the same lazy setup as columnCount and returns the names in the map's stored order.
  return columnNames_->inOrder;
}
