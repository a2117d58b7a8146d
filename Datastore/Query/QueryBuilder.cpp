/*
 * Translates a Query into one SQL SELECT with ":n" parameters and fills an argument array in the
 * same order. A plain Query goes through its tables: termsFor renders each field's operators,
 * analyzeJoin follows "/" paths and records class links in JoinInfo, and the OR and AND chains are
 * nested in parentheses. ORDER BY and the range clause follow, and JoinInfo then turns the links
 * into JOIN clauses. A Query2 goes through Join, which rewrites the Where and Order fields in
 * place and emits LEFT JOINs before the trees render themselves. On failure, nullopt is returned
 * and the arguments are trimmed to their length on entry.
 */
#include "Datastore/Query/QueryBuilder.h"

#include <algorithm>
#include <cctype>

#include "Datastore/Query/Condition.h"
#include "Datastore/Model/ModelAttributes.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Query/Order.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Query/QueryText.h"
#include "Datastore/Model/Schema.h"
#include "Datastore/Support/StoreLog.h"
#include "Datastore/Query/SubQuery.h"
#include "Datastore/Query/Where.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Alias given to the COUNT expression in every count statement.
constexpr const char* kCountColumn = "ja_count_column";

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// For example, parameter(3) gives ":3".
std::string parameter(int n) {
  std::string text(1, ':');
  text += std::to_string(n);
  return text;
}

// A missing name is written as the text "(null)" in the SQL.
std::string orNull(const std::optional<std::string>& text) { return text.value_or("(null)"); }

std::shared_ptr<const ModelAttributes> attributesOf(const ModelClass* cls) {
  return cls ? Schema::getAttributes(*cls) : nullptr;
}

// Gives "(null)" when the class is null or has no attributes or table name.
std::string tableOf(const ModelClass* cls) {
  auto attributes = attributesOf(cls);
  auto table = attributes ? attributes->getTableName() : std::nullopt;
  return table.value_or("(null)");
}

// Counts the occurrences of a parameter name as a whole token.
int countParameter(const std::string& sql, const std::string& name) {
  int count = 0;
  // Scans from one character past each hit, so overlapping occurrences are found too.
  for (std::size_t pos = sql.find(name); pos != std::string::npos; pos = sql.find(name, pos + 1)) {
    const std::size_t end = pos + name.size();
    // A hit counts only at the end of the text or before a character that cannot continue a name:
    // ":limit)" counts, ":limit2" does not.
    if (end == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++count;
  }
  return count;
}

// Range parameters are bound by position under one name each: a statement may carry them once.
bool rangeParametersUnique(const std::string& sql) {
  // True when ":limit" and ":offset" each appear at most once as whole tokens.
  return countParameter(sql, ":limit") <= 1 && countParameter(sql, ":offset") <= 1;
}

}  // namespace

// --- JoinPair ---

bool JoinPair::isEqual(const JoinPair& other) const {
  // Aliases are not compared, so a pair reached through another path with the same classes and
  // columns counts as already listed.
  return primaryClass == other.primaryClass && secondaryClass == other.secondaryClass &&
         primaryJoinColumnName == other.primaryJoinColumnName &&
         secondaryJoinColumnName == other.secondaryJoinColumnName;
}

// --- Join ---

Join::Join(const ModelClass* primaryClass, std::shared_ptr<Where> where, std::shared_ptr<Order> order)
    : primaryClass_(primaryClass), where_(std::move(where)), order_(std::move(order)) {}

