#include "service/ServiceStore.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/crypto/Random.h"
#include "service/HttpServer.h"
#include "service/StoreInternals.h"

namespace service {

// ---------------------------------------------------------------------------------------------
// Records

Json ServiceStore::rowsToRecords(const ResourceSpec& spec, Statement& st) {
  Json records = Json::array();
  while (st.step()) {
    Json record = Json::object();
    for (std::size_t i = 0; i < spec.columns.size(); ++i) {
      Json value = columnValue(spec.columns[i], st, static_cast<int>(i));
      // Addresses of the service's own resources are kept as "{origin}/...": they follow the
      // address it is reached at.
      if (spec.columns[i].type == ColumnType::Text && value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (text.compare(0, kOriginMarker.size(), kOriginMarker) == 0) text.replace(0, kOriginMarker.size(), origin_);
      }
      record[spec.columns[i].name] = std::move(value);
    }
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

// The answer text of a stored JSON column's value: parsed and written again (so the answer is
// well-formed whatever was stored). Short values repeat from row to row and request to
// request: each thread keeps what it wrote for a few dozen.
void appendStoredJson(std::string& out, const Statement& st, int i) {
  static const JsonLimits stored{512, 100000, 10000000};
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, i));
  const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, i)));
  constexpr std::size_t kShort = 128;
  constexpr std::size_t kRemembered = 64;
  thread_local std::unordered_map<std::string, std::string> written;
  if (text.size() <= kShort) {
    if (auto it = written.find(std::string(text)); it != written.end()) {
      out += it->second;
      return;
    }
  }
  std::string answer;
  if (auto parsed = parseJson(text, stored)) appendJson(answer, *parsed);
  else appendJsonString(answer, text);  // text outside the bounds is answered as it is
  out += answer;
  if (text.size() <= kShort) {
    if (written.size() >= kRemembered) written.clear();
    written.emplace(std::string(text), std::move(answer));
  }
}

}  // namespace

// Writes what columnValue reads, as dumpJson writes it, without making the values.
std::string ServiceStore::rowsToText(const ResourceSpec& spec, Statement& st, long long& count) {
  // Each row repeats the members' names: written once.
  std::vector<std::string> names(spec.columns.size());
  for (std::size_t c = 0; c < spec.columns.size(); ++c) {
    if (c) names[c] += ',';
    appendJsonString(names[c], spec.columns[c].name);
    names[c] += ':';
  }
  std::string out = "[";
  out.reserve(1024);
  count = 0;
  while (st.step()) {
    out += count++ ? ",{" : "{";
    for (std::size_t c = 0; c < spec.columns.size(); ++c) {
      const ColumnSpec& column = spec.columns[c];
      const int i = static_cast<int>(c);
      out += names[c];
      if (st.isNull(i)) {
        out += "null";
        continue;
      }
      switch (column.type) {
        case ColumnType::Text: {
          const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, i));
          std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, i)));
          if (text.substr(0, kOriginMarker.size()) == kOriginMarker)
            appendJsonString(out, origin_ + std::string(text.substr(kOriginMarker.size())));
          else appendJsonString(out, text);
          break;
        }
        case ColumnType::Integer: appendJsonNumber(out, static_cast<std::int64_t>(st.int64(i))); break;
        case ColumnType::Real: appendJsonNumber(out, st.real(i)); break;
        case ColumnType::Boolean: out += st.int64(i) != 0 ? "true" : "false"; break;
        case ColumnType::Json: appendStoredJson(out, st, i); break;
      }
    }
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

bool isList(const QueryCondition& condition) {
  return condition.op == QueryOperator::In || condition.op == QueryOperator::NotIn;
}

// A comparison SQLite can search an index with as it stands.
bool searchesIndex(const QueryCondition& condition) {
  switch (condition.op) {
    case QueryOperator::Equal:
    case QueryOperator::Less:
    case QueryOperator::Greater:
    case QueryOperator::LessOrEqual:
    case QueryOperator::GreaterOrEqual:
    case QueryOperator::Between: return true;
    case QueryOperator::Null: return condition.value == "true";
    case QueryOperator::In: return condition.values.size() == 1;
    default: return false;
  }
}

}  // namespace

