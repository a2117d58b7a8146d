#include "service/ServiceStore.h"

#include <algorithm>
#include <atomic>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/foundation/Clock.h"
#include "platform/foundation/Strings.h"
#include "service/StoreInternals.h"

namespace service {

namespace {

const std::regex kIdentifier("[A-Za-z_][A-Za-z0-9_]*");

}  // namespace

bool isIdentifier(const std::string& name) { return name.size() <= 64 && std::regex_match(name, kIdentifier); }

std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }
std::string tableName(const ResourceSpec& spec) { return quoted("r_" + spec.name); }

double now() { return platform::Clock::current()->now().timeIntervalSince1970; }

std::optional<ColumnType> columnTypeNamed(const std::string& name) {
  if (name == "text") return ColumnType::Text;
  if (name == "integer") return ColumnType::Integer;
  if (name == "real") return ColumnType::Real;
  if (name == "boolean") return ColumnType::Boolean;
  if (name == "json") return ColumnType::Json;
  return std::nullopt;
}

const char* sqlType(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
    case ColumnType::Boolean: return "INTEGER";
    case ColumnType::Real: return "REAL";
    default: return "TEXT";
  }
}

ServiceError badValue(const ColumnSpec& column) {
  return ServiceError(400, "invalid_request", "Invalid value for field '" + column.name + "'");
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A value from a request body in the form stored for the column.
Json storable(const ColumnSpec& column, const Json& v) {
  if (v.is_null()) return nullptr;
  switch (column.type) {
    case ColumnType::Text:
      if (v.is_string()) {
        if (!platform::isValidUTF8(v.get_ref<const std::string&>())) throw badValue(column);
        return v;
      }
      if (v.is_number() || v.is_boolean()) return keyText(v);
      throw badValue(column);
    case ColumnType::Integer:
      if (v.is_number_unsigned()) {
        // A value above the column's range would wrap to a negative number.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          throw badValue(column);
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
      }
      if (v.is_number_integer()) return v.get<std::int64_t>();
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
        throw badValue(column);
      }
      if (v.is_string())
        if (auto i = parseInteger(v.get<std::string>())) return *i;
      throw badValue(column);
    case ColumnType::Real:
      if (v.is_number()) return v.get<double>();
      if (v.is_string())
        if (auto d = parseReal(v.get<std::string>())) return *d;
      throw badValue(column);
    case ColumnType::Boolean:
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number()) return v.get<double>() != 0 ? 1 : 0;
      if (v.is_string()) {
        std::string s = platform::lowercase(v.get<std::string>());
        if (s == "true" || s == "1" || s == "yes") return 1;
        if (s == "false" || s == "0" || s == "no") return 0;
      }
      throw badValue(column);
    case ColumnType::Json: return v.dump();
  }
  throw badValue(column);
}

// A value written in a query string or a path, in the form stored for the column.
Json fromText(const ColumnSpec& column, const std::string& text) {
  switch (column.type) {
    case ColumnType::Text:
      if (!platform::isValidUTF8(text)) throw badValue(column);
      return text;
    case ColumnType::Integer:
      if (auto i = parseInteger(text)) return *i;
      throw badValue(column);
    case ColumnType::Real:
      if (auto d = parseReal(text)) return *d;
      throw badValue(column);
    case ColumnType::Boolean: return storable(column, Json(text));
    case ColumnType::Json:
      throw ServiceError(400, "invalid_request", "Field '" + column.name + "' cannot be used in a condition");
  }
  throw badValue(column);
}

namespace {

// A list's length padded up to the next power of two (the last member repeated), so lists of
// every length make only a few statement shapes.
std::size_t paddedLength(std::size_t n) {
  std::size_t size = 2;
  while (size < n) size *= 2;
  return size;
}

void appendGroup(std::string& out, std::size_t begin, std::size_t count, std::string_view op,
                 const std::function<void(std::string&, std::size_t)>& appendTerm) {
  if (count == 1) {
    appendTerm(out, begin);
    return;
  }
  constexpr std::size_t kGroup = 16;
  std::size_t group = 1;
  while (count / group > kGroup) group *= kGroup;
  out += '(';
  for (std::size_t start = 0; start < count; start += group) {
    if (start) {
      out += ' ';
      out += op;
      out += ' ';
    }
    appendGroup(out, begin + start, std::min(group, count - start), op, appendTerm);
  }
  out += ')';
}

}  // namespace

