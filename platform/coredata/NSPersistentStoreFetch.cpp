// Fetching from the SQLite store: predicates and sort descriptors as SQL (to-one key paths as
// joins, string operators through the store's SQL functions), rows, counts and dictionaries.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/coredata/NSPersistentStoreCoordinator.h"
#include "platform/coredata/NSPersistentStoreSQL.h"

namespace platform {

using sqlstore::attrColumn;
using sqlstore::bindValue;
using sqlstore::columnValue;
using sqlstore::positionColumn;
using sqlstore::relColumn;
using sqlstore::storeError;
using sqlstore::tableName;

namespace {

// One bound parameter, in the order its "?" was written. Undefined as the type lets bindValue bind
// the value by its own kind; Integer64 is used for reference keys.
struct SqlParam {
  Value value;
  AttributeType type;
};

// What a value is, for deciding whether two sides can ever compare equal or in order: in memory
// a number never equals a text, a date or an object, so SQL must not convert one into another.
enum class Family { Null, Number, Text, Date, Binary, Reference, Other };

// Gives an attribute's family. Undefined gives Other, and Other is never comparable, so such a
// column only ever matches through the null checks.
Family familyOf(AttributeType t) {
  switch (t) {
    case AttributeType::Integer16:
    case AttributeType::Integer32:
    case AttributeType::Integer64:
    case AttributeType::Boolean:
    case AttributeType::Decimal:
    case AttributeType::Double:
    case AttributeType::Float: return Family::Number;
    case AttributeType::String: return Family::Text;
    case AttributeType::Date: return Family::Date;
    case AttributeType::Binary: return Family::Binary;
    case AttributeType::Undefined: break;
  }
  return Family::Other;
}

// Gives a constant's family. Managed objects and ids are both References, so either can be
// compared with a to-one column or self.
Family familyOf(const Value& v) {
  if (v.isNull()) return Family::Null;
  if (v.isNumber() || v.isDecimal()) return Family::Number;
  if (v.isString()) return Family::Text;
  if (v.isDate()) return Family::Date;
  if (v.isData()) return Family::Binary;
  if (v.asObject<KeyValueObject>() || v.asObject<NSManagedObjectID>()) return Family::Reference;
  return Family::Other;
}

// An Invalid operand is what keyPath and operand return after setting the builder's error; callers
// check error or kind before using sql.
struct Operand {
  enum class Kind { Column, Reference, Constant, Invalid } kind = Kind::Invalid;
  std::string sql;
  const NSAttributeDescription* attribute = nullptr;
  Value constant;

  // A Column's family comes from its attribute. Any operand without one, including Invalid, is
  // Other.
  Family family() const {
    if (kind == Kind::Constant) return familyOf(constant);
    if (kind == Kind::Reference) return Family::Reference;
    return attribute ? familyOf(attribute->attributeType()) : Family::Other;
  }
};

// Masks a predicate's options down to the case and diacritic flags. These are the only options
// passed to cd_fold and cd_strop.
constexpr unsigned kFoldOptions = kCaseInsensitivePredicateOption | kDiacriticInsensitivePredicateOption;
// Flags of cd_strop's options argument: that side is already folded.
constexpr unsigned kFirstFolded = 256, kSecondFolded = 512;
// Terms per group of a long AND / OR chain: SQLite allows an expression tree 1000 deep.
constexpr std::size_t kChainGroup = 200;
// Parameters beyond which a statement is prepared without constant hoisting (see prepare).
constexpr std::size_t kManyConstants = 256;

// True for a constant, or for an aggregate whose elements are all constant aggregates, checked
// recursively. For example, a list of lists of constants qualifies, while a list holding a key
// path does not.
bool isConstantAggregate(const NSExpression& e) {
  if (e.kind == NSExpression::Kind::Constant) return true;
  if (e.kind != NSExpression::Kind::Aggregate) return false;
  return std::all_of(e.elements.begin(), e.elements.end(), isConstantAggregate);
}

// Builds the WHERE and ORDER BY text for one entity, with t0 as its table. Joins and params grow
// as SQL is written, so params stay in placeholder order. Only the first error message is kept,
// because every setter checks that error is empty.
class SqlBuilder {
 public:
  SqlBuilder(const NSEntityDescription& entity) : entity_(entity) {}