// The conditions as an OR of AND groups (AND binds tighter), each chain grouped so it stays
// shallow, and the limit to the reader's own records. Each group's shortest list leads: an index
// serves it (a Table when the query has no OR, otherwise a Search, a table per group costing more
// than the group's plain terms would), and the group's other lists are Filters. In an OR, SQLite
// searches an index for a group only when one of its terms is a comparison (an OR is not): a group
// whose only such terms are lists gets one, a bound every member of its lead meets, which likely()
// keeps from looking selective.
// Over the reader's own records, SQLite takes the owner's equality for some 10 records (it has no
// statistics) and, for an OR of lists, would read every record of the reader to test each member.
// There each group carries the owner itself: the lead's members each as (owner, column), which the
// index on (owner, column) searches as it does plain terms, a group's other comparisons as filters
// (written +column, or each member would search their index instead), and likely(owner) to let a
// group with more terms than its lead be searched without making the owner look selective. A lead
// too long for that (SQLite then scans the table) is a Table beside the owner: one at most, as a
// query holds 1,024 terms. The owner's own condition stays, as a filter.
std::string ServiceStore::whereClause(const ResourceSpec& spec, const ResourceQuery& query, std::vector<Json>& binds,
                                      const Writer* reader) const {
  const std::vector<QueryCondition>& conditions = query.conditions;
  std::size_t terms = 0;
  for (const QueryCondition& condition : conditions)
    terms += isList(condition) ? std::max<std::size_t>(1, condition.values.size()) : 1;
  if (terms > kMaxQueryTerms)
    throw ServiceError(400, "invalid_request",
                       "A query holds at most " + std::to_string(kMaxQueryTerms) +
                           " terms (each condition and each member of a list counts one)");
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, end) of each AND group
  std::vector<std::optional<std::size_t>> leads;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (groups.empty() || conditions[i].orWithPrevious) {
      groups.emplace_back(i, i);
      leads.emplace_back();
    }
    groups.back().second = i + 1;
    std::optional<std::size_t>& lead = leads.back();
    const QueryCondition& condition = conditions[i];
    if (condition.op == QueryOperator::In && condition.values.size() > 1 &&
        (!lead || condition.values.size() < conditions[*lead].values.size()))
      lead = i;
  }
  std::vector<Json> ownerBinds;
  const std::string owner = ownerCondition(spec, reader, ownerBinds);
  std::optional<BesideTerm> ownerTerm;
  if (groups.size() > 1 && ownerBinds.size() == 1 &&
      std::any_of(leads.begin(), leads.end(), [](const auto& lead) { return lead.has_value(); }))
    ownerTerm = BesideTerm{owner, ownerBinds.front()};
  constexpr std::size_t kLongestSearchedBesideOwner = 512;

  std::vector<std::string> groupTexts;
  groupTexts.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t first = groups[g].first;
    const std::size_t end = groups[g].second;
    const std::optional<std::size_t> lead = leads[g];
    bool searched = false;
    for (std::size_t i = first; i < end; ++i)
      if (i != lead && searchesIndex(conditions[i])) searched = true;
    const bool alone = end - first == 1;
    const bool longLead = ownerTerm && lead && !alone && conditions[*lead].values.size() > kLongestSearchedBesideOwner;
    std::vector<std::string> texts;
    texts.reserve(end - first + 1);
    if (ownerTerm && (!lead || longLead)) {
      texts.push_back(owner);
      binds.push_back(ownerTerm->value);
    } else if (ownerTerm && !alone) {
      texts.push_back("likely(" + owner + ")");
      binds.push_back(ownerTerm->value);
    }
    for (std::size_t index = first; index < end; ++index) {
      const QueryCondition& condition = conditions[index];
      const ColumnSpec* column = spec.column(condition.field);
      if (!column)
        throw ServiceError(400, "invalid_request", "Unknown field '" + condition.field + "' in " + spec.name);
      std::string c = quoted(column->name);
      auto list = [&](const char* keyword, const char* emptyResult) {
        const std::vector<std::string>& members = condition.values;
        if (members.empty()) return std::string(emptyResult);
        Json values = Json::array();
        for (const std::string& member : members) values.push_back(fromText(*column, member));
        if (index != lead) return listCondition(c, keyword, std::move(values), binds, ListForm::Filter);
        if (groups.size() == 1 || longLead) return listCondition(c, keyword, std::move(values), binds, ListForm::Table);
        if (ownerTerm) return listCondition(c, keyword, std::move(values), binds, ListForm::Search, &*ownerTerm);
        Json least = *std::min_element(values.begin(), values.end());
        std::string text = listCondition(c, keyword, std::move(values), binds, ListForm::Search);
        if (searched || alone) return text;
        binds.push_back(std::move(least));
        return text + " AND likely(" + c + " >= ?)";
      };
      // Beside a lead searched with the owner, a comparison only filters.
      if (ownerTerm && lead && index != lead) c = "+" + c;
      auto compare = [&](const char* op) {
        binds.push_back(fromText(*column, condition.value));
        return c + " " + op + " ?";
      };
      switch (condition.op) {
        case QueryOperator::Equal: texts.push_back(compare("=")); break;
        case QueryOperator::Less: texts.push_back(compare("<")); break;
        case QueryOperator::Greater: texts.push_back(compare(">")); break;
        case QueryOperator::LessOrEqual: texts.push_back(compare("<=")); break;
        case QueryOperator::GreaterOrEqual: texts.push_back(compare(">=")); break;
        case QueryOperator::NotEqual: texts.push_back(compare("!=")); break;
        case QueryOperator::In: texts.push_back(list("IN", "0")); break;
        case QueryOperator::NotIn: texts.push_back(list("NOT IN", "1")); break;
        case QueryOperator::Null: texts.push_back(c + (condition.value == "true" ? " IS NULL" : " IS NOT NULL")); break;
        case QueryOperator::Between: {
          const std::vector<std::string>& bounds = condition.values;
          binds.push_back(fromText(*column, bounds.at(0)));
          binds.push_back(fromText(*column, bounds.at(1)));
          texts.push_back(c + " BETWEEN ? AND ?");
          break;
        }
        case QueryOperator::Like:
          binds.push_back(condition.value);
          texts.push_back(c + " LIKE ?");
          break;
      }
    }
    std::string group;
    appendJoined(group, texts.size(), "AND", [&](std::string& out, std::size_t i) { out += texts[i]; });
    groupTexts.push_back(std::move(group));
  }
  std::string sql;
  appendJoined(sql, groupTexts.size(), "OR", [&](std::string& out, std::size_t i) { out += groupTexts[i]; });
  if (ownerTerm) {
    binds.push_back(ownerTerm->value);
    return "(" + sql + ") AND +" + owner;
  }
  binds.insert(binds.end(), ownerBinds.begin(), ownerBinds.end());
  return joinConditions(sql, owner);
}