// For example, "a/b/c" gives "a/b", and "c" gives an empty string.
std::string Join::pathByTrimmingLastPathComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Walks every step except the last through relations from primaryClass_. Each new hop adds a
// JoinPair and records its alias "t<n>" under the path prefix. If the path has one step or a step
// does not resolve, tailClass stays null, and pairs already added stay.
void Join::addJoinPairsFromField(const std::string& path, const ModelClass*& tailClass, std::string& tailField) {
  tailClass = nullptr;
  const std::vector<std::string> steps = datastore::query_text::splitPath(path);
  // A bare field needs no join.
  if (steps.size() < 2) return;
  const ModelClass* current = primaryClass_;
  std::string prefix;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const std::string& step = steps[i];
    const std::string newPrefix = prefix.empty() ? step : prefix + "/" + step;
    auto attributes = attributesOf(current);
    if (!attributes) return;
    const ModelClass* related = attributes->getForiegnClass(step);
    if (!related) return;
    auto relatedAttributes = attributesOf(related);

    JoinPair pair;
    pair.primaryClass = current;
    pair.secondaryClass = related;
    pair.primaryJoinColumnName = attributes->getColumnName(step);
    // The secondary column is the primary column's name when the related table has a column of
    // that name; otherwise the foreign column declared for the step; otherwise the related
    // identity column.
    if (pair.primaryJoinColumnName && relatedAttributes &&
        relatedAttributes->isColumnExist(*pair.primaryJoinColumnName)) {
      pair.secondaryJoinColumnName = pair.primaryJoinColumnName;
    } else if (auto foreignColumn = attributes->getForeignColumnForSerializedName(step)) {
      pair.secondaryJoinColumnName = foreignColumn;
    } else if (relatedAttributes) {
      pair.secondaryJoinColumnName = relatedAttributes->getIdentityColumnName();
    }

    // A pair already listed is not added again, and its prefix gets no new alias.
    const bool listed = std::any_of(joinPairs_.begin(), joinPairs_.end(),
                                    [&pair](const JoinPair& other) { return other.isEqual(pair); });
    if (!listed) {
      ++joinIndex_;
      // The left side is the previous hop's alias, and the first hop uses the base table name: for
      // "a/b/c", hop a joins base → t1, hop b joins t1 → t2, and c is the tail.
      const std::string* prefixAlias = prefix.empty() ? nullptr : joinAliasDictionary_.get(prefix).asString();
      pair.primaryAlias = prefixAlias && !prefixAlias->empty() ? *prefixAlias : tableOf(current);
      pair.secondaryAlias = "t";
      pair.secondaryAlias += std::to_string(joinIndex_);
      joinAliasDictionary_.set(newPrefix, Value(pair.secondaryAlias));
      joinPairs_.push_back(pair);
    }
    current = related;
    prefix = newPrefix;
  }
  // The tail class and field describe the last step, resolved against the last related class.
  tailClass = current;
  tailField = steps.back();
}

// On success, the field becomes "alias.tail" (e.g. "a/b/c" → "t2.c"), and the flag and schema are
// set to the joined class. On false, all three are left untouched, though join pairs may already
// have been added.
bool Join::rewrite(std::optional<std::string>& field, bool& hasJoinComponent, const ModelClass*& schema) {
  if (!field) return false;
  const ModelClass* tailClass = nullptr;
  std::string tailField;
  addJoinPairsFromField(*field, tailClass, tailField);
  if (!tailClass) return false;
  const Value& alias = joinAliasDictionary_.get(pathByTrimmingLastPathComponent(*field));
  if (const std::string* text = alias.asString()) {
    field = *text + "." + tailField;
  } else {
    datastore::storeLog("Unexpected: joined table but no alias, using tailField");
    // Falls back to the bare tail name when its prefix got no alias.
    field = tailField;
  }
  hasJoinComponent = true;
  schema = tailClass;
  return true;
}

// Mutates the given tree in place, so the caller's Where carries the rewritten fields afterwards.
void Join::addJoinPairsFromWhere(const std::shared_ptr<Where>& where) {
  if (!where) return;
  std::optional<std::string> field = where->field();
  bool hasJoin = where->hasJoinComponent();
  const ModelClass* schema = where->schema();
  if (rewrite(field, hasJoin, schema)) {
    where->setField(field);
    where->setHasJoinComponent(hasJoin);
    where->setSchema(schema);
  }
  // The recursion order fixes alias numbers: the node's own field first, then its conditions, then
  // its and-trees, then its or-trees.
  for (const auto& condition : where->conditions())
    if (condition) addJoinPairsFromWhere(condition->where());
  for (const auto& tree : where->andWheres()) addJoinPairsFromWhere(tree);
  for (const auto& tree : where->orWheres()) addJoinPairsFromWhere(tree);
}