  std::string joins;
  std::vector<SqlParam> params;
  std::string error;
  // Counts down once per list written as IN; after four, lists become OR chains of equalities.
  int lookupTables_ = 4;  // lists still to be written as IN

  // Resolves a key path to a column, joining through to-one relationships.
  Operand keyPath(const std::string& path) {
    // Walks the path one segment at a time: self is skipped mid-path, an attribute must be the
    // last segment, and each to-one segment joins its destination. Any other segment, including a
    // to-many one, breaks out to the error.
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
        // A trailing self compares the primary key of whichever table the path has reached, so
        // a.self means the same as a.
        o.sql = alias + ".Z_PK";
        return o;
      }
      if (auto a = entity->attributeNamed(key)) {
        if (!last) break;
        o.kind = Operand::Kind::Column;
        o.attribute = a;
        o.sql = alias + "." + attrColumn(key);
        // Decimal columns are compared as REAL so that they order and equal numerically against
        // numeric parameters.
        if (a->attributeType() == AttributeType::Decimal) o.sql = "CAST(" + o.sql + " AS REAL)";
        return o;
      }
      auto r = entity->relationshipNamed(key);
      if (!r || r->isToMany()) break;
      if (last) {
        o.kind = Operand::Kind::Reference;
        // A to-one relationship as the last segment compares its stored key column, which
        // parameters meet as keys (see keyOf).
        o.sql = alias + "." + relColumn(key);
        return o;
      }
      std::string joinKey = alias + "." + key;
      // Joins are keyed by alias plus relationship name, so paths such as a.b.x and a.b.y share j1
      // and j2 instead of joining twice. A LEFT JOIN keeps rows whose relationship is empty; their
      // columns read NULL.
      auto it = aliases_.find(joinKey);
      if (it == aliases_.end()) {
        // Aliases are numbered by how many joins already exist, giving j1, j2 and so on.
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
        // Only aggregates of constants become one constant value, evaluated here against no
        // object. Any other aggregate is an error.
        if (!isConstantAggregate(e)) {
          if (error.empty()) error = "Unsupported aggregate in a fetch: " + e.format();
          return o;
        }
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
    // A managed object is reduced to its id and the id to its key. A temporary id, which has key
    // 0, is bound as -1.
    if (auto id = n.asObject<NSManagedObjectID>()) return Value::int64(id->isTemporaryID() ? -1 : id->primaryKey());
    return n;
  }

  // A constant as a parameter: references as keys, booleans as numbers, everything else bound
  // by its own kind (a fraction stays a fraction next to an integer column).
  std::string param(const Value& constant, Family other) {
    // When the other side is a reference, the constant is turned into a key and bound as
    // Integer64.
    Value v = other == Family::Reference ? keyOf(constant) : constant;
    AttributeType type = other == Family::Reference ? AttributeType::Integer64 : AttributeType::Undefined;
    if (v.isBool()) v = Value::int64(v.boolValue() ? 1 : 0);
    params.push_back({std::move(v), type});
    return "?";
  }

  // The SQL of an operand; with text options a column is folded per row, a constant once.
  std::string sqlOf(const Operand& o, const Operand& other, unsigned options) {
    if (o.kind != Operand::Kind::Constant) {
      // A text column under fold options is folded by cd_fold for each row; the options are
      // written into the SQL as a number.
      if (options && o.family() == Family::Text) return "cd_fold(" + o.sql + ", " + std::to_string(options) + ")";
      return o.sql;
    }
    if (options && o.constant.isString()) {
      // A string constant is folded once here and bound as a string, so it meets the folded column
      // on equal terms.
      params.push_back({Value(NSPredicate::fold(*o.constant.asString(), options)), AttributeType::String});
      return "?";
    }
    return param(o.constant, other.family());
  }

  // Whether two sides can ever compare: the same kind of value (a null side is decided apart).
  static bool comparable(Family a, Family b) { return a == b && a != Family::Other; }