namespace {

// What a kept list answer is found by: the resource, whose records the reader may see (the
// owner value the reads are limited to) and the raw query, each part's length first so no two
// differ only in where one part ends.
std::string keptKey(const ResourceSpec& spec, std::string_view rawQuery, const Writer* reader) {
  std::string key;
  key.reserve(spec.name.size() + rawQuery.size() + 48);
  key += spec.name;
  key += '\0';
  if (spec.ownerColumn.empty()) {
    key += '-';
  } else if (!reader) {
    key += '*';
  } else {
    const std::string owner = spec.ownerClaim == "user_id" ? reader->userId.dump() : reader->username;
    key += std::to_string(owner.size());
    key += ':';
    key += owner;
  }
  key += '\0';
  key += rawQuery;
  return key;
}

}  // namespace

std::string orderPrefix(const ResourceQuery& query) {
  const bool joinsOr = std::any_of(query.conditions.begin(), query.conditions.end(),
                                   [](const QueryCondition& c) { return c.orWithPrevious; });
  return joinsOr ? "+" : "";
}

namespace {

// " ORDER BY ...": the orders asked for, then the key (some 0.2 s of planning for a thousand terms
// in an OR without orderPrefix).
std::string orderClause(const ResourceSpec& spec, const ResourceQuery& query) {
  const std::string sorted = orderPrefix(query);
  std::string order;
  for (const QueryOrder& o : query.orderBy) {
    if (!spec.column(o.field))
      throw ServiceError(400, "invalid_request", "Unknown field '" + o.field + "' in $orderby");
    order += (order.empty() ? " ORDER BY " : ", ") + sorted + quoted(o.field) + (o.ascending ? " ASC" : " DESC");
  }
  return order + (order.empty() ? " ORDER BY " : ", ") + sorted + quoted(spec.key) + " ASC";
}

}  // namespace