// Rewrites the head key and then each follower, so where fields get lower alias numbers than order
// fields.
void Join::addJoinPairsFromOrder(const std::shared_ptr<Order>& order) {
  if (!order) return;
  std::optional<std::string> field = order->field();
  bool hasJoin = order->hasJoinComponent();
  const ModelClass* schema = order->schema();
  if (rewrite(field, hasJoin, schema)) {
    order->setField(field);
    order->setHasJoinComponent(hasJoin);
    order->setSchema(schema);
  }
  for (const auto& sub : order->orders()) addJoinPairsFromOrder(sub);
}

// Rewrites where_ and order_ first, so rendering those trees must come after this call.
std::string Join::toSql() {
  addJoinPairsFromWhere(where_);
  addJoinPairsFromOrder(order_);
  std::string sql;
  for (const JoinPair& pair : joinPairs_) {
    // Each pair gives a clause like "LEFT JOIN <table> t1 ON base.col = t1.col ".
    sql += "LEFT JOIN " + tableOf(pair.secondaryClass) + " " + pair.secondaryAlias + " ON " + pair.primaryAlias + "." +
           orNull(pair.primaryJoinColumnName) + " = " + pair.secondaryAlias + "." +
           orNull(pair.secondaryJoinColumnName) + " ";
  }
  return sql;
}

// --- JoinInfo ---

JoinInfo::JoinInfo(const ModelClass* primaryClass) : primaryClass_(primaryClass) {
  // The statement's own class counts as already joined, so a link back to it is dropped instead of
  // joined twice.
  if (primaryClass_) mappedModelsNames_.push_back(primaryClass_->name());
}

// Linear search over the (name, links) entries in insertion order; returns null when the name has
// no entry.
std::vector<std::string>* JoinInfo::linksOf(const std::string& name) {
  for (auto& [key, links] : joinDictionary_)
    if (key == name) return &links;
  return nullptr;
}

void JoinInfo::link(const std::string& from, const std::string& to) {
  std::vector<std::string>* links = linksOf(from);
  if (!links) {
    joinDictionary_.emplace_back(from, std::vector<std::string>{});
    links = &joinDictionary_.back().second;
  }
  links->push_back(to);
}

void JoinInfo::unlink(const std::string& from, const std::string& to) {
  std::vector<std::string>* links = linksOf(from);
  if (!links) return;
  links->erase(std::remove(links->begin(), links->end(), to), links->end());
  // A class left without links loses its entry, so an empty table means every link has been
  // consumed.
  if (links->empty()) {
    joinDictionary_.erase(std::remove_if(joinDictionary_.begin(), joinDictionary_.end(),
                                         [&from](const auto& entry) { return entry.first == from; }),
                          joinDictionary_.end());
  }
}

// Links are symmetric: A→B and B→A are each recorded once, and a repeated addClass changes
// nothing.
void JoinInfo::addClass(const ModelClass& a, const ModelClass& b) {
  std::vector<std::string>* links = linksOf(a.name());
  if (links && std::find(links->begin(), links->end(), b.name()) != links->end()) return;
  link(a.name(), b.name());
  links = linksOf(b.name());
  if (!links || std::find(links->begin(), links->end(), a.name()) == links->end()) link(b.name(), a.name());
}

void JoinInfo::removeClass(const ModelClass& a, const ModelClass& b) {
  unlink(a.name(), b.name());
  unlink(b.name(), a.name());
}

// For each linked class that the primary's mapping information knows: if the class was already
// joined, the link is only dropped. Otherwise a clause "JOIN related ON primary.col=related.col"
// is emitted from each side's columnName entry, the class is marked joined, and the link is
// removed both ways.
void JoinInfo::performJoinOnPrimaryModelName(const std::string& name, std::vector<std::string>& clauses) {
  const ModelClass* primary = ModelClass::named(name);
  std::vector<std::string>* links = linksOf(name);
  if (!primary || !links) return;
  // Iterates over a snapshot because removeClass edits the live link list.
  const std::vector<std::string> snapshot = *links;
  const Dictionary mapping = Schema::getAttributes(*primary)->getMappingInfomation();
  for (const std::string& other : snapshot) {
    const Value* entry = mapping.find(other);
    if (!entry) continue;  // this side cannot name the columns; the link stays
    const ModelClass* related = ModelClass::named(other);
    if (!related) continue;
    if (std::find(mappedModelsNames_.begin(), mappedModelsNames_.end(), other) != mappedModelsNames_.end()) {
      removeClass(*primary, *related);
      continue;
    }
    mappedModelsNames_.push_back(other);
    const Dictionary relatedMapping = Schema::getAttributes(*related)->getMappingInfomation();
    // The related side's column comes from its own mapping entry for the primary's name; when that
    // entry is missing, "(null)" is written.
    const Value& back = relatedMapping.get(name);
    const std::string* primaryColumn = (*entry)["columnName"].asString();
    const std::string* relatedColumn = back["columnName"].asString();
    clauses.push_back("JOIN " + tableOf(related) + " ON " + tableOf(primary) + "." +
                      (primaryColumn ? *primaryColumn : "(null)") + "=" + tableOf(related) + "." +
                      (relatedColumn ? *relatedColumn : "(null)"));
    removeClass(*primary, *related);
  }
}