  // value IN list, as memory answers it: members of another kind never match, a null member
  // matches a null value, and the answer is never NULL.
  void inList(const Operand& l, const Value& list, unsigned options, std::string& out) {
    // Accepts an array or a set. Any other constant leaves values null, so the list has no members
    // and writes "0".
    const std::vector<Value>* values = list.asArray();
    if (!values && list.asSet()) values = &list.asSet()->values();
    Family family = l.family();
    bool hasNull = false;
    Array members;
    if (values) {
      for (const auto& v : *values) {
        Family f = familyOf(v);
        if (f == Family::Null) {
          hasNull = true;
          continue;
        }
        // Members of another family are dropped, as memory never matches them. Null members are
        // only remembered, so that the null test can be added after the list.
        if (!comparable(f, family)) continue;
        Value k = family == Family::Reference ? keyOf(v) : v;
        if (k.isBool()) k = Value::int64(k.boolValue() ? 1 : 0);
        // Dates become seconds since 1970, decimals become doubles and booleans become 0 or 1, so
        // that every kept member is bound as a string or a number.
        if (k.isDate()) k = Value(k.asDate()->timeIntervalSince1970);
        if (k.isDecimal()) k = Value(k.doubleValue());
        if (options && k.isString()) k = Value(NSPredicate::fold(*k.asString(), options));
        if (k.isString() || k.isNumber()) members.push_back(std::move(k));
        else if (error.empty()) error = "Unsupported list member in a fetch: " + v.description();
      }
    }
    // The value side is never a constant here, because comparison decides two constants itself. It
    // is folded only when it is text.
    std::string a = sqlOf(l, l, family == Family::Text ? options : 0);
    if (members.empty()) {
      // With no usable members, the test is just whether the value is null, or false when the list
      // held no null.
      out += hasNull ? "(" + a + " IS NULL)" : "0";
      return;
    }
    // One placeholder per member, bound by its own kind; the count padded up to the next power of
    // two (the last member repeated) so lists of every length make few statements. SQLite answers
    // an IN list of several members from a table of its own (some 100 KB, one per OR term), so a
    // statement writes only its first few lists so; the others as ORs of equalities.
    std::size_t padded = 1;
    while (padded < members.size()) padded *= 2;
    for (std::size_t i = 0; i < padded; ++i)
      params.push_back({members[std::min(i, members.size() - 1)], AttributeType::Undefined});
    if (padded == 1) {
      // A single member needs no list. Coalesce turns the NULL of a null column into false.
      out += "coalesce(" + a + " = ?, 0)";
    } else if (lookupTables_ > 0) {
      --lookupTables_;
      out += "coalesce(" + a + " IN (?";
      for (std::size_t i = 1; i < padded; ++i) out += ", ?";
      out += "), 0)";
    } else {
      out += "coalesce(";
      equalities(a, padded, out);
      out += ", 0)";
    }
    if (hasNull) out += " OR " + l.sql + " IS NULL";  // l is a column here: constants were decided before
  }

  // `(a = ? OR ...)` for `count` members, in groups of at most kListGroup so the expression stays shallow.
  static void equalities(const std::string& a, std::size_t count, std::string& out) {
    constexpr std::size_t kListGroup = 16;
    std::size_t group = 1;
    while (count / group > kListGroup) group *= kListGroup;
    out += "(";
    for (std::size_t start = 0; start < count; start += group) {
      if (start) out += " OR ";
      if (group == 1) out += a + " = ?";
      else equalities(a, std::min(group, count - start), out);
    }
    out += ")";
  }

  void predicate(const NSPredicate& p, std::string& out) {
    switch (p.kind()) {
      case NSPredicate::Kind::True: out += "1"; return;
      case NSPredicate::Kind::False: out += "0"; return;
      case NSPredicate::Kind::Not:
        // A NOT without its subpredicate writes false.
        if (p.subpredicates().empty() || !p.subpredicates()[0]) {
          out += "0";
          return;
        }
        out += "NOT (";
        predicate(*p.subpredicates()[0], out);
        out += ")";
        return;
      case NSPredicate::Kind::And:
      case NSPredicate::Kind::Or: {
        const auto& subs = p.subpredicates();
        if (subs.empty()) {
          // An empty AND is true and an empty OR is false.
          out += p.kind() == NSPredicate::Kind::And ? "1" : "0";
          return;
        }
        chain(subs, 0, subs.size(), p.kind() == NSPredicate::Kind::And ? " AND " : " OR ", out);
        return;
      }
      case NSPredicate::Kind::Comparison: break;
    }
    // On an error, the partial comparison text is cut back to where it began. The caller then
    // discards the whole clause anyway.
    std::size_t mark = out.size();
    out += "(";
    comparison(p, out);
    out += ")";
    if (!error.empty()) out.resize(mark);
  }

