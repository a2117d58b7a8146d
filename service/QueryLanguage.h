#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

// The query-string language of the resource collections:
//   field=value                       equality
//   field[lt]= [gt]= [lte]= [gte]= [ne]= [like]=
//   field[in]=a,b,c  field[nin]=a,b,c
//   field[null]=true|false            IS NULL / IS NOT NULL
//   field[bw]=low,high                BETWEEN
// Terms are joined with "&" (AND) or a raw "|" (OR); AND binds tighter, as in SQL. The query
// is split at raw "&", "|" and (in lists) "," before anything is decoded, so a value may hold
// any character once escaped ("%7C" is a "|" inside a value, never OR). The operator's
// "[op]=" may arrive raw or escaped. Options: "$orderby=field asc|desc" (repeatable),
// "$limit=", "$offset=", "$select=a,b/c", "$expand=a,b/c".
enum class QueryOperator {
  Equal,
  Less,
  Greater,
  LessOrEqual,
  GreaterOrEqual,
  NotEqual,
  In,
  NotIn,
  Null,
  Between,
  Like
};

struct QueryCondition {
  std::string field;
  QueryOperator op = QueryOperator::Equal;
  std::string value;                // decoded text after "="
  std::vector<std::string> values;  // [in], [nin], [bw]: the members, each decoded after splitting
  bool orWithPrevious = false;      // joined to the previous term with OR (else AND)
};

struct QueryOrder {
  std::string field;
  bool ascending = true;
};

struct ResourceQuery {
  std::vector<QueryCondition> conditions;
  std::vector<QueryOrder> orderBy;
  std::optional<long long> limit;
  std::optional<long long> offset;
  std::vector<std::string> select;  // paths, "/" between steps
  std::vector<std::string> expand;
};

// Parses the raw query (the text after "?", still percent-escaped). nullopt with a message
// for malformed input (bad escapes, unknown operators or options, negative ranges).
std::optional<ResourceQuery> parseResourceQuery(std::string_view rawQuery, std::string* error = nullptr);

// The synchronisation's "lastmoddate" conditions: the change stamp compared with a date.
struct StampCondition {
  const char* sqlOperator;  // "<", ">", "<=", ">=", "=" or "!="
  double seconds;           // since 1970
};

// Moves the conditions on `field` out of `query` (a synchronisation's filter) as stamp
// conditions. Their value is a date as the client writes it ("2014-03-04 08:05:09 +0000") or
// seconds since 1970. nullopt with a message when such a condition is OR-joined, uses an
// operator other than a comparison, or holds no date.
std::optional<std::vector<StampCondition>> takeStampConditions(ResourceQuery& query, const std::string& field,
                                                               std::string* error = nullptr);

// "a,b,,c" -> {"a","b","c"}; "" -> {}.
std::vector<std::string> splitList(std::string_view text);

}  // namespace service
