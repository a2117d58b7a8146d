// The service's collection query language, parsed and then read with from a small store: a
// resource of everyone's records, and one of per-user records read by their owner (a plain read
// and a synchronisation). Each accepted query must answer as the same query written without
// lists does (each [in] as its members' equalities in an OR, each [nin] as [ne] terms), and a
// query within the term limit must never make a database error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/QueryLanguage.h"
#include "service/ServiceStore.h"

using namespace service;

namespace {

// Columns of every type, values of mixed case and sign, NULLs, and text that looks like numbers.
const char* kSeed = R"({
  "users": [{"username": "u1", "passwordHash": "-", "user_id": 1}, {"username": "u2", "passwordHash": "-", "user_id": 2}],
  "resources": {
    "things": {"columns": {"id": "integer", "name": "text", "age": "integer", "score": "real", "active": "boolean",
                           "data": "json", "user": "text", "task": {"type": "integer", "expand": "things"}}},
    "mine": {"owner": "user",
             "columns": {"id": "integer", "name": "text", "age": "integer", "score": "real", "active": "boolean",
                         "data": "json", "user": "text", "task": {"type": "integer", "expand": "things"}}},
    "theirs": {"owner": {"column": "user", "claim": "user_id"}, "key": "name",
               "columns": {"id": "integer", "name": "text", "age": "integer", "score": "real", "active": "boolean",
                           "data": "json", "user": "integer", "task": "integer"}}
  }
})";

Json rows(bool numericOwner) {
  const char* names[] = {"a", "b", "A", "ab", "a%", "1", "10", "", "é", "a,b", "a|b", "Z"};
  Json out = Json::array();
  for (int i = 1; i <= 60; ++i) {
    Json row = {{"id", i}, {"name", std::string(names[i % 12]) + (i > 12 ? std::to_string(i / 12) : "")}};
    if (i % 7) row["age"] = (i * 37) % 23 - 11;
    if (i % 5) row["score"] = ((i * 13) % 17) / 4.0 - 2;
    if (i % 3) row["active"] = i % 2 == 0;
    if (i % 4 == 0) row["data"] = Json{{"k", i}};
    if (i % 9) row["task"] = i % 6;
    if (numericOwner) row["user"] = i % 4 ? 1 : 2;
    else row["user"] = i % 4 ? "u1" : "u2";
    out.push_back(std::move(row));
  }
  return out;
}

struct Fixture {
  explicit Fixture(const Json& seed) : store("", seed) {}
  ServiceStore store;
  const ResourceSpec* things = store.resource("things");
  const ResourceSpec* mine = store.resource("mine");
  const ResourceSpec* theirs = store.resource("theirs");
  Writer owner{"u1", Json(1)};
};

Fixture& fixture() {
  static Fixture* f = [] {
    Json seed = Json::parse(kSeed);
    seed["resources"]["things"]["rows"] = rows(false);
    seed["resources"]["mine"]["rows"] = rows(false);
    // "theirs" is keyed by its names: one record each.
    Json theirs = rows(true);
    for (Json& row : theirs) row["name"] = row["name"].get<std::string>() + "#" + std::to_string(row["id"].get<int>());
    seed["resources"]["theirs"]["rows"] = theirs;
    auto* fixture = new Fixture(seed);
    if (!fixture->things || !fixture->mine || !fixture->theirs) std::abort();
    return fixture;
  }();
  return *f;
}

bool isList(const QueryCondition& c) { return c.op == QueryOperator::In || c.op == QueryOperator::NotIn; }

std::size_t termCount(const ResourceQuery& query) {
  std::size_t terms = 0;
  for (const QueryCondition& c : query.conditions) terms += isList(c) ? std::max<std::size_t>(1, c.values.size()) : 1;
  return terms;
}

QueryCondition term(const std::string& field, QueryOperator op, std::string value) {
  QueryCondition c;
  c.field = field;
  c.op = op;
  c.value = std::move(value);
  return c;
}

// The same conditions without lists: each AND group multiplied out over the members of its [in]
// lists (an OR of their equalities), each [nin] as [ne] terms. An empty [in] is false and an empty
// [nin] true, written as NULL tests of the same field (so an unknown field is still one). nullopt
// when that makes more than `maxTerms` terms.
std::optional<ResourceQuery> withoutLists(const ResourceQuery& query, std::size_t maxTerms) {
  ResourceQuery out = query;
  out.conditions.clear();
  const auto& conditions = query.conditions;
  std::size_t terms = 0;
  for (std::size_t first = 0; first < conditions.size();) {
    std::size_t end = first + 1;
    while (end < conditions.size() && !conditions[end].orWithPrevious) ++end;
    std::vector<std::vector<QueryCondition>> alternatives(1);
    for (std::size_t i = first; i < end; ++i) {
      const QueryCondition& c = conditions[i];
      // What the condition is as an OR of AND-ed plain terms.
      std::vector<std::vector<QueryCondition>> choices;
      if (c.op == QueryOperator::In) {
        for (const std::string& m : c.values) choices.push_back({term(c.field, QueryOperator::Equal, m)});
        if (c.values.empty())
          choices.push_back({term(c.field, QueryOperator::Null, "true"), term(c.field, QueryOperator::Null, "false")});
      } else if (c.op == QueryOperator::NotIn) {
        choices.emplace_back();
        for (const std::string& m : c.values) choices.back().push_back(term(c.field, QueryOperator::NotEqual, m));
        if (c.values.empty())
          choices = {{term(c.field, QueryOperator::Null, "true")}, {term(c.field, QueryOperator::Null, "false")}};
      } else {
        choices.push_back({c});
      }
      std::vector<std::vector<QueryCondition>> multiplied;
      std::size_t size = 0;
      for (const auto& alternative : alternatives) {
        for (const auto& choice : choices) {
          multiplied.push_back(alternative);
          multiplied.back().insert(multiplied.back().end(), choice.begin(), choice.end());
          size += multiplied.back().size();
          if (terms + size > maxTerms) return std::nullopt;
        }
      }
      alternatives = std::move(multiplied);
    }
    for (auto& alternative : alternatives) {
      terms += alternative.size();
      if (terms > maxTerms) return std::nullopt;
      for (std::size_t j = 0; j < alternative.size(); ++j) {
        alternative[j].orWithPrevious = j == 0 && !out.conditions.empty();
        out.conditions.push_back(std::move(alternative[j]));
      }
    }
    first = end;
  }
  return out;
}