  // A chain as groups of at most kChainGroup terms, so SQLite's expression depth stays small.
  void chain(const std::vector<std::shared_ptr<NSPredicate>>& subs, std::size_t begin, std::size_t end, const char* op,
             std::string& out) {
    std::size_t n = end - begin;
    std::size_t group = 1;
    while (n / group > kChainGroup) group *= kChainGroup;
    out += "(";
    // Stops at the first error, so no further SQL or parameters are produced after a failure.
    for (std::size_t i = begin; i < end && error.empty(); i += group) {
      if (i != begin) out += op;
      std::size_t last = std::min(end, i + group);
      if (group == 1) {
        // A missing subpredicate counts as false.
        if (subs[i]) predicate(*subs[i], out);
        else out += "0";
      } else {
        chain(subs, i, last, op, out);
      }
    }
    out += ")";
  }

  void comparison(const NSPredicate& p, std::string& out) {
    Operand l = operand(p.leftExpression()), r = operand(p.rightExpression());
    if (!error.empty()) return;
    if (l.kind == Operand::Kind::Constant && r.kind == Operand::Kind::Constant) {
      // Two constants are decided now, in memory, and written as a literal 1 or 0 with no
      // parameters.
      out += p.evaluateWithObject(Value()) ? "1" : "0";
      return;
    }
    unsigned opts = p.options() & kFoldOptions;
    Family lf = l.family(), rf = r.family();
    auto op = p.predicateOperator();
    switch (op) {
      case PredicateOperator::EqualTo:
      case PredicateOperator::NotEqualTo: {
        const char* no = op == PredicateOperator::EqualTo ? "" : "NOT ";
        // Comparing with a null constant becomes IS NULL or NOT IS NULL on the other side.
        if (lf == Family::Null || rf == Family::Null) {
          const Operand& o = lf == Family::Null ? r : l;
          out += std::string(no) + "(" + o.sql + " IS NULL)";
        } else if (!comparable(lf, rf)) {
          // Never equal, unless both are null.
          if (l.kind == Operand::Kind::Constant || r.kind == Operand::Kind::Constant)
            out += op == PredicateOperator::EqualTo ? "0" : "1";
          else out += std::string(no) + "(" + l.sql + " IS NULL AND " + r.sql + " IS NULL)";
        } else {
          unsigned o = lf == Family::Text ? opts : 0;
          std::string a = sqlOf(l, r, o), b = sqlOf(r, l, o);
          // IS and IS NOT make null equal null and never yield NULL, matching the in-memory
          // answer.
          out += a + (op == PredicateOperator::EqualTo ? " IS " : " IS NOT ") + b;
        }
        return;
      }
      case PredicateOperator::LessThan:
      case PredicateOperator::LessThanOrEqual:
      case PredicateOperator::GreaterThan:
      case PredicateOperator::GreaterThanOrEqual: {
        // In memory only two values of one kind are ordered: anything else is false, even under NOT.
        if (!comparable(lf, rf) || lf == Family::Reference) {
          out += "0";
          return;
        }
        // Indexed by the operator's enum value, so LessThan through GreaterThanOrEqual must be 0
        // to 3 in this order.
        static const char* sym[] = {"<", "<=", ">", ">="};
        unsigned o = lf == Family::Text ? opts : 0;
        std::string a = sqlOf(l, r, o), b = sqlOf(r, l, o);
        // Coalesce turns a comparison with a null side into false.
        out += "coalesce(" + a + " " + sym[static_cast<int>(op)] + " " + b + ", 0)";
        return;
      }
      case PredicateOperator::Contains:
        // A constant list on the left means the list contains the value, so it is answered as
        // value IN list. Otherwise Contains is a string operation.
        if (l.kind == Operand::Kind::Constant && (l.constant.isArray() || l.constant.isSet())) {
          inList(r, l.constant, opts, out);
          return;
        }
        [[fallthrough]];
      case PredicateOperator::Like:
      case PredicateOperator::BeginsWith:
      case PredicateOperator::EndsWith:
        // A reference on either side breaks out to the unsupported-predicate error.
        if (lf == Family::Reference || rf == Family::Reference) break;
        textOperation(op, l, r, opts, out);
        return;
      case PredicateOperator::In: {
        if (r.kind == Operand::Kind::Constant && (r.constant.isArray() || r.constant.isSet())) {
          inList(l, r.constant, opts, out);
          return;
        }
        if (lf == Family::Reference || rf == Family::Reference) break;
        // A text IN a text: the second contains the first.
        textOperation(PredicateOperator::Contains, r, l, opts, out);
        return;
      }
      case PredicateOperator::Between: {
        const Array* bounds = r.constant.asArray();
        // Between needs a constant array of exactly two bounds; anything else is unsupported.
        if (r.kind != Operand::Kind::Constant || !bounds || bounds->size() != 2) break;
        if (!comparable(lf, familyOf((*bounds)[0])) || !comparable(lf, familyOf((*bounds)[1])) ||
            lf == Family::Reference) {
          out += "0";
          return;
        }
        std::string a = sqlOf(l, r, 0);
        // Bounds are bound in order after the value's own SQL, and as keys when the value is a
        // reference.
        std::string x = param((*bounds)[0], lf), y = param((*bounds)[1], lf);
        out += "coalesce(" + a + " BETWEEN " + x + " AND " + y + ", 0)";
        return;
      }
    }
    if (error.empty()) error = "Unsupported predicate in a fetch: " + p.predicateFormat();
  }

