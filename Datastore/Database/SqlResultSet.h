#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Datastore/Database/SqlStatement.h"
#include "platform/foundation/Value.h"

class SqlDatabase;
struct sqlite3_mutex;
struct sqlite3_stmt;
struct sqlite3_value;

// Forward cursor over the rows of one query. Keeps its statement alive, not its connection:
// the parent is a weak reference, cleared on close.
class SqlResultSet {
 public:
  static std::shared_ptr<SqlResultSet> resultSetWithStatement(std::shared_ptr<SqlStatement> statement,
                                                              const std::shared_ptr<SqlDatabase>& parentDB);
  SqlResultSet(std::shared_ptr<SqlStatement> statement, const std::shared_ptr<SqlDatabase>& parentDB);
  ~SqlResultSet();
  SqlResultSet(const SqlResultSet&) = delete;
  SqlResultSet& operator=(const SqlResultSet&) = delete;

  // Steps to the next row (waiting out busy/locked answers); NO at the end or on an error,
  // after which the cursor is closed.
  bool next();
  bool hasAnotherRow() const;  // the parent's last error code is 100 (a row)
  void close();                // resets and releases the statement, detaches from the parent

  int columnIndexForName(const std::string& name);  // case-insensitive; -1 when absent
  std::string columnNameForIndex(int index) const;

  int intForColumnIndex(int index) const;
  int intForColumn(const std::string& name);
  std::int64_t longForColumnIndex(int index) const;
  std::int64_t longForColumn(const std::string& name);
  std::int64_t longLongIntForColumnIndex(int index) const;
  std::int64_t longLongIntForColumn(const std::string& name);
  bool boolForColumnIndex(int index) const;
  bool boolForColumn(const std::string& name);
  double doubleForColumnIndex(int index) const;
  double doubleForColumn(const std::string& name);
  std::optional<std::string> stringForColumnIndex(int index) const;
  std::optional<std::string> stringForColumn(const std::string& name);
  std::optional<platform::Date> dateForColumnIndex(int index) const;
  std::optional<platform::Date> dateForColumn(const std::string& name);
  std::optional<platform::Data> dataForColumnIndex(int index) const;
  std::optional<platform::Data> dataForColumn(const std::string& name);
  // SQLite's own bytes, valid until the cursor moves or closes.
  std::optional<std::span<const std::uint8_t>> dataNoCopyForColumnIndex(int index) const;
  std::optional<std::span<const std::uint8_t>> dataNoCopyForColumn(const std::string& name);
  const char* UTF8StringForColumnIndex(int index) const;  // nullptr for NULL or a negative index
  const char* UTF8StringForColumnName(const std::string& name);
  bool columnIndexIsNull(int index) const;
  bool columnIsNull(const std::string& name);
  // How the current row stores a column; Null for a negative or absent column.
  enum class ColumnType { Integer, Float, Text, Blob, Null };
  ColumnType columnTypeForColumnIndex(int index) const;

  // Reads the columns of the current row while holding the connection's lock once, instead
  // of taking it in every call for every column (and twice for a column read by its type
  // first). Keep it only while reading one row, on one thread, and run no other statement
  // meanwhile.
  class RowReader {
   public:
    explicit RowReader(const SqlResultSet& rs);
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // The same answers as the cursor's own reads of the same column.
    ColumnType columnTypeForColumnIndex(int index) const;
    std::int64_t longLongIntForColumnIndex(int index) const;
    double doubleForColumnIndex(int index) const;
    std::optional<std::string> stringForColumnIndex(int index) const;
    bool columnIndexIsNull(int index) const { return columnTypeForColumnIndex(index) == ColumnType::Null; }

   private:
    sqlite3_value* value(int index) const;  // nullptr for a negative or absent column

    sqlite3_stmt* statement_ = nullptr;
    sqlite3_mutex* mutex_ = nullptr;
    int columns_ = 0;
    // The last column asked for: a column is often read by its type first, then its value.
    mutable int lastIndex_ = -1;
    mutable sqlite3_value* lastValue_ = nullptr;
  };

  // Column name (as reported) -> value: INTEGER as a 64-bit number, FLOAT as a double, TEXT
  // as a string, BLOB as data; NULL columns left out. nullopt without a current row or columns.
  std::optional<platform::Dictionary> resultDict() const;
  // For every column whose text is not NULL, hands (column name, text) to the setter.
  void kvcMagic(const std::function<void(const std::string& key, const platform::Value& value)>& setValueForKey);

  void setupColumnNames();

  // info: the number of distinct (lower-cased) column names, and those names.
  int columnCount();
  std::vector<std::string> columnsName();

  void setParentDB(const std::shared_ptr<SqlDatabase>& parent) { parentDB_ = parent; }
  std::shared_ptr<SqlDatabase> parentDB() const { return parentDB_.lock(); }
  const std::string& query() const { return query_; }
  void setQuery(const std::string& query) { query_ = query; }
  const std::shared_ptr<SqlStatement>& statement() const { return statement_; }
  void setStatement(std::shared_ptr<SqlStatement> statement);
  const std::unordered_map<std::string, int>& columnNameToIndexMap() const;

  // What a caller works out once for every row of this cursor (such as where the columns of
  // a class are), kept under the caller's key; nullptr when none. Kept with the statement, so
  // a later cursor on the same cached statement finds it too.
  void* rowState(const void* key) const;
  void setRowState(const void* key, std::shared_ptr<void> state);

 private:
  bool validIndex(int index) const;

  std::weak_ptr<SqlDatabase> parentDB_;
  std::shared_ptr<SqlStatement> statement_;
  std::string query_;
  std::shared_ptr<const SqlStatement::ColumnNames> columnNames_;
  bool columnNamesSetup_ = false;
  int columnCount_ = -1;  // of the statement, once a row was read
  // Row states while the cursor has no statement.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> rowStates_;
};