void appendJoined(std::string& out, std::size_t count, std::string_view op,
                  const std::function<void(std::string&, std::size_t)>& appendTerm) {
  if (count) appendGroup(out, 0, count, op, appendTerm);
}

std::string listCondition(const std::string& column, const char* keyword, Json members, std::vector<Json>& binds,
                          ListForm form, const BesideTerm* beside) {
  const bool notIn = std::string_view(keyword) != "IN";
  if (members.size() == 1) {
    binds.push_back(std::move(members[0]));
    return column + (notIn ? " != ?" : " = ?");
  }
  // A function's result is NULL for a record without a value, which NOT leaves NULL: the record is
  // left out, as NOT IN leaves it out.
  if (notIn || form == ListForm::Filter) {
    binds.push_back(std::move(members));
    return (notIn ? "NOT tv_member(" : "tv_member(") + column + ", ?)";
  }
  const std::size_t padded = paddedLength(members.size());
  const Json last = members.back();
  std::string text;
  if (form == ListForm::Table) {
    for (auto& member : members) binds.push_back(std::move(member));
    for (std::size_t i = members.size(); i < padded; ++i) binds.push_back(last);
    text.reserve(column.size() + 8 + 3 * padded);
    text += column;
    text += " IN (";
    for (std::size_t i = 0; i < padded; ++i) text += i ? ", ?" : "?";
    text += ')';
    return text;
  }
  // IS answers as = wherever a list may stand (never under a NOT): the members are never NULL.
  for (std::size_t i = 0; i < padded; ++i) {
    if (beside) binds.push_back(beside->value);
    binds.push_back(i < members.size() ? std::move(members[i]) : last);
  }
  const std::string member = beside ? "(" + beside->text + " AND " + column + " IS ?)" : column + " IS ?";
  text.reserve((member.size() + 4) * padded + 16);
  appendJoined(text, padded, "OR", [&](std::string& out, std::size_t) { out += member; });
  return text;
}

namespace {

// The members of a list as SQLite's = compares them with a column's values: integers and reals
// by their numeric value (an integer equals a real of the same value), text byte by byte (the
// columns are declared without a collation, so BINARY). The members are of the column's own type
// (fromText), so no affinity converts them; a blob equals none.
constexpr const char* kMemberSetType = "tollivance.members";

// Sets alive in the process: each lives as long as its statement keeps it bound.
std::atomic<long long> g_liveMemberSets{0};

class MemberSet {
 public:
  explicit MemberSet(const Json& members) {
    g_liveMemberSets.fetch_add(1, std::memory_order_relaxed);
    for (const Json& m : members) {
      if (m.is_string()) texts_.push_back(m.get<std::string>());
      else if (m.is_number_float()) reals_.insert(m.get<double>() == 0 ? 0.0 : m.get<double>());
      else if (m.is_number_unsigned()) addUnsigned(m.get<std::uint64_t>());
      else if (m.is_number_integer()) integers_.insert(m.get<std::int64_t>());
      else if (m.is_boolean()) integers_.insert(m.get<bool>() ? 1 : 0);
    }
    // Views of the strings once they no longer move.
    for (const std::string& t : texts_) textViews_.insert(t);
  }
  ~MemberSet() { g_liveMemberSets.fetch_sub(1, std::memory_order_relaxed); }
  MemberSet(const MemberSet&) = delete;
  MemberSet& operator=(const MemberSet&) = delete;