  // The string operators through cd_strop, on texts only (anything else is false in memory);
  // a constant side is folded here, once, not for every row.
  void textOperation(PredicateOperator op, const Operand& l, const Operand& r, unsigned opts, std::string& out) {
    // A non-text side makes any string operator false, as in memory.
    if (l.family() != Family::Text || r.family() != Family::Text) {
      out += "0";
      return;
    }
    unsigned flags = opts;
    auto side = [&](const Operand& o, unsigned foldedFlag) {
      if (o.kind != Operand::Kind::Constant) return o.sql;
      // Each folded constant sets its flag (256 for the first side, 512 for the second), which
      // tells cd_strop not to fold that argument again.
      if (opts) flags |= foldedFlag;
      params.push_back({Value(opts ? NSPredicate::fold(*o.constant.asString(), opts) : *o.constant.asString()),
                        AttributeType::String});
      return std::string("?");
    };
    std::string a = side(l, kFirstFolded), b = side(r, kSecondFolded);
    // The operator is passed to cd_strop as its enum number, and the flags carry the fold options
    // plus the folded bits.
    out +=
        "cd_strop(" + std::to_string(static_cast<int>(op)) + ", " + std::to_string(flags) + ", " + a + ", " + b + ")";
  }

  // Refuses predicates nested beyond NSPredicate::kMaxNesting before writing any SQL. Any error
  // yields "0" with the message left in error.
  std::string predicate(const NSPredicate& p) {
    if (!p.isWithinNestingLimit()) {
      error = "The predicate is nested deeper than " + std::to_string(NSPredicate::kMaxNesting) + " levels";
      return "0";
    }
    std::string out;
    predicate(p, out);
    return error.empty() ? out : "0";
  }

  std::string orderBy(const std::vector<NSSortDescriptor>& sorts) {
    std::string s;
    for (const auto& d : sorts) {
      Operand o = keyPath(d.key);
      // An unresolvable sort key returns "" and leaves the message in error, which callers check.
      if (o.kind == Operand::Kind::Invalid) return "";
      s += (s.empty() ? " ORDER BY " : ", ") + o.sql + (d.ascending ? " ASC" : " DESC");
    }
    // The primary key always closes the order, so rows that tie on every descriptor still come
    // back in a fixed order and limit and offset pages are repeatable.
    s += s.empty() ? " ORDER BY t0.Z_PK" : ", t0.Z_PK";
    return s;
  }