void JoinInfo::joinModels(std::vector<std::string>& clauses) {
  // Start from the statement's class while it has links, else from the first class; links no
  // class can resolve are dropped so that the walk always ends.
  while (!joinDictionary_.empty()) {
    std::vector<std::string> order;
    if (primaryClass_ && linksOf(primaryClass_->name())) order.push_back(primaryClass_->name());
    for (const auto& entry : joinDictionary_)
      if (std::find(order.begin(), order.end(), entry.first) == order.end()) order.push_back(entry.first);
    bool progressed = false;
    for (const std::string& name : order) {
      // Progress is detected by comparing the whole table. After any change the order is rebuilt,
      // so the statement's class goes first again while it still has links. For example, A linked
      // to B with a mapping for B emits "JOIN B …" and empties the table in one pass.
      const auto before = joinDictionary_;
      performJoinOnPrimaryModelName(name, clauses);
      if (joinDictionary_ != before) {
        progressed = true;
        break;
      }
    }
    if (!progressed) {
      datastore::storeLog("join graph: dropping links without mapping information");
      joinDictionary_.clear();
    }
  }
}

std::string JoinInfo::getJoinStatement() {
  std::vector<std::string> clauses;
  joinModels(clauses);
  // Clauses are joined with single spaces; the result is empty when there were no links.
  return join(clauses, " ");
}

// --- QueryBuilder ---

QueryBuilder::QueryBuilder(const std::string& schema, std::shared_ptr<Query> query)
    : schemaClass_(ModelClass::named(schema)), query_(std::move(query)) {}

std::string QueryBuilder::tableName() const { return tableOf(schemaClass_); }

// With both count and distinct and an identity column, DISTINCT moves inside COUNT instead:
// "COUNT(DISTINCT table.id) AS ja_count_column".
std::string QueryBuilder::distinctWord() const {
  if (!query_->isSelectDistinct()) return "";
  if (query_->isSelectCount() && schemaClass_ && schemaClass_->identity()) return "";
  return "DISTINCT";
}

std::string QueryBuilder::countExpression() const {
  if (!query_->isSelectCount()) return "";
  if (query_->isSelectDistinct() && schemaClass_ && schemaClass_->identity())
    return "COUNT(DISTINCT " + tableName() + "." + *schemaClass_->identity() + ") AS " + kCountColumn;
  return std::string("COUNT(*) AS ") + kCountColumn;
}

std::string QueryBuilder::getSelectFieldsString() const {
  const Dictionary& selected = query_->fieldsSelected();
  // An empty selection selects every column of the base table. Selected keys are used directly as
  // column names and their values are ignored.
  if (selected.empty()) return tableName() + ".*";
  std::vector<std::string> fields;
  for (const auto& [key, value] : selected) fields.push_back(tableName() + "." + key);
  return join(fields, ",");
}

// Count statements omit the field list; the spaces around empty parts stay in the text.
std::string QueryBuilder::statementFor(const std::string& joins, const std::string& body) const {
  return "SELECT " + distinctWord() + " " + countExpression() + " " +
         (query_->isSelectCount() ? std::string() : getSelectFieldsString()) + " FROM " + tableName() + " " + joins +
         " " + body;
}

