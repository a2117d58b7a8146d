#include "service/QueryLanguage.h"

#include <charconv>

#include "platform/foundation/Strings.h"

namespace service {

namespace {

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

bool parseNonNegative(std::string_view text, long long& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

bool fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

bool parseTerm(std::string_view term, bool orWithPrevious, ResourceQuery& query, std::string* error) {
  std::size_t stop = term.find_first_of("[=<>!");
  if (stop == std::string_view::npos || stop == 0) return fail(error, "Malformed condition: " + std::string(term));
  QueryCondition condition;
  condition.field = std::string(term.substr(0, stop));
  condition.orWithPrevious = orWithPrevious;
  std::size_t valueStart;
  if (term[stop] == '[') {
    std::size_t close = term.find(']', stop);
    if (close == std::string_view::npos || close + 1 >= term.size() || term[close + 1] != '=')
      return fail(error, "Malformed condition: " + std::string(term));
    auto op = operatorNamed(term.substr(stop + 1, close - stop - 1));
    if (!op) return fail(error, "Unknown operator in condition: " + std::string(term));
    condition.op = *op;
    valueStart = close + 2;
  } else if (term[stop] == '=') {
    condition.op = QueryOperator::Equal;
    valueStart = stop + 1;
  } else {
    return fail(error, "Unknown operator in condition: " + std::string(term));
  }
  condition.value = std::string(term.substr(valueStart));
  if (condition.op == QueryOperator::Null && condition.value != "true" && condition.value != "false")
    return fail(error, "[null] takes true or false: " + std::string(term));
  if (condition.op == QueryOperator::Between && splitList(condition.value).size() != 2)
    return fail(error, "[bw] takes low,high: " + std::string(term));
  query.conditions.push_back(std::move(condition));
  return true;
}

bool parseOption(std::string_view name, std::string_view value, ResourceQuery& query, std::string* error) {
  if (name == "$orderby") {
    // "field dir"; the space may arrive as "+" from form-style encoders.
    std::string text(value);
    for (char& c : text)
      if (c == '+') c = ' ';
    for (const std::string& entry : splitList(text)) {
      std::string trimmed = platform::trimWhitespace(entry);
      QueryOrder order;
      std::size_t space = trimmed.find(' ');
      order.field = trimmed.substr(0, space);
      if (space != std::string::npos) {
        std::string direction = platform::lowercase(platform::trimWhitespace(trimmed.substr(space + 1)));
        if (direction == "desc") order.ascending = false;
        else if (direction != "asc") return fail(error, "Unknown ordering direction: " + direction);
      }
      if (order.field.empty()) return fail(error, "Empty $orderby field");
      query.orderBy.push_back(std::move(order));
    }
    return true;
  }
  if (name == "$limit" || name == "$offset") {
    long long n = 0;
    if (!parseNonNegative(value, n)) return fail(error, std::string(name) + " takes a whole number >= 0");
    (name == "$limit" ? query.limit : query.offset) = n;
    return true;
  }
  if (name == "$select" || name == "$expand") {
    auto& paths = name == "$select" ? query.select : query.expand;
    for (std::string& path : splitList(value)) paths.push_back(std::move(path));
    return true;
  }
  return fail(error, "Unknown option: " + std::string(name));
}

}  // namespace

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
  ResourceQuery query;
  std::size_t start = 0;
  while (start <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view rawPiece = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (rawPiece.empty()) continue;
    auto piece = platform::percentUnescape(rawPiece);
    if (!piece) {
      fail(error, "Malformed percent escape in query");
      return std::nullopt;
    }
    if ((*piece)[0] == '$') {
      std::size_t eq = piece->find('=');
      if (eq == std::string::npos) {
        fail(error, "Option without value: " + *piece);
        return std::nullopt;
      }
      if (!parseOption(std::string_view(*piece).substr(0, eq), std::string_view(*piece).substr(eq + 1), query, error))
        return std::nullopt;
      continue;
    }
    // One "&" piece may hold several terms joined by "|".
    std::string_view rest(*piece);
    bool first = true;
    while (true) {
      std::size_t bar = rest.find('|');
      std::string_view term = rest.substr(0, bar);
      if (!parseTerm(term, !first, query, error)) return std::nullopt;
      first = false;
      if (bar == std::string_view::npos) break;
      rest = rest.substr(bar + 1);
    }
  }
  return query;
}

}  // namespace service