  bool holds(sqlite3_value* value) const {
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER: {
        const sqlite3_int64 i = sqlite3_value_int64(value);
        if (integers_.count(i)) return true;
        if (reals_.empty()) return false;
        const double d = static_cast<double>(i);
        return reals_.count(d) && exactInteger(d) && static_cast<sqlite3_int64>(d) == i;
      }
      case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(value);
        if (reals_.count(d == 0 ? 0.0 : d)) return true;
        return !integers_.empty() && exactInteger(d) && integers_.count(static_cast<sqlite3_int64>(d));
      }
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        const auto size = static_cast<std::size_t>(sqlite3_value_bytes(value));
        return text && textViews_.count(std::string_view(text, size));
      }
      default: return false;
    }
  }

 private:
  // A real an int64 holds exactly.
  static bool exactInteger(double d) {
    return std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
  }
  void addUnsigned(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      integers_.insert(static_cast<std::int64_t>(u));
    else reals_.insert(static_cast<double>(u));
  }

  std::unordered_set<std::int64_t> integers_;
  std::unordered_set<double> reals_;
  std::vector<std::string> texts_;
  std::unordered_set<std::string_view> textViews_;
};

void freeMemberSet(void* set) { delete static_cast<MemberSet*>(set); }

// tv_member(value, members): 1 when one of the members equals the value, 0 when none does, NULL
// for NULL (as `value IN (...)` answers).
void memberFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* set = static_cast<const MemberSet*>(sqlite3_value_pointer(argv[1], kMemberSetType));
  if (!set) {
    sqlite3_result_error(context, "tv_member: no member set bound", -1);
    return;
  }
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  sqlite3_result_int(context, set->holds(argv[0]) ? 1 : 0);
}

}  // namespace

long long ServiceStore::liveMemberSets() { return g_liveMemberSets.load(std::memory_order_relaxed); }

int bindMembers(sqlite3_stmt* stmt, int index, const Json& members) {
  return sqlite3_bind_pointer(stmt, index, new MemberSet(members), kMemberSetType, freeMemberSet);
}

void addFunctions(sqlite3* db) {
  sqlite3_create_function_v2(db, "tv_member", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                             memberFunction, nullptr, nullptr, nullptr);
}

Json columnValue(const ColumnSpec& column, const Statement& st, int i) {
  if (st.isNull(i)) return nullptr;
  switch (column.type) {
    case ColumnType::Text: return st.text(i);
    case ColumnType::Integer: return st.int64(i);
    case ColumnType::Real: return st.real(i);
    case ColumnType::Boolean: return st.int64(i) != 0;
    case ColumnType::Json: {
      // Stored text is read under the same bounds as request bodies, so no stored value can
      // exhaust the stack or the time of a read; text outside them is answered as it is.
      static const JsonLimits stored{512, 100000, 10000000};
      std::string text = st.text(i);
      auto parsed = parseJson(text, stored);
      return parsed ? std::move(*parsed) : Json(std::move(text));
    }
  }
  return nullptr;
}

std::string selectColumns(const ResourceSpec& spec) {
  std::string sql;
  sql.reserve(spec.columns.size() * 16);
  for (const ColumnSpec& c : spec.columns) {
    if (!sql.empty()) sql += ", ";
    sql += '"';
    sql += c.name;
    sql += '"';
  }
  return sql;
}

// The condition that limits a read of a per-user resource to the reader's own records ("" when
// the resource has no owner or nobody is named); a reader without an owner value finds nothing.
std::string ownerCondition(const ResourceSpec& spec, const Writer* reader, std::vector<Json>& binds) {
  if (spec.ownerColumn.empty() || !reader) return "";
  const ColumnSpec* column = spec.column(spec.ownerColumn);
  Json value;
  try {
    value = column ? storable(*column, reader->ownerValue(spec)) : Json(nullptr);
  } catch (const ServiceError&) {
    value = nullptr;
  }
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return "0";
  binds.push_back(value);
  return quoted(spec.ownerColumn) + " = ?";
}