std::string ServiceStore::queryPlan(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader) {
  Lease lease(*this);
  std::vector<Json> binds;
  const std::string where = whereClause(spec, query, binds, reader);
  Statement st(lease.db(), "EXPLAIN QUERY PLAN SELECT " + selectColumns(spec) + " FROM " + tableName(spec) +
                               (where.empty() ? "" : " WHERE " + where) + orderClause(spec, query));
  st.bindAll(binds);
  std::string plan;
  while (st.step()) plan += (plan.empty() ? "" : "; ") + st.text(3);
  return plan;
}

QueryResult ServiceStore::query(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader, bool asText,
                                std::optional<std::string_view> rawQuery) {
  if (!asText || !rawQuery || readers_.empty()) return queryFrom(spec, query, reader, tableName(spec), {}, asText);
  const std::string key = keptKey(spec, *rawQuery, reader);
  return queryFrom(spec, query, reader, tableName(spec), {}, asText, &key);
}

long long ServiceStore::keptGeneration(sqlite3* reader) const {
  if (logIndex_) {
    std::array<unsigned char, kLogHeaderBytes> header;
    const bool steady = logHeader(header);
    if (steady) {
      std::shared_lock lock(keptMutex_);
      if (header == logSeen_) return keptGeneration_;
    }
    std::unique_lock lock(keptMutex_);
    if (steady && header == logSeen_) return keptGeneration_;  // another thread saw it first
    ++keptGeneration_;
    kept_.clear();
    keptBytes_ = 0;
    if (!steady) return -1;  // being committed now
    logSeen_ = header;
    return keptGeneration_;
  }
  auto state = readerVersions_.find(reader);
  long long version = -1;
  if (state != readerVersions_.end() && state->second.statement) {
    sqlite3_stmt* statement = state->second.statement;
    if (sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
    sqlite3_reset(statement);
  }
  if (version >= 0 && version == state->second.seen) {
    std::shared_lock lock(keptMutex_);
    return keptGeneration_;
  }
  // Something was committed since this reader last looked (or it cannot tell): what is kept may
  // be older than what it reads now.
  std::unique_lock lock(keptMutex_);
  ++keptGeneration_;
  kept_.clear();
  keptBytes_ = 0;
  if (version < 0) return -1;
  state->second.seen = version;
  return keptGeneration_;
}

std::optional<QueryResult> ServiceStore::keptList(const ResourceSpec& spec, std::string_view rawQuery,
                                                  const Writer* reader) {
  if (readers_.empty()) return std::nullopt;
  const std::string key = keptKey(spec, rawQuery, reader);
  if (logIndex_) {
    if (keptGeneration(nullptr) < 0) return std::nullopt;
  } else {
    Lease lease(*this);
    if (keptGeneration(lease.db()) < 0) return std::nullopt;
  }
  std::shared_lock lock(keptMutex_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return std::nullopt;
  QueryResult result;
  result.text = it->second.first;
  result.textRecords = it->second.second;
  result.total = result.textRecords;
  return result;
}

// `source` is what the rows are read from (the resource's table, or a query of its own whose
// parameters are `sourceBinds`).
QueryResult ServiceStore::queryFrom(const ResourceSpec& spec, const ResourceQuery& query, const Writer* reader,
                                    const std::string& source, const std::vector<Json>& sourceBinds, bool asText,
                                    const std::string* keepKey) {
  std::vector<std::string> selected;
  for (const std::string& path : query.select) {
    std::string top = path.substr(0, path.find('/'));
    if (!spec.column(top)) throw ServiceError(400, "invalid_request", "Unknown field '" + top + "' in $select");
    selected.push_back(top);
  }
  for (const std::string& path : query.expand) {
    std::string top = path.substr(0, path.find('/'));
    const ColumnSpec* column = spec.column(top);
    if (!column || column->expand.empty())
      throw ServiceError(400, "invalid_request", "Field '" + top + "' cannot be expanded");
  }

  QueryResult result;
  {
    Lease lease(*this);
    std::vector<Json> binds = sourceBinds;
    const std::string where = whereClause(spec, query, binds, reader);
    std::string whereSql = where.empty() ? "" : " WHERE " + where;

    const std::string order = orderClause(spec, query);
    const bool paged = query.limit || query.offset;
    // A whole answer counts itself; only a page needs the count of all.
    if (paged) {
      Statement st(lease.db(), "SELECT count(*) FROM " + source + whereSql);
      st.bindAll(binds);
      st.step();
      result.total = st.int64(0);
    }
    std::string sql = "SELECT " + selectColumns(spec) + " FROM " + source + whereSql + order;
    std::vector<Json> pageBinds = binds;
    if (paged) {
      sql += " LIMIT ? OFFSET ?";
      pageBinds.push_back(query.limit ? *query.limit : -1);
      pageBinds.push_back(query.offset ? *query.offset : 0);
    }
    result.offset = query.offset.value_or(0);
    // A whole list is kept for keptList, unless a reader saw a commit while this one read it.
    const bool keep = keepKey && asText && query.expand.empty() && selected.empty() && !paged && lease.pooled();
    const long long generation = keep ? keptGeneration(lease.db()) : -1;
    Statement st(lease.db(), sql);
    st.bindAll(pageBinds);
    if (keep) {
      result.text = rowsToText(spec, st, result.textRecords);
      result.total = result.textRecords;
      constexpr std::size_t kMaxAnswers = 256;
      constexpr std::size_t kMaxAnswerBytes = 256 * 1024;
      constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;
      const std::size_t bytes = keepKey->size() + result.text->size();
      if (generation >= 0 && result.text->size() <= kMaxAnswerBytes) {
        std::unique_lock lock(keptMutex_);
        if (generation == keptGeneration_) {
          if (kept_.size() >= kMaxAnswers || keptBytes_ + bytes > kMaxKeptBytes) {
            kept_.clear();
            keptBytes_ = 0;
          }
          if (kept_.emplace(*keepKey, std::make_pair(*result.text, result.textRecords)).second) keptBytes_ += bytes;
        }
      }
    } else if (asText && query.expand.empty() && selected.empty()) {
      result.text = rowsToText(spec, st, result.textRecords);
      if (!paged) result.total = result.textRecords;
    } else {
      result.records = rowsToRecords(spec, st);
      if (!paged) result.total = static_cast<long long>(result.records.size());
    }
  }
  // Expansion outside the lock: a large one must not stop unrelated requests.
  if (!query.expand.empty()) {
    std::vector<Json*> records;
    for (Json& record : result.records) records.push_back(&record);
    std::size_t budget = kMaxExpanded;
    expand(spec, records, query.expand, 0, budget, reader);
  }
  if (!selected.empty()) {
    for (Json& record : result.records) {
      Json trimmed = Json::object();
      for (auto& [k, v] : record.items())
        if (std::find(selected.begin(), selected.end(), k) != selected.end()) trimmed[k] = std::move(v);
      record = std::move(trimmed);
    }
  }
  return result;
}

void ServiceStore::setExpansionHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  expansionHook_ = std::move(hook);
}

// Replaces the keys at each path with the records they name, level by level: the keys of all
// records are gathered, read in batches (the lock is taken per batch), and put in place.
void ServiceStore::expand(const ResourceSpec& spec, const std::vector<Json*>& records,
                          const std::vector<std::string>& paths, int depth, std::size_t& budget, const Writer* reader) {
  if (depth > 8 || records.empty()) return;
  constexpr std::size_t kBatch = 500;
  for (const std::string& path : paths) {
    std::size_t slash = path.find('/');
    std::string top = path.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    const ColumnSpec* column = spec.column(top);
    if (!column || column->expand.empty()) continue;
    const ResourceSpec* target = resource(column->expand);
    if (!target) throw ServiceError(500, "server_error", "Resource '" + column->expand + "' is not defined");

    std::vector<Json*> slots;       // key values to replace
    std::vector<Json*> expanded;    // records expanded by an earlier path: only go deeper
    std::vector<std::string> keys;  // distinct keys, in first-seen order
    std::map<std::string, std::size_t> keyIndex;
    auto collect = [&](Json& value) {
      if (value.is_object()) {
        expanded.push_back(&value);
        return;
      }
      if (value.is_null() || value.is_array()) return;
      if (budget == 0) throw ServiceError(400, "invalid_request", "The expansion is too large");
      --budget;
      slots.push_back(&value);
      std::string key = keyText(value);
      if (keyIndex.emplace(key, keys.size()).second) keys.push_back(key);
    };
    for (Json* record : records) {
      if (!record->is_object() || !record->contains(top)) continue;
      Json& value = (*record)[top];
      if (value.is_array()) {
        for (Json& member : value) collect(member);
      } else {
        collect(value);
      }
    }

    std::vector<std::optional<Json>> found(keys.size());
    if (keys.size() > kBatch) HttpServer::handOff();  // long: the event loop must not wait for it
    const ColumnSpec& keyColumn = target->keyColumn();
    for (std::size_t start = 0; start < keys.size(); start += kBatch) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        hook = expansionHook_;
      }
      if (hook) hook();
      std::size_t end = std::min(keys.size(), start + kBatch);
      Json members = Json::array();
      for (std::size_t i = start; i < end; ++i) {
        try {
          members.push_back(fromText(keyColumn, keys[i]));
        } catch (const ServiceError&) {
          continue;  // a key of the wrong form names no record
        }
      }
      if (members.empty()) continue;
      std::vector<Json> binds;
      const std::string named = listCondition(quoted(keyColumn.name), "IN", std::move(members), binds, ListForm::Table);
      std::string owner = ownerCondition(*target, reader, binds);
      Lease lease(*this);
      Statement st(lease.db(), "SELECT " + selectColumns(*target) + " FROM " + tableName(*target) + " WHERE " + named +
                                   (owner.empty() ? "" : " AND " + owner));
      st.bindAll(binds);
      for (Json& row : rowsToRecords(*target, st)) {
        auto it = keyIndex.find(keyText(row[target->key]));
        if (it != keyIndex.end()) found[it->second] = std::move(row);
      }
    }
    for (Json* slot : slots) {
      const auto& record = found[keyIndex.at(keyText(*slot))];
      *slot = record ? *record : Json(nullptr);
      if (slot->is_object()) expanded.push_back(slot);
    }
    if (!rest.empty()) expand(*target, expanded, {rest}, depth + 1, budget, reader);
  }
}