  // SQLite parameters are numbered from 1, in the order params was filled.
  void bindAll(sqlite3_stmt* st, int first = 1) {
    for (std::size_t i = 0; i < params.size(); ++i)
      bindValue(st, first + static_cast<int>(i), params[i].value, params[i].type);
  }

 private:
  const NSEntityDescription& entity_;
  std::map<std::string, std::string> aliases_;
};

// The column order here (Z_PK, Z_OPT, attributes, to-one keys, positions) is the order readRow
// reads, so the two must change together.
std::string selectColumns(const NSEntityDescription& e) {
  std::string s = "t0.Z_PK, t0.Z_OPT";
  for (const auto& a : e.attributes()) s += ", t0." + attrColumn(a->name());
  for (const auto& r : e.relationships())
    if (!r->isToMany()) s += ", t0." + relColumn(r->name());
  for (const auto& r : e.relationships())
    if (r->keepsPositionInInverse()) s += ", t0." + positionColumn(r->name());
  return s;
}

// Binds the request's limit and offset after the predicate's parameters, when the statement has them.
void bindLimit(sqlite3_stmt* st, int params, const NSFetchRequest& request) {
  // Callers must have appended LIMIT ? OFFSET ? exactly when limit or offset is nonzero. A zero
  // limit with an offset binds -1, which SQLite reads as no limit.
  if (!request.fetchLimit() && !request.fetchOffset()) return;
  sqlite3_bind_int64(st, params + 1, request.fetchLimit() ? static_cast<std::int64_t>(request.fetchLimit()) : -1);
  sqlite3_bind_int64(st, params + 2, static_cast<std::int64_t>(request.fetchOffset()));
}

StoreRow readRow(sqlite3_stmt* st, const NSEntityDescription& e) {
  StoreRow row;
  // Z_OPT is read as the row's version.
  row.pk = sqlite3_column_int64(st, 0);
  row.version = sqlite3_column_int64(st, 1);
  int col = 2;
  row.attributes.reserve(e.attributes().size());
  for (const auto& a : e.attributes()) row.attributes.push_back(columnValue(st, col++, a->attributeType()));
  // toOne and position are sized by all relationships and indexed by relationship index; to-many
  // entries and unpositioned ones stay 0.
  row.toOne.assign(e.relationships().size(), 0);
  for (const auto& r : e.relationships())
    if (!r->isToMany()) row.toOne[r->index()] = sqlite3_column_int64(st, col++);
  row.position.assign(e.relationships().size(), 0);
  for (const auto& r : e.relationships())
    if (r->keepsPositionInInverse()) row.position[r->index()] = sqlite3_column_int64(st, col++);
  return row;
}

}  // namespace

bool NSPersistentStoreCoordinator::fetchRows(const NSFetchRequest& request, bool applyLimit,
                                             std::vector<StoreRow>& rows, Error* error) {
  // Held for the whole fetch, so that no save can run between preparing, binding and stepping.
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
  // Sort descriptors are resolved after the predicate, so joins they need are added to the same
  // join list and reuse the predicate's aliases.
  std::string order = b.orderBy(request.sortDescriptors());
  if (!b.error.empty()) {
    if (error) *error = storeError(kPersistentStoreOperationError, b.error);
    return false;
  }
  std::string sql =
      "SELECT " + selectColumns(*entity) + " FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where + order;
  // When applyLimit is false the request's limit and offset are left out of both the SQL and the
  // bindings.
  if (applyLimit && (request.fetchLimit() || request.fetchOffset())) sql += " LIMIT ? OFFSET ?";
  // More than kManyConstants parameters asks prepare for its variant without constant hoisting.
  sqlite3_stmt* st = store->impl_->prepare(sql, error, b.params.size() > kManyConstants);
  if (!st) return false;
  b.bindAll(st);
  if (applyLimit) bindLimit(st, static_cast<int>(b.params.size()), request);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.push_back(readRow(st, *entity));
  // Resetting the statement lets it run again and releases its read.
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
  sqlite3_stmt* st = store->impl_->prepare(
      "SELECT " + selectColumns(entity) + " FROM " + tableName(entity) + " t0 WHERE t0.Z_PK = ?", error);
  if (!st) return std::nullopt;
  sqlite3_bind_int64(st, 1, pk);
  std::optional<StoreRow> row;
  // No row and a failed step both give nullopt. Error is set only when the store or the prepare
  // fails.
  if (sqlite3_step(st) == SQLITE_ROW) row = readRow(st, entity);
  sqlite3_reset(st);
  return row;
}

std::vector<std::int64_t> NSPersistentStoreCoordinator::relatedKeys(const NSRelationshipDescription& toMany,
                                                                    std::int64_t pk) {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> keys;
  auto store = storeLocked(nullptr);
  // Without an inverse there is no column to search, so the answer is empty. Errors here are not
  // reported.
  if (!store || !toMany.inverseRelationship()) return keys;
  const auto& inverse = *toMany.inverseRelationship();
  // Members are found through the inverse to-one column in the destination table. An ordered
  // relationship sorts by the stored position and then by key, since gaps and equal positions are
  // allowed.
  std::string order = inverse.keepsPositionInInverse() ? positionColumn(inverse.name()) + ", Z_PK" : "Z_PK";
  sqlite3_stmt* st = store->impl_->prepare("SELECT Z_PK FROM " + tableName(*toMany.destinationEntity()) + " WHERE " +
                                               relColumn(inverse.name()) + " = ? ORDER BY " + order,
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
  // Limit and offset go inside the subquery, so they cap what is counted. Example: 10 matches with
  // limit 3 and offset 8 count 2.
  std::string inner = "SELECT t0.Z_PK FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where;
  if (request.fetchLimit() || request.fetchOffset()) inner += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st =
      store->impl_->prepare("SELECT count(*) FROM (" + inner + ")", error, b.params.size() > kManyConstants);
  if (!st) return std::nullopt;
  b.bindAll(st);
  bindLimit(st, static_cast<int>(b.params.size()), request);
  std::optional<std::size_t> n;
  // A failed step leaves the count empty and sets the error.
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
  // Without properties to fetch, every attribute of the entity is returned under its own name.
  if (props.empty())
    for (const auto& a : entity->attributes()) props.push_back({a->name(), std::nullopt});
  for (const auto& p : props) {
    if (!select.empty()) select += ", ";
    if (p.expression) {
      static const std::map<std::string, std::string> functions = {
          {"sum:", "sum"}, {"min:", "min"}, {"max:", "max"}, {"average:", "avg"}, {"count:", "count"}};
      // Only these five functions are supported; each is written as the matching SQL aggregate
      // over the key path's column.
      auto f = functions.find(p.expression->function);
      if (f == functions.end()) return fail("Unsupported function " + p.expression->function);
      Operand o = b.keyPath(p.expression->keyPath);
      if (o.kind == Operand::Kind::Invalid) return fail(b.error);
      select += f->second + "(" + o.sql + ")";
      columns.push_back({p.expression->name, p.expression->resultType});
      aggregate = true;
    } else {
      Operand o = b.keyPath(p.name);
      // Plain properties must be attribute columns; relationships and self are refused.
      if (o.kind != Operand::Kind::Column) return fail("Unsupported property to fetch: " + p.name);
      select += o.sql;
      columns.push_back({p.name, o.attribute->attributeType()});
    }
  }
  // Any expression makes the query an aggregate, and then the sort descriptors are not used.
  std::string order = aggregate ? "" : b.orderBy(request.sortDescriptors());
  if (!b.error.empty()) return fail(b.error);
  std::string sql = "SELECT " + select + " FROM " + tableName(*entity) + " t0" + b.joins + " WHERE " + where + order;
  if (request.fetchLimit() || request.fetchOffset()) sql += " LIMIT ? OFFSET ?";
  sqlite3_stmt* st = store->impl_->prepare(sql, error, b.params.size() > kManyConstants);
  if (!st) return std::nullopt;
  b.bindAll(st);
  bindLimit(st, static_cast<int>(b.params.size()), request);
  Array out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Dictionary d;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Column i is read with the type of property i, using an expression's result type where one
      // is given. Null values are left out of the dictionary instead of being stored.
      Value v = columnValue(st, static_cast<int>(i), columns[i].type);
      if (!v.isNull()) d.set(columns[i].name, std::move(v));
    }
    out.push_back(Value(std::move(d)));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return fail("SQL error: " + store->impl_->lastError());
  return out;
}

}  // namespace platform
