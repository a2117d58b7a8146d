#pragma once

// Turns a query description for one model class into a single SQLite SELECT with named
// parameters (":1", ":2", ..., ":limit", ":offset") and the list of values to bind to them by
// position. A Query is translated term by term with inner JOINs found through the model
// mapping (JoinInfo); a Query2 from its condition tree and ordering, with LEFT JOINs under the
// aliases t1, t2, ... (Join).

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

class ModelAttributes;
class ModelClass;
class Order;
class Query;
class Where;

// A description that cannot become a statement (an unresolvable path, a field without a
// column, range parameters that would collide). The builder answers nullopt for it.
class QueryBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One LEFT JOIN edge of a Query2 statement.
class JoinPair {
 public:
  const ModelClass* primaryClass = nullptr;
  const ModelClass* secondaryClass = nullptr;
  std::optional<std::string> primaryJoinColumnName;
  std::optional<std::string> secondaryJoinColumnName;
  std::string primaryAlias;
  std::string secondaryAlias;

  // Same classes and join columns; the aliases do not count.
  bool isEqual(const JoinPair& other) const;
};

// The LEFT JOINs of a Query2: resolves the "/" paths of its tree and ordering, rewriting each
// such field in place to "alias.field" with hasJoinComponent and the class at the path's end.
class Join {
 public:
  Join(const ModelClass* primaryClass, std::shared_ptr<Where> where, std::shared_ptr<Order> order);

  // The LEFT JOIN clauses, each followed by a space.
  std::string toSql();
  void addJoinPairsFromWhere(const std::shared_ptr<Where>& where);
  void addJoinPairsFromOrder(const std::shared_ptr<Order>& order);
  void addJoinPairsFromField(const std::string& path, const ModelClass*& tailClass, std::string& tailField);
  // The path without its last "/" step.
  static std::string pathByTrimmingLastPathComponent(const std::string& path);

  const ModelClass* primaryClass() const { return primaryClass_; }
  const std::shared_ptr<Where>& where() const { return where_; }
  const std::shared_ptr<Order>& order() const { return order_; }
  const std::vector<JoinPair>& joinPairs() const { return joinPairs_; }
  const platform::Dictionary& joinAliasDictionary() const { return joinAliasDictionary_; }
  int joinIndex() const { return joinIndex_; }

 private:
  bool rewrite(std::optional<std::string>& field, bool& hasJoinComponent, const ModelClass*& schema);

  const ModelClass* primaryClass_;
  std::shared_ptr<Where> where_;
  std::shared_ptr<Order> order_;
  std::vector<JoinPair> joinPairs_;
  platform::Dictionary joinAliasDictionary_;  // path prefix -> alias
  int joinIndex_ = 0;
};

// The inner JOINs of a Query: an undirected graph of the model classes a statement joins.
class JoinInfo {
 public:
  explicit JoinInfo(const ModelClass* primaryClass);

  void addClass(const ModelClass& a, const ModelClass& b);
  void removeClass(const ModelClass& a, const ModelClass& b);
  void performJoinOnPrimaryModelName(const std::string& name, std::vector<std::string>& clauses);
  void joinModels(std::vector<std::string>& clauses);
  // The clauses joined by " "; empty without links.
  std::string getJoinStatement();

  const std::vector<std::pair<std::string, std::vector<std::string>>>& joinDictionary() const {
    return joinDictionary_;
  }
  const std::vector<std::string>& mappedModelsNames() const { return mappedModelsNames_; }

 private:
  std::vector<std::string>* linksOf(const std::string& name);
  void link(const std::string& from, const std::string& to);
  void unlink(const std::string& from, const std::string& to);

  const ModelClass* primaryClass_;
  std::vector<std::pair<std::string, std::vector<std::string>>> joinDictionary_;  // in insertion order
  std::vector<std::string> mappedModelsNames_;
};

class QueryBuilder {
 public:
  // The model class is found by name; an unknown name gives no statement.
  QueryBuilder(const std::string& schema, std::shared_ptr<Query> query);

  // The statement, appending the values to `arguments`; nullopt when the description cannot
  // be translated (the reason goes to the log).
  std::optional<std::string> toSqlStatement(platform::Array& arguments);
  // nullopt unless the query is a Query2.
  std::optional<std::string> toSql2Statement(platform::Array& arguments);

  // Steps of the Query translation.
  std::optional<std::string> appendWhereStatement(const std::string& sql, platform::Array& arguments,
                                                  JoinInfo& joinInfo);
  std::string getSelectFieldsString() const;
  std::optional<std::string> getOrStatement(platform::Array& arguments, JoinInfo& joinInfo, const Query& query);
  std::optional<std::string> getCombinedAndStatement(platform::Array& arguments, JoinInfo& joinInfo,
                                                     const Query& query);
  std::optional<std::string> getAndStatement(platform::Array& arguments, JoinInfo& joinInfo, const Query& query);
  std::optional<std::string> appendOrderingStatement(const std::string& sql, JoinInfo& joinInfo);
  std::string appendRangeStatement(const std::string& sql, platform::Array& arguments) const;
  std::string rangeStatement(platform::Array& arguments) const;
  // Resolves a "/" path: the table and column of its last step, linking the classes passed
  // through in the join graph. False when a step names no relation.
  bool analyzeJoin(JoinInfo& joinInfo, std::string& columnName, std::string& tableName,
                   std::shared_ptr<const ModelAttributes>* attributes);
  bool analyzeJoin(JoinInfo& joinInfo, std::string& columnName, std::string& tableName) {
    return analyzeJoin(joinInfo, columnName, tableName, nullptr);
  }

  int initialArgumentCount() const { return initialArgumentCount_; }
  void setInitialArgumentCount(int count) { initialArgumentCount_ = count; }
  const ModelClass* schemaClass() const { return schemaClass_; }

 private:
  std::string tableName() const;
  std::string distinctWord() const;
  std::string countExpression() const;
  std::string statementFor(const std::string& joins, const std::string& body) const;
  // The condition terms of one query's argument table; nullopt when a field cannot be resolved.
  std::optional<std::vector<std::string>> termsFor(const Query& query, platform::Array& arguments, JoinInfo& joinInfo,
                                                   bool requireDatabaseField);

  const ModelClass* schemaClass_;
  std::shared_ptr<Query> query_;
  int bindArgumentCount_ = 0;
  int initialArgumentCount_ = 0;
};