std::optional<Json> ServiceStore::readIn(sqlite3* db, const ResourceSpec& spec, const std::string& id) {
  Json key;
  try {
    key = fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return std::nullopt;  // a key of the wrong form names no record
  }
  Statement st(db,
               "SELECT " + selectColumns(spec) + " FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
  st.bind(1, key);
  Json records = rowsToRecords(spec, st);
  if (records.empty()) return std::nullopt;
  return std::move(records[0]);
}

std::optional<Json> ServiceStore::read(const ResourceSpec& spec, const std::string& id,
                                       const std::vector<std::string>& paths, const Writer* reader) {
  std::optional<Json> record;
  {
    Lease lease(*this);
    record = readIn(lease.db(), spec, id);
  }
  // Another's record is not found, as if it did not exist.
  if (record && !spec.ownerColumn.empty() && reader) {
    std::vector<Json> owner;
    if (ownerCondition(spec, reader, owner) == "0" || !record->contains(spec.ownerColumn) ||
        keyText((*record)[spec.ownerColumn]) != keyText(owner.front()))
      record.reset();
  }
  if (record && !paths.empty()) {
    std::size_t budget = kMaxExpanded;
    expand(spec, {&*record}, paths, 0, budget, reader);
  }
  return record;
}
std::optional<double> ServiceStore::modifiedAtLocked(const ResourceSpec& spec, const std::string& id) {
  Json key;
  try {
    key = fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return std::nullopt;
  }
  Statement st(db_, "SELECT \"_modified\" FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.real(0);
}

Json Writer::ownerValue(const ResourceSpec& spec) const {
  return spec.ownerClaim == "user_id" ? userId : Json(username);
}

bool ServiceStore::heldByOtherLocked(const ResourceSpec& spec, const std::string& id, const Writer* writer) {
  if (spec.ownerColumn.empty() || !writer) return false;
  Json key;
  try {
    key = fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return false;
  }
  Statement st(
      db_, "SELECT " + quoted(spec.ownerColumn) + " FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
  st.bind(1, key);
  if (!st.step()) return false;
  std::string owner = st.isNull(0) ? std::string() : st.text(0);
  std::string mine = keyText(writer->ownerValue(spec));
  return owner.empty() || mine.empty() || owner != mine;
}

namespace {

ServiceError notFound(const ResourceSpec& spec, const std::string& id) {
  return ServiceError(404, "not_found", spec.name + " " + id + " does not exist");
}

// The service's own change stamp in a "lastmoddate" column (milliseconds), whatever the body says.
bool stampsChanges(const ResourceSpec& spec) {
  const ColumnSpec* column = spec.column("lastmoddate");
  return column && column->name != spec.key &&
         (column->type == ColumnType::Integer || column->type == ColumnType::Real);
}
Json changeStamp(double stamp) { return static_cast<long long>(std::llround(stamp * 1000)); }

}  // namespace

Json ServiceStore::createLocked(const ResourceSpec& spec, const Json& body, double stamp, const Writer* writer) {
  if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
  // A new record is filed under its writer, whatever owner the body names.
  const bool ownedByWriter = !spec.ownerColumn.empty() && writer;
  std::string columns;
  std::string placeholders;
  std::vector<Json> binds;
  Json key = body.contains(spec.key) ? storable(spec.keyColumn(), body[spec.key]) : Json(nullptr);
  if (key.is_null() && spec.keyColumn().type == ColumnType::Text) key = platform::makeUUIDString();
  for (const ColumnSpec& c : spec.columns) {
    if (c.name == spec.key) {
      if (key.is_null()) continue;  // an integer key is assigned by SQLite
      columns += quoted(c.name) + ", ";
      placeholders += "?, ";
      binds.push_back(key);
      continue;
    }
    if (ownedByWriter && c.name == spec.ownerColumn) {
      columns += quoted(c.name) + ", ";
      placeholders += "?, ";
      binds.push_back(storable(c, writer->ownerValue(spec)));
      continue;
    }
    if (writer && c.name == "lastmoddate" && stampsChanges(spec)) {  // seeded rows keep theirs
      columns += quoted(c.name) + ", ";
      placeholders += "?, ";
      binds.push_back(changeStamp(stamp));
      continue;
    }
    if (!body.contains(c.name)) continue;
    columns += quoted(c.name) + ", ";
    placeholders += "?, ";
    binds.push_back(storable(c, body[c.name]));
  }
  columns += "\"_modified\"";
  placeholders += "?";
  binds.push_back(stamp);
  if (!key.is_null() && modifiedAtLocked(spec, keyText(key)))
    throw ServiceError(409, "conflict", spec.name + " " + keyText(key) + " exists already");
  {
    Statement st(db_, "INSERT INTO " + tableName(spec) + "(" + columns + ") VALUES(" + placeholders + ")");
    st.bindAll(binds);
    st.step();
  }
  std::string id = key.is_null() ? std::to_string(sqlite3_last_insert_rowid(db_)) : keyText(key);
  {
    // The id is back for its new owner only: another owner's deletion of it stays theirs to learn.
    Statement st(db_, "DELETE FROM _deleted WHERE resource = ? AND id = ? AND owner = ?");
    st.bindAll({spec.name, id, ownedByWriter ? keyText(writer->ownerValue(spec)) : std::string()});
    st.step();
  }
  return *readLocked(spec, id);
}

Json ServiceStore::create(const ResourceSpec& spec, const Json& body, const Writer* writer) {
  std::lock_guard lock(mutex_);
  return createLocked(spec, body, now(), writer);
}

Json ServiceStore::updateLocked(const ResourceSpec& spec, const std::string& id, const Json& body, double stamp) {
  if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
  std::string assignments;
  std::vector<Json> binds;
  for (const auto& [member, value] : body.items()) {
    static const std::string inc = "[inc]";
    bool increment = member.size() > inc.size() && member.compare(member.size() - inc.size(), inc.size(), inc) == 0;
    std::string name = increment ? member.substr(0, member.size() - inc.size()) : member;
    const ColumnSpec* c = spec.column(name);
    if (!c || c->name == spec.key) continue;  // the key stays; unknown members are not stored
    if (c->name == "lastmoddate" && stampsChanges(spec)) continue;
    if (increment) {
      if (c->type != ColumnType::Integer && c->type != ColumnType::Real)
        throw ServiceError(400, "invalid_request", "Field '" + name + "' is not a number");
      Json amount = storable(*c, value);
      if (amount.is_null()) throw badValue(*c);
      assignments += quoted(c->name) + " = coalesce(" + quoted(c->name) + ", 0) + ?, ";
      binds.push_back(amount);
    } else {
      assignments += quoted(c->name) + " = ?, ";
      binds.push_back(storable(*c, value));
    }
  }
  if (stampsChanges(spec)) {
    assignments += "\"lastmoddate\" = ?, ";
    binds.push_back(changeStamp(stamp));
  }
  assignments += "\"_modified\" = ?";
  binds.push_back(stamp);
  binds.push_back(fromText(spec.keyColumn(), id));
  Statement st(db_, "UPDATE " + tableName(spec) + " SET " + assignments + " WHERE " + quoted(spec.key) + " = ?");
  st.bindAll(binds);
  st.step();
  return *readLocked(spec, id);
}

Json ServiceStore::update(const ResourceSpec& spec, const std::string& id, const Json& body,
                          std::optional<double> notModifiedSince, const Writer* writer) {
  std::lock_guard lock(mutex_);
  auto modified = modifiedAtLocked(spec, id);
  // Another's record is not found, as if it did not exist.
  if (!modified || heldByOtherLocked(spec, id, writer)) throw notFound(spec, id);
  if (body.is_object()) checkOwnerMember(spec, body, writer);
  if (notModifiedSince && changedAfter(*modified, *notModifiedSince))
    throw preconditionFailed(spec.name + " " + id, *readLocked(spec, id));
  return updateLocked(spec, id, body, now());
}

Json ServiceStore::upsert(const ResourceSpec& spec, const std::string& id, const Json& body,
                          std::optional<double> notModifiedSince, const Writer* writer) {
  std::lock_guard lock(mutex_);
  if (!body.is_object()) throw ServiceError(400, "invalid_request", "The body must be a JSON object");
  auto modified = modifiedAtLocked(spec, id);
  if (modified) {
    if (heldByOtherLocked(spec, id, writer)) throw notFound(spec, id);
    checkOwnerMember(spec, body, writer);
    if (notModifiedSince && changedAfter(*modified, *notModifiedSince))
      throw preconditionFailed(spec.name + " " + id, *readLocked(spec, id));
    return updateLocked(spec, id, body, now());
  }
  Json withKey = body;
  withKey[spec.key] = fromText(spec.keyColumn(), id);
  return createLocked(spec, withKey, now(), writer);
}

void ServiceStore::removeLocked(const ResourceSpec& spec, const std::string& id, double stamp) {
  // The deletion keeps the record's owner: only the owner learns of it.
  Json owner = nullptr;
  if (!spec.ownerColumn.empty()) {
    Statement st(
        db_, "SELECT " + quoted(spec.ownerColumn) + " FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
    st.bind(1, fromText(spec.keyColumn(), id));
    if (st.step() && !st.isNull(0)) owner = st.text(0);
  }
  if (owner.is_null()) owner = "";  // nobody's: one deletion per id
  {
    Statement st(db_, "DELETE FROM " + tableName(spec) + " WHERE " + quoted(spec.key) + " = ?");
    st.bind(1, fromText(spec.keyColumn(), id));
    st.step();
  }
  Statement st(db_, "INSERT OR REPLACE INTO _deleted(resource, id, at, owner) VALUES(?, ?, ?, ?)");
  st.bindAll({spec.name, id, stamp, owner});
  st.step();
}

Json ServiceStore::remove(const ResourceSpec& spec, const std::string& id, std::optional<double> notModifiedSince,
                          const Writer* writer) {
  std::lock_guard lock(mutex_);
  auto record = readLocked(spec, id);
  if (!record || heldByOtherLocked(spec, id, writer)) throw notFound(spec, id);
  if (notModifiedSince && changedAfter(*modifiedAtLocked(spec, id), *notModifiedSince))
    throw preconditionFailed(spec.name + " " + id, *record);
  removeLocked(spec, id, now());
  return *record;
}

}  // namespace service