// Resolves "a/b/col" by following each relation from the schema class and linking each hop in
// joinInfo. It leaves tableName as the last related table, columnName as "col", and *attributes as
// that table's attributes. A one-step name returns true unchanged. An unknown relation returns
// false, and links already added stay.
bool QueryBuilder::analyzeJoin(JoinInfo& joinInfo, std::string& columnName, std::string& tableName,
                               std::shared_ptr<const ModelAttributes>* attributes) {
  const std::vector<std::string> steps = datastore::query_text::splitPath(columnName);
  if (steps.size() < 2) return true;
  const ModelClass* current = schemaClass_;
  auto currentAttributes = attributesOf(current);
  if (!currentAttributes) return false;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    const ModelClass* related = currentAttributes->getForiegnClass(steps[i]);
    if (!related) return false;
    joinInfo.addClass(*current, *related);
    current = related;
    currentAttributes = attributesOf(current);
    if (attributes) *attributes = currentAttributes;
  }
  tableName = currentAttributes->getTableName().value_or("(null)");
  columnName = steps.back();
  return true;
}

// Renders every field of the argument table as "table.column op params", numbering from
// bindArgumentCount_ and appending values in the same order. Any field that cannot be resolved
// makes the whole result nullopt.
std::optional<std::vector<std::string>> QueryBuilder::termsFor(const Query& query, Array& arguments, JoinInfo& joinInfo,
                                                               bool requireDatabaseField) {
  std::vector<std::string> terms;
  for (const auto& [field, operators] : query.arguments()) {
    std::string table = tableName();
    std::string column = field;
    auto attributes = attributesOf(schemaClass_);
    if (!attributes || !analyzeJoin(joinInfo, column, table, &attributes)) {
      datastore::storeLog("query field " + field + " does not resolve");
      return std::nullopt;
    }
    // With requireDatabaseField, which the combined queries use, a field not marked as a database
    // field fails the whole query.
    if (requireDatabaseField && !attributes->isDatabaseField(column)) return std::nullopt;
    auto mapped = attributes->getColumnName(column);
    // The mapping is applied at most twice: when the first result is itself a mapped name, e.g.
    // field → name → column, the second result is used.
    if (mapped) {
      if (auto further = attributes->getColumnName(*mapped)) mapped = further;
    }
    if (!mapped) {
      // No column to name: refuse rather than let a guessed name reach the database.
      datastore::storeLog("query field " + field + " maps to no column");
      return std::nullopt;
    }
    const std::string target = table + "." + *mapped;
    const Dictionary* ops = operators.asDictionary();
    // A field whose entry is not an operator table adds no term, but its join links are already
    // recorded.
    if (!ops) continue;
    for (const auto& [op, value] : *ops) {
      // With the count at 2 this gives "t.c BETWEEN :3 AND :4", and the arguments get low and then
      // high.
      if (op == QueryOperator::kBetween) {
        const Dictionary* range = value.asDictionary();
        if (!range) continue;
        const int low = ++bindArgumentCount_;
        const int high = ++bindArgumentCount_;
        terms.push_back(target + " BETWEEN " + parameter(low) + " AND " + parameter(high));
        arguments.push_back(range->get("low"));
        arguments.push_back(range->get("high"));
      } else if (op == QueryOperator::kIn || op == QueryOperator::kNotIn) {
        const Array* values = value.asArray();
        if (!values) continue;
        std::vector<std::string> params;
        for (const Value& element : *values) {
          params.push_back(parameter(++bindArgumentCount_));
          arguments.push_back(element);
        }
        terms.push_back(target + " " + op + " (" + join(params, ",") + ")");
      } else if (op == QueryOperator::kInQuery) {
        const auto& subQuery = query.subQuery();
        if (!subQuery) {
          datastore::storeLog("query field " + field + " has IN Q without a sub-query");
          return std::nullopt;
        }
        // The nested builder numbers from the current count, so its parameters continue this
        // statement's sequence. Afterwards the count advances by the number of arguments it bound,
        // and those arguments are appended here.
        QueryBuilder builder(subQuery->schema(), subQuery);
        builder.setInitialArgumentCount(bindArgumentCount_);
        Array subArguments;
        auto subStatement = builder.toSqlStatement(subArguments);
        if (!subStatement) return std::nullopt;
        terms.push_back(target + " IN (" + *subStatement + ")");
        bindArgumentCount_ += static_cast<int>(subArguments.size());
        arguments.insert(arguments.end(), subArguments.begin(), subArguments.end());
      } else {
        // Any other operator text binds one parameter, including IS and IS NOT with a null value:
        // "t.c IS :5".
        terms.push_back(target + " " + op + " " + parameter(++bindArgumentCount_));
        arguments.push_back(value);
      }
    }
  }
  return terms;
}

