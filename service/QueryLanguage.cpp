/*
 * Turns the percent-escaped query string of a resource collection into a ResourceQuery, and later
 * pulls date comparisons out of one. parseResourceQuery splits the raw text at "&". A piece whose
 * name starts with "$", or with its escape "%24", goes to parseOption. Any other piece is split at
 * raw "|" into terms, each handled by parseTerm. parseTerm uses headEnd to find where the field
 * and operator end, and splits list values through decodeList and splitList. Text is decoded only
 * after it has been split, so an escaped separator is never read as one. takeStampConditions then
 * moves the conditions on one field out of the query, converting their values with stampSeconds.
 */
#include "service/QueryLanguage.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/foundation/Strings.h"

namespace service {

namespace {

// Names are compared exactly, so "LT" or "Lt" is unknown and the whole term is refused.
std::optional<QueryOperator> operatorNamed(std::string_view name) {
  if (name == "lt") return QueryOperator::Less;
  if (name == "gt") return QueryOperator::Greater;
  if (name == "lte") return QueryOperator::LessOrEqual;
  if (name == "gte") return QueryOperator::GreaterOrEqual;
  if (name == "ne") return QueryOperator::NotEqual;
  if (name == "in") return QueryOperator::In;
  if (name == "nin") return QueryOperator::NotIn;
  if (name == "null") return QueryOperator::Null;
  if (name == "bw") return QueryOperator::Between;
  if (name == "like") return QueryOperator::Like;
  return std::nullopt;
}

// from_chars takes a leading "-" but not "+", so "-3" fails only on the out >= 0 test. " 5", "+5"
// and "5x" fail because they are not fully consumed, and a value too large for long long fails
// with out-of-range.
bool parseNonNegative(std::string_view text, long long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// Always returns false, so callers can write "return fail(...)". With a null error the message is
// dropped.
bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

std::optional<std::string> decoded(std::string_view raw) { return platform::percentUnescape(raw); }

// Raw list members split at raw ",", each decoded after the split (so an escaped "," stays
// inside its member). Empty members are dropped, as splitList does.
bool decodeList(std::string_view raw, std::vector<std::string>& out) {
  // Splitting happens on the raw text: "a%2Cb,c" gives the members "a%2Cb" and "c", decoded to
  // "a,b" and "c". On the first bad escape it returns false with `out` partly filled, and every
  // caller then rejects the whole query.
  for (const std::string& member : splitList(raw)) {
    auto text = decoded(member);
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

// One condition, still percent-escaped: the field and operator part ends at the operator's
// "=" and is decoded on its own (the operator "[op]=" may arrive raw or escaped); the
// value is decoded only after any list is split, so no escaped character can act as a
// separator.
// Where the field and operator part ends: at the first raw "=", or at an escaped "=" (%3D)
// that closes a bracketed operator ("]%3D" or "%5D%3D"), whichever comes first. `length`
// is the size of the "=" found.
std::size_t headEnd(std::string_view raw, std::size_t& length) {
  std::size_t eq = raw.find('=');
  length = 1;
  // ASCII-only lowercasing, so "%3d" and "%5d" match as "%3D" and "%5D" do.
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  auto escapedEqualAt = [&](std::size_t i) {
    return i + 3 <= raw.size() && raw[i] == '%' && raw[i + 1] == '3' && lower(raw[i + 2]) == 'd';
  };
  // Only closers before the first raw "=" count, so in "a=x]%3D" the value's escaped "]=" is never
  // taken as the operator's end. With "age%5Blt%5D%3D5" there is no raw "=": the "%5D" is followed
  // by "%3D", so it returns that position with length 3. With "age[lt]=5" the "]" at 6 is followed
  // by a raw "=", so it falls through to eq 7 with length 1.
  for (std::size_t i = 0; i < raw.size() && i < eq; ++i) {
    bool closes =
        raw[i] == ']' || (raw[i] == '%' && i + 3 <= raw.size() && raw[i + 1] == '5' && lower(raw[i + 2]) == 'd');
    if (!closes) continue;
    std::size_t after = raw[i] == ']' ? i + 1 : i + 3;
    if (escapedEqualAt(after)) {
      length = 3;
      return after;
    }
  }
  // No closer was found: the first raw "=", or npos when there is none, which parseTerm refuses.
  return eq;
}

bool parseTerm(std::string_view raw, bool orWithPrevious, ResourceQuery& query, std::string* error) {
  std::size_t eqLength = 1;
  std::size_t eq = headEnd(raw, eqLength);
  // eq == 0 is an empty field part, as in "=x" or "%3Dx".
  if (eq == std::string_view::npos || eq == 0) return fail(error, "Malformed condition: " + std::string(raw));
  auto head = decoded(raw.substr(0, eq));
  if (!head) return fail(error, "Malformed percent escape in query");
  QueryCondition condition;
  condition.orWithPrevious = orWithPrevious;
  std::size_t open = head->find('[');
  if (open != std::string::npos) {
    // The part must hold a non-empty field before "[" and exactly one "]", as its last character.
    // So "[lt]", "a[lt", "a[lt]x" and "a[l]t]" are all refused.
    if (open == 0 || head->back() != ']' || head->find(']') != head->size() - 1)
      return fail(error, "Malformed condition: " + *head + "=");
    // The text between the brackets: for "age[gte]", open is 3 and the size is 8, so 3 characters
    // give "gte".
    auto op = operatorNamed(std::string_view(*head).substr(open + 1, head->size() - open - 2));
    if (!op) return fail(error, "Unknown operator in condition: " + *head + "=");
    condition.op = *op;
    condition.field = head->substr(0, open);
  } else {
    condition.op = QueryOperator::Equal;
    condition.field = *head;
  }
  // Also refuses a field such as "a<b" or "a!" written without brackets, reporting it as an
  // unknown operator.
  if (condition.field.find_first_of("[]<>!=") != std::string::npos)
    return fail(error, "Unknown operator in condition: " + *head + "=");
  // The value starts after the "=" whatever its form: 1 byte raw, 3 bytes escaped.
  std::string_view rawValue = raw.substr(eq + eqLength);
  if (condition.op == QueryOperator::In || condition.op == QueryOperator::NotIn ||
      condition.op == QueryOperator::Between) {
    if (!decodeList(rawValue, condition.values)) return fail(error, "Malformed percent escape in query");
    // splitList drops empty members, so "1,,2" passes as two members while "1," or "1,2,3" fails.
    if (condition.op == QueryOperator::Between && condition.values.size() != 2)
      return fail(error, "[bw] takes low,high: " + *head + "=");
  }
  // Every operator keeps the whole decoded text here too. For [in] with "a%2Cb,c", values is
  // {"a,b","c"} and value is "a,b,c".
  auto value = decoded(rawValue);
  if (!value) return fail(error, "Malformed percent escape in query");
  condition.value = std::move(*value);
  // The comparison is case-sensitive: "TRUE" is refused.
  if (condition.op == QueryOperator::Null && condition.value != "true" && condition.value != "false")
    return fail(error, "[null] takes true or false: " + *head + "=" + condition.value);
  query.conditions.push_back(std::move(condition));
  return true;
}

// One option, still percent-escaped after its name.
bool parseOption(std::string_view name, std::string_view rawValue, ResourceQuery& query, std::string* error) {
  // Each entry is split at its first space: "name+desc" gives field "name", descending, and "name"
  // alone is ascending. The direction is trimmed and lowercased, so "DESC" is accepted. A repeated
  // $orderby appends more orders.
  if (name == "$orderby") {
    // "field dir"; the space may arrive as "+" from form-style encoders.
    std::string text(rawValue);
    // '+' becomes a space before decoding, so a literal plus in a field name has to arrive as
    // "%2B".
    for (char& c : text)
      if (c == '+') c = ' ';
    std::vector<std::string> entries;
    if (!decodeList(text, entries)) return fail(error, "Malformed percent escape in query");
    for (const std::string& entry : entries) {
      std::string trimmed = platform::trimWhitespace(entry);
      QueryOrder order;
      std::size_t space = trimmed.find(' ');
      // When there is no space, substr(0, npos) takes the whole entry as the field.
      order.field = trimmed.substr(0, space);
      if (space != std::string::npos) {
        std::string direction = platform::lowercase(platform::trimWhitespace(trimmed.substr(space + 1)));
        if (direction == "desc") order.ascending = false;
        else if (direction != "asc") return fail(error, "Unknown ordering direction: " + direction);
      }
      // Reached by an entry of only whitespace or one starting with a space, such as " desc";
      // empty entries between commas were already dropped.
      if (order.field.empty()) return fail(error, "Empty $orderby field");
      query.orderBy.push_back(std::move(order));
    }
    return true;
  }
  if (name == "$limit" || name == "$offset") {
    auto value = decoded(rawValue);
    if (!value) return fail(error, "Malformed percent escape in query");
    long long n = 0;
    if (!parseNonNegative(*value, n)) return fail(error, std::string(name) + " takes a whole number >= 0");
    (name == "$limit" ? query.limit : query.offset) = n;
    return true;
  }
  if (name == "$select" || name == "$expand") {
    // A repeated $select or $expand adds its paths to those already read.
    auto& paths = name == "$select" ? query.select : query.expand;
    if (!decodeList(rawValue, paths)) return fail(error, "Malformed percent escape in query");
    return true;
  }
  // The name was decoded before it arrived, so "%24limit" is treated as "$limit".
  return fail(error, "Unknown option: " + std::string(name));
}

}  // namespace

// "a,b,,c": the loop pushes "a" and "b", skips the empty span, and at the end takes comma as the
// size to push "c". Then start goes past the size and the loop ends. The "<=" is what lets the
// member after the last comma be seen; for "" nothing is pushed.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) parts.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return parts;
}

std::optional<ResourceQuery> parseResourceQuery(std::string_view rawQuery, std::string* error) {
  // Split first, decode after: "&" separates pieces, a raw "|" joins OR terms inside a piece
  // and a raw "," separates list members; escaped forms of these are plain characters of a
  // value.
  ResourceQuery query;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view rawPiece = rawQuery.substr(start, amp - start);
    start = amp + 1;
    // Empty pieces, as in "a=1&&b=2" or a trailing "&", are skipped.
    if (rawPiece.empty()) continue;
    if (rawPiece.front() == '$' || rawPiece.substr(0, 3) == "%24") {
      // The name ends at the first raw "=", so an escaped "=" stays part of the name and the
      // option is then unknown.
      std::size_t eq = rawPiece.find('=');
      auto name = decoded(rawPiece.substr(0, eq));
      if (!name) {
        fail(error, "Malformed percent escape in query");
        return std::nullopt;
      }
      if (eq == std::string_view::npos) {
        fail(error, "Option without value: " + *name);
        return std::nullopt;
      }
      if (!parseOption(*name, rawPiece.substr(eq + 1), query, error)) return std::nullopt;
      continue;
    }
    // The first term of a piece is AND-joined to what came before, and each later one is
    // OR-joined. "a=1|b=2&c=3" gives a (AND), b (OR), c (AND). A trailing "|" leaves an empty
    // term, which parseTerm refuses.
    std::string_view rest = rawPiece;
    bool first = true;
    while (true) {
      std::size_t bar = rest.find('|');
      if (!parseTerm(rest.substr(0, bar), !first, query, error)) return std::nullopt;
      first = false;
      if (bar == std::string_view::npos) break;
      rest = rest.substr(bar + 1);
    }
  }
  return query;
}

namespace {

// "yyyy-MM-dd HH:mm:ss +hhmm" (the offset may be "Z" or missing: UTC), or plain seconds.
std::optional<double> stampSeconds(const std::string& text) {
  // A plain number is tried first, such as "1394006709" or "1.5e9". isfinite refuses the "inf" and
  // "nan" that from_chars accepts.
  double number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(number)) return number;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  // %n is not counted among the conversions, so 6 means all six date fields were read. %d skips
  // leading whitespace, and a shorter form like "2014-3-4 8:5:9" also passes.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
      6)
    return std::nullopt;
  // The day is checked only against 31, and second may be 60. timegm normalises what is out of a
  // month's range, so 2014-02-31 becomes a day in March.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Whatever follows the seconds is the zone. Empty, "Z", "GMT" or "UTC" means no offset.
  std::string zone = platform::trimWhitespace(text.substr(static_cast<std::size_t>(consumed)));
  int offset = 0;
  if (!zone.empty() && zone != "Z" && zone != "GMT" && zone != "UTC") {
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
    for (std::size_t i = 1; i < 5; ++i)
      if (zone[i] < '0' || zone[i] > '9') return std::nullopt;
    // "+0530" gives (0*10+5)*3600 + (3*10+0)*60 = 18000 + 1800 = 19800 seconds.
    offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 + ((zone[3] - '0') * 10 + (zone[4] - '0')) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the offset is subtracted: "08:05:09 +0100" is 07:05:09 UTC.
  return static_cast<double>(timegm(&tm)) - offset;
}

}  // namespace

std::optional<std::vector<StampCondition>> takeStampConditions(ResourceQuery& query, const std::string& field,
                                                               std::string* error) {
  std::vector<StampCondition> stamps;
  std::vector<QueryCondition> rest;
  const auto& conditions = query.conditions;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const QueryCondition& c = conditions[i];
    // Only the condition's field is lowercased, so `field` must be passed in lowercase for any
    // condition to match it.
    if (platform::lowercase(c.field) != field) {
      rest.push_back(c);
      continue;
    }
    // A condition is OR-joined when its own flag is set or when the next condition's flag is.
    // Refusing both keeps each stamp comparison strictly AND-ed with the rest of the filter.
    const bool orNext = i + 1 < conditions.size() && conditions[i + 1].orWithPrevious;
    if (c.orWithPrevious || orNext) {
      fail(error, field + " cannot be joined with OR");
      return std::nullopt;
    }
    const char* op = nullptr;
    switch (c.op) {
      case QueryOperator::Equal: op = "="; break;
      case QueryOperator::NotEqual: op = "!="; break;
      case QueryOperator::Less: op = "<"; break;
      case QueryOperator::Greater: op = ">"; break;
      case QueryOperator::LessOrEqual: op = "<="; break;
      case QueryOperator::GreaterOrEqual: op = ">="; break;
      // [in], [nin], [bw], [null] and [like] have no single comparison with one date.
      default: fail(error, field + " takes a comparison with a date"); return std::nullopt;
    }
    auto seconds = stampSeconds(c.value);
    if (!seconds) {
      fail(error, "Malformed date for " + field + ": " + c.value);
      return std::nullopt;
    }
    stamps.push_back({op, *seconds});
  }
  // The kept conditions stay in their order. Every failure returns before this line, so a refused
  // query is left unchanged.
  query.conditions = std::move(rest);
  return stamps;
}

}  // namespace service