// An answer or the status of its refusal.
struct Outcome {
  int status = 200;
  std::string message;
  std::string refusal;  // its error_description
  Json records;
};

template <typename Read>
Outcome attempt(Read read) {
  Outcome outcome;
  try {
    outcome.records = read();
  } catch (const ServiceError& e) {
    outcome.status = e.status();
    outcome.message = e.body().dump();
    if (e.body().contains("error_description") && e.body()["error_description"].is_string())
      outcome.refusal = e.body()["error_description"].get<std::string>();
  }
  return outcome;
}

[[noreturn]] void fail(std::string_view text, const char* what, const Outcome& a, const Outcome& b) {
  std::fprintf(stderr, "query %.*s: %s\n  as written: %d %s %s\n  without lists: %d %s %s\n",
               static_cast<int>(std::min<std::size_t>(text.size(), 4000)), text.data(), what, a.status,
               a.message.c_str(), a.records.dump().substr(0, 2000).c_str(), b.status, b.message.c_str(),
               b.records.dump().substr(0, 2000).c_str());
  std::abort();
}

// `terms`: what the query's conditions count against the limit.
void check(std::string_view text, const char* what, const Outcome& written, const std::optional<Outcome>& plain,
           std::size_t terms) {
  if (written.status >= 500) fail(text, what, written, plain.value_or(Outcome{}));
  const bool refusedForTerms = written.status == 400 && written.refusal.rfind("A query holds at most ", 0) == 0;
  if (terms > kMaxQueryTerms ? written.status != 400 : refusedForTerms)
    fail(text, what, written, plain.value_or(Outcome{}));
  if (!plain) return;
  if (plain->status >= 500) fail(text, what, written, *plain);
  if ((written.status == 200) != (plain->status == 200) || written.records != plain->records)
    fail(text, what, written, *plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto query = parseResourceQuery(text, &error);
  if (!query) return 0;
  for (const auto& c : query->conditions) (void)splitList(c.value);

  Fixture& f = fixture();
  const std::size_t terms = termCount(*query);
  std::optional<ResourceQuery> plain;
  if (terms <= kMaxQueryTerms) plain = withoutLists(*query, kMaxQueryTerms);

  // The records of a per-user resource are the reader's only.
  auto owned = [&](const Outcome& outcome, const Json& records, const Json& owner, const char* what) {
    for (const Json& record : records)
      if (record.contains("user") && record["user"] != owner) fail(text, what, outcome, Outcome{});
  };
  auto read = [&](const ResourceSpec& spec, const ResourceQuery& q, const Writer* reader) {
    Outcome outcome = attempt([&] {
      QueryResult result = f.store.query(spec, q, reader);
      return Json{{"total", result.total}, {"records", result.records}};
    });
    if (reader && outcome.status == 200) owned(outcome, outcome.records["records"], "u1", "another's record");
    // The answer written as text, as a request gets it, holds the same records.
    if (outcome.status == 200 && q.expand.empty() && q.select.empty()) {
      QueryResult asText = f.store.query(spec, q, reader, true);
      if (!asText.text || Json::parse(*asText.text) != outcome.records["records"] ||
          asText.total != outcome.records["total"])
        fail(text, "the answer as text", outcome, Outcome{0, asText.text.value_or("no text"), "", nullptr});
    }
    return outcome;
  };
  auto compare = [&](const ResourceSpec& spec, const Writer* reader, const char* what) {
    std::optional<Outcome> plainOutcome;
    if (plain) plainOutcome = read(spec, *plain, reader);
    check(text, what, read(spec, *query, reader), plainOutcome, terms);
  };
  compare(*f.things, nullptr, "everyone's records");
  compare(*f.mine, &f.owner, "the reader's own records");

  // A per-user resource keyed by text whose owner is the reader's number: a synchronisation
  // answers its changes through the same conditions.
  auto sync = [&](const ResourceQuery& filter) {
    return attempt([&] {
      SyncAnswer answer = f.store.synchronize(*f.theirs, Json::object(), std::nullopt, filter, &f.owner);
      return answer.createOrUpdate;
    });
  };
  // Its "lastmoddate" conditions are the change stamp's, not terms of the rest.
  ResourceQuery stamps;
  for (const auto& c : query->conditions)
    if (c.field == "lastmoddate") stamps.conditions.push_back(c);
  std::optional<Outcome> plainSync;
  if (plain && stamps.conditions.empty()) plainSync = sync(*plain);
  const Outcome synced = sync(*query);
  if (synced.status == 200) owned(synced, synced.records, 1, "another's record in a synchronisation");
  check(text, "a synchronisation", synced, plainSync, terms - termCount(stamps));
  return 0;
}