std::optional<std::string> QueryBuilder::appendWhereStatement(const std::string& sql, Array& arguments,
                                                              JoinInfo& joinInfo) {
  // Numbering restarts from initialArgumentCount_ on each build; a nested builder sets it to the
  // parent's count.
  bindArgumentCount_ = initialArgumentCount_;
  if (query_->arguments().empty()) return sql;
  auto terms = termsFor(*query_, arguments, joinInfo, false);
  if (!terms) return std::nullopt;
  // Two terms give " WHERE (t.a = :1 AND t.b > :2)".
  return sql + " WHERE (" + join(*terms, " AND ") + ")";
}

// A combined query without conditions yields nullopt, which the chain builders treat as failure.
std::optional<std::string> QueryBuilder::getAndStatement(Array& arguments, JoinInfo& joinInfo, const Query& query) {
  if (query.arguments().empty()) return std::nullopt;
  auto terms = termsFor(query, arguments, joinInfo, true);
  if (!terms) return std::nullopt;
  return join(*terms, " AND ");
}

// Recurses through the OR chain: a query combined with q1, where q1 is combined with q2, gives "
// OR (q1terms OR (q2terms))". Each level uses its parent's combineCondition.
std::optional<std::string> QueryBuilder::getOrStatement(Array& arguments, JoinInfo& joinInfo, const Query& query) {
  const auto& combined = query.combineQuery();
  if (!combined) return std::string();
  datastore::storeLog("or argument = " + datastore::storeLogMaskedArguments(combined->arguments()));
  auto andPart = getAndStatement(arguments, joinInfo, *combined);
  if (!andPart) return std::nullopt;
  auto orPart = getOrStatement(arguments, joinInfo, *combined);
  if (!orPart) return std::nullopt;
  return " " + query.combineCondition() + " (" + *andPart + *orPart + ")";
}

// The AND chain nests the same way: " AND (a1 AND (a2))".
std::optional<std::string> QueryBuilder::getCombinedAndStatement(Array& arguments, JoinInfo& joinInfo,
                                                                 const Query& query) {
  const auto& combined = query.combineAndQuery();
  if (!combined) return std::string();
  datastore::storeLog("and argument = " + datastore::storeLogMaskedArguments(combined->arguments()));
  auto andPart = getAndStatement(arguments, joinInfo, *combined);
  if (!andPart) return std::nullopt;
  auto nested = getCombinedAndStatement(arguments, joinInfo, *combined);
  if (!nested) return std::nullopt;
  return " AND (" + *andPart + *nested + ")";
}

std::optional<std::string> QueryBuilder::appendOrderingStatement(const std::string& sql, JoinInfo& joinInfo) {
  if (query_->orderings().empty()) return sql;
  std::vector<std::string> terms;
  // Orderings follow the dictionary's iteration order; a value whose boolValue is true (1) gives
  // DESC.
  for (const auto& [field, ordering] : query_->orderings()) {
    std::string table = tableName();
    std::string column = field;
    std::shared_ptr<const ModelAttributes> attributes = attributesOf(schemaClass_);
    if (!analyzeJoin(joinInfo, column, table, &attributes)) {
      datastore::storeLog("ordering field " + field + " does not resolve");
      return std::nullopt;
    }
    // Orderings name their column through the mapping like conditions; a field without a
    // mapped column keeps its own name.
    if (attributes) {
      if (auto mapped = attributes->getColumnName(column)) {
        if (auto further = attributes->getColumnName(*mapped)) mapped = further;
        column = *mapped;
      }
    }
    // For example, "t2.name DESC".
    terms.push_back(table + "." + column + (ordering.boolValue() ? " DESC" : " ASC"));
  }
  return sql + " ORDER BY " + join(terms, ", ");
}

std::string QueryBuilder::rangeStatement(Array& arguments) const {
  return datastore::query_text::limitClause(query_->range(), arguments);
}