// The same limit on the deletions kept of a per-user resource (" AND ..." or ""): the owner is
// kept there as text; a deletion whose owner is unknown is nobody's.
std::string deletionOwnerCondition(const ResourceSpec& spec, const Writer* reader, std::vector<Json>& binds) {
  if (spec.ownerColumn.empty() || !reader) return "";
  std::string mine = keyText(reader->ownerValue(spec));
  if (mine.empty()) return " AND 0";
  binds.push_back(mine);
  return " AND owner = ?";
}

std::string joinConditions(const std::string& where, const std::string& owner) {
  if (owner.empty()) return where;
  if (where.empty()) return owner;
  return "(" + where + ") AND " + owner;
}

ResourceSpec parseResourceDefinition(const std::string& name, const Json& definition) {
  ResourceSpec spec;
  spec.name = platform::lowercase(name);
  if (!isIdentifier(spec.name)) throw std::invalid_argument("bad resource name: " + name);
  if (!definition.is_object() || !definition.contains("columns") || !definition["columns"].is_object())
    throw std::invalid_argument("resource " + name + " needs a columns object");
  for (const auto& [columnName, type] : definition["columns"].items()) {
    if (!isIdentifier(columnName) || columnName[0] == '_')
      throw std::invalid_argument("bad column name " + columnName + " in " + name);
    ColumnSpec column;
    column.name = columnName;
    std::string typeName = type.is_string() ? type.get<std::string>() : type.value("type", std::string());
    auto t = columnTypeNamed(typeName);
    if (!t) throw std::invalid_argument("bad type of " + columnName + " in " + name);
    column.type = *t;
    if (type.is_object()) column.expand = platform::lowercase(type.value("expand", std::string()));
    spec.columns.push_back(std::move(column));
  }
  spec.key = definition.value("key", std::string("id"));
  const ColumnSpec* key = spec.column(spec.key);
  if (!key || key->type == ColumnType::Json || key->type == ColumnType::Boolean)
    throw std::invalid_argument("resource " + name + " needs a text, integer or real key column");
  if (definition.contains("owner")) {
    const Json& owner = definition["owner"];
    spec.ownerColumn = owner.is_string() ? owner.get<std::string>() : owner.value("column", std::string());
    if (owner.is_object()) spec.ownerClaim = owner.value("claim", std::string("username"));
    const ColumnSpec* column = spec.column(spec.ownerColumn);
    if (!column || column->type == ColumnType::Json || column->type == ColumnType::Boolean ||
        spec.ownerColumn == spec.key || (spec.ownerClaim != "username" && spec.ownerClaim != "user_id"))
      throw std::invalid_argument("resource " + name + " has a bad owner");
  }
  spec.publicRead = definition.value("publicRead", false);
  spec.credentialQuery = definition.value("credentialQuery", false);
  if (definition.contains("users"))
    for (const Json& u : definition["users"]) spec.users.push_back(u.get<std::string>());
  return spec;
}

// A key kept as text (tombstones) in the key column's own JSON form.
Json keyValue(const ResourceSpec& spec, const std::string& id) {
  try {
    return fromText(spec.keyColumn(), id);
  } catch (const ServiceError&) {
    return id;
  }
}

// True when a record stamped `modified` changed after the whole-second date `since`.
bool changedAfter(double modified, double since) { return std::floor(modified) > since; }

ServiceError preconditionFailed(const std::string& what, const Json& current) {
  return ServiceError(412, Json{{"error", "precondition_failed"},
                                {"error_description", what + " was modified after the given date"},
                                {"current", current}});
}

ServiceError notOwner(const ResourceSpec& spec, const Writer& writer, const std::string& what) {
  return ServiceError(401, "access_denied",
                      "User " + writer.username + " is not authorized to access " + spec.name + " " + what);
}

// A change's owner member must name the writer (or be absent): records are not given away.
void checkOwnerMember(const ResourceSpec& spec, const Json& body, const Writer* writer) {
  if (spec.ownerColumn.empty() || !writer || !body.contains(spec.ownerColumn)) return;
  const Json& given = body[spec.ownerColumn];
  if (given.is_null() || keyText(given) != keyText(writer->ownerValue(spec)))
    throw notOwner(spec, *writer, "records of others");
}

}  // namespace service