std::string QueryBuilder::appendRangeStatement(const std::string& sql, Array& arguments) const {
  return sql + " " + rangeStatement(arguments);
}

std::optional<std::string> QueryBuilder::toSqlStatement(Array& arguments) {
  if (!query_ || !schemaClass_) return std::nullopt;
  if (std::dynamic_pointer_cast<Query2>(query_)) return toSql2Statement(arguments);

  // Arguments appended by a failed build are trimmed back to this mark, so the caller's array
  // keeps its earlier contents.
  const std::size_t mark = arguments.size();
  auto fail = [&]() -> std::optional<std::string> {
    arguments.resize(mark);
    return std::nullopt;
  };
  JoinInfo joinInfo(schemaClass_);
  auto body = appendWhereStatement("", arguments, joinInfo);
  if (!body) return fail();
  const bool hasConditions = body->find("WHERE ") != std::string::npos;

  auto orPart = getOrStatement(arguments, joinInfo, *query_);
  if (!orPart) return fail();
  auto andPart = getCombinedAndStatement(arguments, joinInfo, *query_);
  if (!andPart) return fail();
  if ((!orPart->empty() || !andPart->empty()) && !hasConditions) {
    // Combined clauses need conditions of this query to attach to.
    datastore::storeLog("combined query without conditions of its own");
    return fail();
  }
  *body += *orPart;
  // With an AND part, the statement's own conditions and OR part are wrapped first. " WHERE (x =
  // :1) OR (y = :2)" becomes " WHERE ((x = :1) OR (y = :2))", followed by " AND (z = :3)".
  if (!andPart->empty()) {
    const std::size_t where = body->find("WHERE ");
    // The offset 7 is one past "WHERE (", so the new parenthesis opens just inside the existing
    // one.
    body->insert(where + 7, "(");
    *body += ")";
    *body += *andPart;
  }
  body = appendOrderingStatement(*body, joinInfo);
  if (!body) return fail();
  *body = appendRangeStatement(*body, arguments);
  // Joins are gathered last because the where, combined and ordering steps all add links to
  // joinInfo.
  const std::string joins = joinInfo.getJoinStatement();
  datastore::storeLog("final arguments " + datastore::storeLogMaskedArguments(query_->arguments()));
  std::string statement = statementFor(joins, *body);
  // Checked when numbering starts at zero. A nested builder that starts after numbered parameters
  // skips the check, and the statement that contains its text checks it.
  if (initialArgumentCount_ == 0 && !rangeParametersUnique(statement)) {
    datastore::storeLog("a statement may carry one limit and one offset: " + statement);
    return fail();
  }
  return statement;
}

// Join rewrites the Query2's own Where and Order trees in place, so it must run before w0 and o0
// are rendered. A QueryBuildError from any step returns nullopt, with the arguments trimmed back.
std::optional<std::string> QueryBuilder::toSql2Statement(Array& arguments) {
  auto query = std::dynamic_pointer_cast<Query2>(query_);
  if (!query || !schemaClass_) return std::nullopt;
  const std::size_t mark = arguments.size();
  try {
    Join join(schemaClass_, query->where(), query->order());
    const std::string joins = join.toSql();
    const std::string w0 = query->where() ? query->where()->toSqlFromSchema(schemaClass_) : "";
    const std::string o0 = query->order() ? query->order()->toSqlFromSchema(schemaClass_) : "";
    const std::string where = w0.empty() ? "" : "WHERE " + w0;
    const std::string order = o0.empty() ? "" : "ORDER BY " + o0;
    // The Where's values are appended only when it rendered text, and before the range values,
    // matching their order in the statement.
    if (query->where() && !w0.empty()) {
      Array values = query->where()->getArguments();
      arguments.insert(arguments.end(), values.begin(), values.end());
    }
    const std::string range = rangeStatement(arguments);
    std::string statement = "SELECT " + distinctWord() + " " + countExpression() + " " +
                            (query->isSelectCount() ? std::string() : getSelectFieldsString()) + " FROM " +
                            tableName() + " " + joins + " " + where + " " + order + " " + range;
    datastore::storeLog(statement);
    return statement;
  } catch (const QueryBuildError& e) {
    datastore::storeLog(std::string("query cannot be translated: ") + e.what());
    arguments.resize(mark);
    return std::nullopt;
  }
}
