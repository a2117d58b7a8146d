// The REST store against the local service: paths, verbs, bodies, query strings, elements,
// the count header, synchronisation answers and the failures that never reach the network.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "Datastore/Elements/ArrayElement.h"
#include "Datastore/Model/DbObject.h"
#include "Datastore/Model/ChangeLogRecord.h"
#include "Datastore/Model/ModelClass.h"
#include "Datastore/Store/SQLiteStore.h"
#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Query/Query.h"
#include "Datastore/Query/Query2.h"
#include "Datastore/Query/Condition.h"
#include "Datastore/Query/Where.h"
#include "network/http/NetHTTPConstants.h"
#include "platform/crypto/Keychain.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/JSONSerialization.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/Datastore/rest/RestTestSupport.h"

using namespace rest_test;
using platform::Array;
using platform::Data;
using platform::Dictionary;

// A local model for a synchronisation answer applied to a local store.
class SyncNotes : public DbObject {
  // The macro sits where the class must declare staticModelClass, which is defined just below;
  // nothing else in the class declares it.
  TOLLIVANCE_DB_MODEL(SyncNotes)
 public:
  // Both fields are bound by pointer-to-member in the model definition below, so "id" and "title"
  // from a synchronisation answer land here, and "id" is declared the identity.
  Value id, title;
};

// Built once in a function-local static, so every call returns the same ModelClass; it inherits
// DbObject's model class, and its table name "syncnotes" matches the table the local-store test
// creates with SQL.
const ModelClass& SyncNotes::staticModelClass() {
  static const ModelClass& cls =
      ModelClass::define<SyncNotes>("SyncNotes", DbObject::staticModelClass(), [](ModelClass& c) {
        c.setTableName("syncnotes").setIdentity("id");
        c.property("id", model_type::Number, &SyncNotes::id);
        c.property("title", model_type::String, &SyncNotes::title);
      });
  return cls;
}

namespace {

// Fixture over the running local service: the tests use the inherited store, login(), run(),
// waitFor() and apiRequests(), and this override adds routes whose answers reach branches the real
// resources never take.
class RestStoreTest : public RestServiceTest {
 protected:
  // Peers for answers the service itself never gives.
  void configureService(service::Service& svc) override {
    // Every extra route answers through this helper, so each body is sent as JSON; only the status
    // code and the body vary.
    auto json = [](httplib::Response& res, int status, const std::string& body) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    // The count test expects 57 from this header, the figure after the slash, not the ten items of
    // the range 0-9.
    svc.http().Get("/api/ranged", [json](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Range", "items 0-9/57");
      json(res, 200, "[]");
    });
    // A Content-Range with no range part: the count test expects this to fail with no error object
    // passed to the failure callback.
    svc.http().Get("/api/rangeless", [json](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Range", "57");
      json(res, 200, "[]");
    });
    // Six members, two of them objects; the element test expects exactly those two, in order, so
    // numbers, null, nested arrays and strings are dropped.
    svc.http().Get("/api/mixed", [json](const httplib::Request&, httplib::Response& res) {
      json(res, 200, R"([{"a":1}, 5, {"b":2}, null, [1], "x"])");
    });
    // A bare scalar answer, which the store reports as success with a null element.
    svc.http().Get("/api/scalar", [json](const httplib::Request&, httplib::Response& res) { json(res, 200, "5"); });
    // The handler runs on a service thread, so the Cookie it saw is recorded under cookieMutex;
    // every answer sets a fresh cookie so the test can see whether the store adopts it.
    svc.http().Get("/api/cookies", [this, json](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(cookieMutex);
        cookiesSent.push_back(req.get_header_value("Cookie"));
      }
      res.set_header("Set-Cookie", "fresh=2; Path=/");
      json(res, 200, "{}");
    });
    // Records the raw target and the two headers the account-status test checks, under the same
    // mutex as the cookies.
    svc.http().Get("/api/check_account_status/(.*)", [this, json](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(cookieMutex);
        statusChecks.push_back({req.target, req.get_header_value("Authorization"), req.get_header_value("Accept")});
      }
      // "gone" yields a 500, and only the exact escaped target of "a b/c" answers status 2, so
      // status 2 proves the account name was escaped as one path segment.
      if (req.matches[1] == "gone") json(res, 500, R"({"error":"server_error"})");
      else json(res, 200, req.target == "/api/check_account_status/a%20b%2Fc" ? R"({"status":2})" : R"({"status":1})");
    });
    // delete mixes a string id, an object and null; createOrUpdate mixes an object and a number;
    // "other" is an unknown key. The test expects all five members passed on, objects turned into
    // elements.
    svc.http().Put("/api/changes/synchronize", [json](const httplib::Request&, httplib::Response& res) {
      json(res, 200, R"({"delete":["1",{"id":2},null],"createOrUpdate":[{"id":3},4],"other":1})");
    });
    // delete is not a list and createOrUpdate is absent; the test expects success with neither
    // list.
    svc.http().Put("/api/partial/synchronize", [json](const httplib::Request&, httplib::Response& res) {
      json(res, 200, R"({"delete":"not a list"})");
    });
    // A 409 carrying the service's copy of the row, which reaches the failure callback as the
    // conflict element.
    svc.http().Put("/api/conflicted/synchronize", [json](const httplib::Request&, httplib::Response& res) {
      json(res, 409, R"({"id":9,"title":"theirs"})");
    });
    // Applied to the local store: the test ends with only row 3, retitled "new", and a single
    // SyncNoIdentifier failure recorded.
    svc.http().Put("/api/syncnotes/synchronize", [json](const httplib::Request&, httplib::Response& res) {
      json(res, 200, R"({"delete":["1",{"id":2},5],"createOrUpdate":[{"id":3,"title":"new"},"skipped"]})");
    });
  }

  // Null-tolerant reader: a null element or one that is not an object gives an empty Value instead
  // of failing, so a missing result shows up as a failed comparison rather than a crash.
  Value member(const DataElementPtr& element, const std::string& name) {
    auto object = element ? element->asObjectElement() : nullptr;
    return object ? object->valueForKey(name) : Value();
  }

  // Collects the "id" of each member of an array result, in the order the service returned them; a
  // null or non-array result gives an empty list.
  std::vector<long long> ids(const DataElementPtr& result) {
    std::vector<long long> out;
    auto array = result ? result->asArrayElement() : nullptr;
    if (!array) return out;
    for (const auto& element : array->values()) out.push_back(member(element, "id").longLongValue());
    return out;
  }

  // Wraps a Dictionary into the JSON object element the write calls take.
  static std::shared_ptr<JsonObjectElement> json(const Dictionary& d) {
    return JsonObjectElement::elementWithDictionary(d);
  }

  // Guards cookiesSent and statusChecks: handlers append from service threads while test bodies
  // read, so both sides lock it.
  std::mutex cookieMutex;
  std::vector<std::string> cookiesSent;  // "Cookie" of each request to /api/cookies
  struct StatusCheck {
    std::string target, authorization, accept;
  };
  // One entry per account-status request, in the order the handler saw them.
  std::vector<StatusCheck> statusChecks;
};

// ---- query strings ------------------------------------------------------------------------------

struct QueryCase {
  // Streamed into the failure message to tell the table's rows apart.
  const char* name;
  // Each case builds its own query, so no row can leak state into another.
  std::function<std::shared_ptr<Query>()> make;
  const char* expected;
};

// parseQuery only, no request. The rows fix the format: operator brackets escaped as %5B and %5D,
// list members joined by raw commas, values and field names escaped but "/" in a relation path
// kept, and parts ordered as conditions, $orderby, $limit, $offset, $select, $expand whatever the
// call order. An offset without a limit, or with a negative one, yields an empty string.
TEST_F(RestStoreTest, QueryStringTable) {
  const QueryCase cases[] = {
      {"equality",
       [] {
         auto q = Query::create();
         q->fieldIsEqualTo("username", "u1");
         return q;
       },
       "?username=u1"},
      {"in list",
       [] {
         auto q = Query::create();
         q->fieldIsIn("status", Array{0, 1, 2});
         return q;
       },
       "?status%5Bin%5D=0,1,2"},
      {"not in",
       [] {
         auto q = Query::create();
         q->fieldIsNotIn("status", Array{3});
         return q;
       },
       "?status%5Bnin%5D=3"},
      {"null",
       [] {
         auto q = Query::create();
         q->fieldIsNull("parent");
         return q;
       },
       "?parent%5Bnull%5D=true"},
      {"not null",
       [] {
         auto q = Query::create();
         q->fieldIsNotNull("parent");
         return q;
       },
       "?parent%5Bnull%5D=false"},
      {"between",
       [] {
         auto q = Query::create();
         q->fieldIsBetween("age", Value(18), Value(65));
         return q;
       },
       "?age%5Bbw%5D=18,65"},
      {"comparisons",
       [] {
         auto q = Query::create();
         q->fieldIsLessThan("a", 1);
         q->fieldIsGreaterThan("b", 2);
         q->fieldIsLessThanEqualTo("c", 3);
         q->fieldIsGreaterThanEqualTo("d", 4);
         q->fieldIsNotEqualTo("e", 5);
         q->fieldIsLike("f", "%x%");
         return q;
       },
       "?a%5Blt%5D=1&b%5Bgt%5D=2&c%5Blte%5D=3&d%5Bgte%5D=4&e%5Bne%5D=5&f%5Blike%5D=%25x%25"},
      {"value cannot start a term",
       [] {
         auto q = Query::create();
         q->fieldIsEqualTo("t", "a&b=c d|e/f");
         return q;
       },
       "?t=a%26b%3Dc%20d%7Ce%2Ff"},
      {"non-ASCII value",
       [] {
         auto q = Query::create();
         q->fieldIsEqualTo("name", "张伟");
         return q;
       },
       "?name=%E5%BC%A0%E4%BC%9F"},
      {"field names stay one name",
       [] {
         auto q = Query::create();
         q->fieldIsEqualTo("a&b", 1);
         // The ordering field carries "&$limit=1", which must stay escaped inside $orderby instead
         // of becoming a limit part; the select key "d,e" likewise stays one member as d%2Ce.
         q->fieldIsOrderedBy("c&$limit=1", 1);
         q->selectFields(Dictionary{{"d,e", 1}});
         return q;
       },
       "?a%26b=1&$orderby=c%26%24limit%3D1%20asc&$select=d%2Ce"},
      {"relation paths",
       [] {
         auto q = Query::create();
         q->fieldIsEqualTo("folder/name", "Inbox");
         return q;
       },
       "?folder/name=Inbox"},
      {"descending",
       [] {
         auto q = Query::create();
         q->fieldIsOrderedBy("date", 0);
         return q;
       },
       "?$orderby=date%20desc"},
      {"ascending",
       [] {
         auto q = Query::create();
         q->fieldIsOrderedBy("date", 1);
         return q;
       },
       "?$orderby=date%20asc"},
      {"limit and offset",
       [] {
         auto q = Query::create();
         q->limitResultsTo(20);
         q->offsetResultsBy(40);
         return q;
       },
       "?$limit=20&$offset=40"},
      {"limit alone",
       [] {
         auto q = Query::create();
         q->limitResultsTo(20);
         return q;
       },
       "?$limit=20"},
      {"offset without limit",
       [] {
         auto q = Query::create();
         q->offsetResultsBy(40);
         return q;
       },
       ""},
      {"negative limit",
       [] {
         auto q = Query::create();
         // The negative limit drops the offset as well, so nothing at all is written.
         q->limitResultsTo(-1);
         q->offsetResultsBy(40);
         return q;
       },
       ""},
      {"select",
       [] {
         auto q = Query::create();
         q->selectFields(Dictionary{{"a", 1}, {"b", Dictionary{{"c", 1}}}});
         return q;
       },
       "?$select=a,b/c"},
      {"expand",
       [] {
         auto q = Query::create();
         q->expandFields(Dictionary{{"folder", Dictionary{{"owner", 1}}}, {"tags", 1}});
         return q;
       },
       "?$expand=folder/owner,tags"},
      {"parts in order",
       [] {
         auto q = Query::create();
         q->expandFields(Dictionary{{"x", 1}});
         q->selectFields(Dictionary{{"y", 1}});
         q->limitResultsTo(5);
         q->fieldIsOrderedBy("z", 1);
         q->fieldIsEqualTo("w", 1);
         return q;
       },
       "?w=1&$orderby=z%20asc&$limit=5&$select=y&$expand=x"},
      {"nothing", [] { return Query::create(); }, ""},
      {"query2 one level of AND and OR",
       [] {
         auto where = Where::create(std::string("a"), Value(1), "=");
         where->orField("b", Value(2), ">");
         where->andField("c", Value(3), "<");
         // The nested Where is attached under the second-level condition; the expected string has
         // no "deep", so only one level of AND and OR is written.
         auto inner = Where::create(std::string("deep"), Value(4), "=");
         where->conditions().back()->where()->andWhere(inner);
         auto q = Query2::create();
         q->setWhere(where);
         // Query2 ignores this ordering: the expected string has no $orderby.
         q->fieldIsOrderedBy("ignored", 1);
         // make returns the Query base type, so the Query2 pointer is cast up.
         return std::static_pointer_cast<Query>(q);
       },
       "?a=1|b%5Bgt%5D=2&c%5Blt%5D=3"},
      {"separators inside values are escaped, the ones between terms and members are not",
       [] {
         auto where = Where::create(std::string("t"), Value("x|y,z"), "=");
         where->orField("u", Array{Value("a,b"), Value("c|d")}, "IN");
         auto q = Query2::create();
         q->setWhere(where);
         return std::static_pointer_cast<Query>(q);
       },
       "?t=x%7Cy%2Cz|u%5Bin%5D=a%2Cb,c%7Cd"},
  };
  // make() is called once per row, and the row's name labels any mismatch.
  for (const auto& c : cases) EXPECT_EQ(store->parseQuery(*c.make()), c.expected) << c.name;
}

// The same query shapes, now run against the service's notes data after login, to check the
// service reads what parseQuery writes.
TEST_F(RestStoreTest, TheServiceReadsTheQueries) {
  ASSERT_TRUE(login());
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Query>()> make;
    std::vector<long long> ids;
  };
  const Case cases[] = {
      {"range over an ordering",
       [] {
         auto q = Query::create();
         q->fieldIsGreaterThanEqualTo("priority", 2);
         q->fieldIsOrderedBy("title", 1);
         q->limitResultsTo(2);
         q->offsetResultsBy(1);
         return q;
       },
       {4, 5}},
      {"descending",
       [] {
         auto q = Query::create();
         q->fieldIsOrderedBy("priority", 0);
         q->limitResultsTo(1);
         return q;
       },
       {5}},
      {"OR",
       [] {
         auto where = Where::create(std::string("title"), Value("alpha"), "=");
         where->orField("priority", Value(4), ">");
         auto q = Query2::create();
         q->setWhere(where);
         return std::static_pointer_cast<Query>(q);
       },
       {1, 5}},
      {"IN and a value with separators",
       [] {
         auto q = Query::create();
         q->fieldIsIn("id", Array{1, 3});
         q->fieldIsNotEqualTo("title", "a&b=c d");
         return q;
       },
       {1, 3}},
  };
  for (const auto& c : cases) {
    Outcome o = run([&](auto s, auto f) { store->performQuery(c.make(), "Notes", s, f); });
    ASSERT_TRUE(o.succeeded()) << c.name;
    EXPECT_EQ(o.schema, "Notes");
    auto got = ids(o.result);
    // Only which rows matched is compared, so the ids are sorted first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.ids) << c.name;
  }
  // The schema is lower-cased into the path.
  EXPECT_EQ(apiRequests().front().path, "/api/notes");

  // A second query asks the service to expand "folder", and valueForProperty follows the
  // "folder/name" path into the nested object.
  auto expand = Query::create();
  expand->fieldIsEqualTo("id", 1);
  expand->expandFields(Dictionary{{"folder", 1}});
  Outcome expanded = run([&](auto s, auto f) { store->performQuery(expand, "notes", s, f); });
  ASSERT_TRUE(expanded.succeeded());
  auto first = expanded.result->asArrayElement()->valueAtIndex(0)->asObjectElement();
  auto folderName = first->valueForProperty(std::string("folder/name"));
  ASSERT_TRUE(folderName && folderName->asPrimitiveElement());
  EXPECT_EQ(folderName->asPrimitiveElement()->valueAsString(), "Inbox");
}

// A value holds any character: it can neither add a term (OR through "|", AND through "&")
// nor a list member (","), and it comes back from the service as it was sent.
TEST_F(RestStoreTest, ValuesCannotChangeTheQuery) {
  ASSERT_TRUE(login());
  // Every lookup here runs as a notes query and returns the matched ids sorted, so results compare
  // as sets.
  auto find = [&](const std::shared_ptr<Query>& q) {
    Outcome o = run([&](auto s, auto f) { store->performQuery(q, "Notes", s, f); });
    EXPECT_TRUE(o.succeeded());
    auto got = ids(o.result);
    std::sort(got.begin(), got.end());
    return got;
  };
  // Each string would, if sent unescaped, add a term matching id 1 or more; no note has these
  // titles, so any match means the value escaped its term. The last checks that a "%" in a value
  // is itself escaped rather than read as an already-escaped "|".
  for (const char* injected : {"zzz|id=1", "zzz&id=1", "zzz|id[in]=1,2", "zzz%7Cid=1"}) {
    auto q = Query::create();
    q->fieldIsEqualTo("title", injected);
    EXPECT_EQ(find(q), std::vector<long long>{}) << injected;
  }
  // Members holding "," and "|" must stay whole; neither equals a title, so nothing matches.
  auto list = Query::create();
  list->fieldIsIn("title", Array{Value("zzz,alpha"), Value("beta|gamma")});
  EXPECT_EQ(find(list), std::vector<long long>{});
  // The OR between terms reaches the service as a raw "|".
  auto either = Where::create(std::string("title"), Value("a|b"), "=");
  // No title is "a|b" yet, so only id 2 matches, through the OR.
  either->orField("id", Value(2), "=");
  auto q2 = Query2::create();
  q2->setWhere(either);
  EXPECT_EQ(find(q2), std::vector<long long>{2});
  // The target must hold the escaped value followed by the raw separator.
  EXPECT_NE(apiRequests().back().target.find("title=a%7Cb|id=2"), std::string::npos) << apiRequests().back().target;

  // One title per awkward case: separators, percent and plus, an operator-like text, path and
  // fragment characters, a limit-like text, quotes and backslash, control characters, non-ASCII,
  // already-escaped text and unreserved characters.
  const std::vector<std::string> titles = {
      "a|b",      "a,b",        "x&y=z",          "100%+1", "[lt]=",  "sp ace/slash?q#h",
      "$limit=1", "quote\"'\\", "tab\tnewline\n", "中文|,", "%7C%2C", "~-._"};
  // Ids of the created notes in the order of titles, so index i pairs each title with its own row.
  std::vector<long long> created;
  for (const std::string& title : titles) {
    Outcome o = run([&](auto s, auto f) { store->createElement(json(Dictionary{{"title", title}}), "notes", s, f); });
    ASSERT_TRUE(o.succeeded()) << title;
    created.push_back(member(o.result, "id").longLongValue());
  }
  Array all;
  // Each title must find exactly its own note both by equality and as both bounds of a between;
  // the variable named like holds the between query.
  for (std::size_t i = 0; i < titles.size(); ++i) {
    auto q = Query::create();
    q->fieldIsEqualTo("title", titles[i]);
    EXPECT_EQ(find(q), std::vector<long long>{created[i]}) << titles[i];
    auto like = Query::create();
    like->fieldIsBetween("title", Value(titles[i]), Value(titles[i]));
    EXPECT_EQ(find(like), std::vector<long long>{created[i]}) << titles[i];
    all.push_back(Value(titles[i]));
  }
  // An IN list holding every title must match all the created notes and no other row.
  auto in = Query::create();
  in->fieldIsIn("title", all);
  EXPECT_EQ(find(in), created);
}

// No login: the requests are checked as they reach the service, whatever it answers.
TEST_F(RestStoreTest, QueryParametersFollowTheQueryString) {
  auto q = Query::create();
  q->fieldIsEqualTo("title", "alpha");
  // With GET the extra parameters are appended after the query's own terms.
  run([&](auto s, auto f) { store->performQuery(q, "notes", "GET", Dictionary{{"x", "1"}}, s, f); });
  // With POST the same query string stays in the target and the parameters become the JSON body
  // instead.
  run([&](auto s, auto f) { store->performQuery(q, "notes", "POST", Dictionary{{"title", "new"}}, s, f); });
  auto requests = apiRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/notes?title=alpha&x=1");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/notes?title=alpha");
  EXPECT_EQ(requests[1].body, R"({"title":"new"})");
}

// ---- elements and counts ------------------------------------------------------------------------

TEST_F(RestStoreTest, ElementsFromObjectsAndArrays) {
  // A single read gives an object element; the rest of the test uses the extra routes.
  ASSERT_TRUE(login());
  Outcome one = run([&](auto s, auto f) { store->readElementWithId(Value(1), "notes", s, f); });
  ASSERT_TRUE(one.succeeded());
  ASSERT_TRUE(one.result->isObject());
  EXPECT_EQ(member(one.result, "title"), Value("alpha"));

  // Only the object members of an array answer become elements; the two kept are checked in order.
  Outcome mixed = run([&](auto s, auto f) { store->performQuery(Query::create(), "mixed", s, f); });
  ASSERT_TRUE(mixed.succeeded());
  auto array = mixed.result->asArrayElement();
  ASSERT_TRUE(array);
  ASSERT_EQ(array->count(), 2u);
  EXPECT_EQ(member(array->valueAtIndex(0), "a").longLongValue(), 1);
  EXPECT_EQ(member(array->valueAtIndex(1), "b").longLongValue(), 2);

  // A scalar answer still succeeds, but with no element.
  Outcome scalar = run([&](auto s, auto f) { store->performQuery(Query::create(), "scalar", s, f); });
  EXPECT_TRUE(scalar.succeeded());
  EXPECT_EQ(scalar.result, nullptr);
}

// Elements built over a kept answer read like elements over a copy of it, keep it alive on
// their own, and never write into it.
TEST(RestStoreElements, SharedAnswerReadsLikeACopy) {
  // A plain TEST with no service: elementFromSharedJSON is compared with elementFromJSON over the
  // same parsed answer, row by row.
  struct Case {
    const char* json;
    const char* elements;  // the element's JSON form; "" for no element
  };
  const Case cases[] = {
      {R"({"a":1,"p":{"q":[1,{"r":"s"}]}})", R"({"a":1,"p":{"q":[1,{"r":"s"}]}})"},
      {R"([{"a":1},2,"x",null,[{"b":2}],{"c":{"d":3.50}}])", R"([{"a":1},{"c":{"d":3.5}}])"},
      {R"([1,2])", ""},  // no object member: an empty array element
      {R"([])", ""},
      {R"({})", "{}"},
      {R"("text")", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsed as a fragment so that scalars and null are accepted as top-level answers.
    auto parsed = JSONFragmentValue(c.json);
    ASSERT_TRUE(parsed);
    auto copied = RestStore::elementFromJSON(*parsed);
    // The shared const copy is the kept answer the shared builder reads from; the weak_ptr watches
    // whether anything still holds it.
    auto shared = std::make_shared<const Value>(*parsed);
    std::weak_ptr<const Value> kept = shared;
    auto element = RestStore::elementFromSharedJSON(shared);
    // Dropping the test's own reference leaves the elements as the only possible owners, so
    // kept.expired() later tells whether they hold it.
    shared.reset();
    // Both builders must agree on whether an element is made; they make none only for an answer
    // that is neither object nor array.
    ASSERT_EQ(element == nullptr, copied == nullptr);
    if (!element) {
      EXPECT_FALSE(parsed->isDictionary() || parsed->isArray());
      continue;
    }
    EXPECT_EQ(element->isArray(), copied->isArray());
    // An element's JSON form, or "" when it gives no proxy; the second row shows 3.50 coming back
    // as 3.5 from both builders.
    auto form = [](const DataElementPtr& e) {
      auto proxy = e->proxyForJson();
      return proxy ? *JSONRepresentation(*proxy) : std::string();
    };
    EXPECT_EQ(form(element), c.elements);
    EXPECT_EQ(form(copied), c.elements);
    // An empty result has nothing to read, so the lifetime and write checks are skipped for {} and
    // empty arrays.
    if (form(element) == "{}" || (element->isArray() && element->asArrayElement()->count() == 0)) continue;
    EXPECT_FALSE(kept.expired()) << "the elements hold the answer";

    // A write changes the element, never the answer other elements read.
    auto first =
        element->isArray() ? element->asArrayElement()->valueAtIndex(0)->asObjectElement() : element->asObjectElement();
    // The first object changes its "a"; in both rows that reach here, "a" starts as the number 1.
    first->setValueForProperty(Value("changed"), "a");
    // A fresh element built over the same kept answer must still read the original value from the
    // parsed source.
    auto again = RestStore::elementFromSharedJSON(kept.lock());
    auto firstAgain =
        again->isArray() ? again->asArrayElement()->valueAtIndex(0)->asObjectElement() : again->asObjectElement();
    EXPECT_EQ(first->primitiveValueForProperty("a"), Value("changed"));
    const Dictionary* source = parsed->isArray() ? (*parsed->asArray())[0].asDictionary() : parsed->asDictionary();
    EXPECT_EQ(firstAgain->primitiveValueForProperty("a"), source->get("a"));
  }
}

TEST_F(RestStoreTest, CountComesFromContentRange) {
  // Counts are read from the service's Content-Range; the schema reaches the callback as given,
  // not lower-cased.
  Outcome likes = run([&](auto s, auto f) { store->numberOfElementsFromQuery(Query::create(), "Likes", s, f); });
  ASSERT_TRUE(likes.succeeded());
  EXPECT_EQ(likes.schema, "Likes");
  EXPECT_EQ(likes.result->asPrimitiveElement()->valueAsInteger(), 3);

  auto q = Query::create();
  q->fieldIsGreaterThan("like_count", 1);
  // The limit does not cut the count: two rows match the filter and two are counted, although one
  // would be returned.
  q->limitResultsTo(1);
  Outcome filtered = run([&](auto s, auto f) { store->numberOfElementsFromQuery(q, "likes", s, f); });
  ASSERT_TRUE(filtered.succeeded());
  EXPECT_EQ(filtered.result->asPrimitiveElement()->valueAsInteger(), 2);

  Outcome ranged = run([&](auto s, auto f) { store->numberOfElementsFromQuery(nullptr, "ranged", s, f); });
  ASSERT_TRUE(ranged.succeeded());
  EXPECT_EQ(ranged.result->asPrimitiveElement()->valueAsInteger(), 57);

  Outcome rangeless = run([&](auto s, auto f) { store->numberOfElementsFromQuery(nullptr, "rangeless", s, f); });
  EXPECT_EQ(rangeless.failures, 1);
  EXPECT_FALSE(rangeless.error.has_value());

  // The count is sent unsigned: a resource that needs a login refuses it.
  Outcome refused = run([&](auto s, auto f) { store->numberOfElementsFromQuery(nullptr, "notes", s, f); });
  EXPECT_TRUE(refused.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
  // Checked over every request of this test, the extra routes' ones included.
  for (const auto& r : apiRequests()) EXPECT_FALSE(r.hasHeader("Authorization")) << r.target;
}

// ---- writes -------------------------------------------------------------------------------------

TEST_F(RestStoreTest, WritesUseTheirVerbsPathsAndBodies) {
  // Notes needs a login, as the unsigned count on notes shows.
  ASSERT_TRUE(login());
  // The schema is given as "Notes" but the request goes to /api/notes, as checked below.
  Outcome created = run([&](auto s, auto f) {
    store->createElement(json(Dictionary{{"title", "zeta"}, {"priority", 9}}), "Notes", s, f);
  });
  ASSERT_TRUE(created.succeeded());
  EXPECT_EQ(member(created.result, "title"), Value("zeta"));

  Outcome updated = run([&](auto s, auto f) {
    // Update by id: PUT to the id path with just the changed field.
    store->updateElement(json(Dictionary{{"title", "BETA"}}), Value(2), "Notes", s, f);
  });
  ASSERT_TRUE(updated.succeeded());
  EXPECT_EQ(member(updated.result, "title"), Value("BETA"));

  // An element read from the service goes back as it came (decimal numbers, arrays).
  Outcome read = run([&](auto s, auto f) { store->readElementWithId(Value(5), "notes", s, f); });
  ASSERT_TRUE(read.succeeded());
  // The element read from the service is sent back whole to the same id.
  Outcome written = run([&](auto s, auto f) { store->updateElement(read.result, Value(5), "notes", s, f); });
  ASSERT_TRUE(written.succeeded());
  EXPECT_EQ(member(written.result, "rating").doubleValue(), 5.0);

  // Increments priority of note 1 by 3; the answer shows 4, so it was 1 before. The body is a
  // single "field[inc]" key and the path ends with a slash.
  Outcome counted =
      run([&](auto s, auto f) { store->updateAtomicCounterWithId(Value(1), "priority", "notes", 3, s, f); });
  ASSERT_TRUE(counted.succeeded());
  EXPECT_EQ(member(counted.result, "priority").longLongValue(), 4);

  // The id is given as the string "3" and the path matches a numeric id; the read that follows
  // fails because the row is gone.
  Outcome deleted = run([&](auto s, auto f) { store->deleteElementWithId(Value("3"), "Notes", s, f); });
  ASSERT_TRUE(deleted.succeeded());
  Outcome gone = run([&](auto s, auto f) { store->readElementWithId(Value(3), "notes", s, f); });
  EXPECT_TRUE(gone.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));

  auto requests = apiRequests();
  // Seven requests, one per call above: index 2 is the read of note 5 and index 6 the failed read,
  // so the login is not among them.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /api/notes");
  EXPECT_EQ(requests[0].body, R"({"title":"zeta","priority":9})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "PUT /api/notes/2");
  EXPECT_EQ(requests[3].method + " " + requests[3].target, "PUT /api/notes/5");
  EXPECT_EQ(requests[4].method + " " + requests[4].target, "PUT /api/notes/1/");
  EXPECT_EQ(requests[4].body, R"({"priority[inc]":3})");
  EXPECT_EQ(requests[5].method + " " + requests[5].target, "DELETE /api/notes/3");
  // All seven requests, reads and writes alike, ask for JSON.
  for (const auto& r : requests) EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
}

// No login: only the targets and body the store builds are checked.
TEST_F(RestStoreTest, PathsKeepIdentifiersInOneStep) {
  run([&](auto s, auto f) { store->readElementWithId(Value("a/../b c?d"), "Notes", s, f); });
  run([&](auto s, auto f) { store->updateAtomicCounterWithId(Value(7), "likes", "Articles", 1, s, f); });
  auto requests = apiRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The identifier is escaped as one path segment, so "/", space and "?" cannot add steps or a
  // query string, and ".." stays inside the segment.
  EXPECT_EQ(requests[0].target, "/api/notes/a%2F..%2Fb%20c%3Fd");
  // The counter keeps the schema as given.
  EXPECT_EQ(requests[1].target, "/api/Articles/7/");
  EXPECT_EQ(requests[1].body, R"({"likes[inc]":1})");
}

// synchronizeElement is a conditional write: POST to the id path with the given date in
// If-Unmodified-Since.
TEST_F(RestStoreTest, SynchronizeElementSendsIfUnmodifiedSince) {
  ASSERT_TRUE(login());
  platform::Date since{1393920309};  // Tue, 04 Mar 2014 08:05:09 GMT
  Outcome o = run([&](auto s, auto f) {
    store->synchronizeElement(json(Dictionary{{"title", "theirs"}}), Value(2), "notes", s, f, since);
  });
  // The row changed after that date: the service refuses the write.
  EXPECT_TRUE(o.failedWith(NetHTTPErrorBadServerResponse, NetHTTPErrorDomain));
  auto requests = apiRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /api/notes/2");
  // The Date is written as an HTTP date in GMT.
  EXPECT_EQ(requests[0].header("If-Unmodified-Since"), "Tue, 04 Mar 2014 08:05:09 GMT");
}

TEST_F(RestStoreTest, WritesThatCannotBeSentFail) {
  // A primitive, an empty object, an empty array and null: the store refuses each as not a model.
  auto primitive = PrimitiveElement::withInteger(1);
  auto empty = json(Dictionary{});
  std::vector<DataElementPtr> unsendable = {nullptr, primitive, empty, ArrayElement::create()};
  for (const auto& element : unsendable) {
    Outcome created, updated, synced;
    // The outcomes are checked straight after the calls, so these failures are reported before the
    // calls return.
    store->createElement(element, "notes", created.success(), created.failure());
    store->updateElement(element, Value(1), "notes", updated.success(), updated.failure());
    store->synchronizeElement(element, Value(1), "notes", synced.success(), synced.failure(), std::nullopt);
    EXPECT_TRUE(created.failedWith(kJAStoreErrorNotAModel));
    EXPECT_TRUE(updated.failedWith(kJAStoreErrorNotAModel));
    EXPECT_TRUE(synced.failedWith(kJAStoreErrorNotAModel));
  }
  Outcome raw;
  // Raw queries have no REST form here; the failure still carries the schema.
  store->performQueryRaw("SELECT 1", "notes", raw.success(), raw.failure());
  EXPECT_TRUE(raw.failedWith(kJAStoreErrorNotAModel));
  EXPECT_EQ(raw.schema, "notes");

  auto elements = ArrayElement::create();
  elements->addElement(json(Dictionary{{"title", "x"}}));
  elements->addElement(json(Dictionary{{"title", "y"}}));
  Outcome mismatch;
  // Two elements and one id: the counts differ, so the batch fails with no user info on the error.
  store->updateElements(elements, Array{Value(1)}, "notes", mismatch.success(), mismatch.failure());
  EXPECT_TRUE(mismatch.failedWith(kJAStoreErrorCountMismatch));
  EXPECT_TRUE(mismatch.error->userInfo.empty());

  // Draining the main loop makes sure no request was merely deferred; the service saw none.
  platform::runMainUntilIdle();
  EXPECT_TRUE(apiRequests().empty());
}

// Batches fan out: each member becomes its own request and its own callback.
TEST_F(RestStoreTest, BatchesSendOneRequestPerMember) {
  ASSERT_TRUE(login());
  auto elements = ArrayElement::create();
  elements->addElement(json(Dictionary{{"title", "one"}}));
  elements->addElement(json(Dictionary{{"title", "two"}}));
  Outcome updates;
  store->updateElements(elements, Array{Value(1), Value(2)}, "notes", updates.success(), updates.failure());
  // Each member calls back once, so waiting for two callbacks waits for the whole batch.
  ASSERT_TRUE(waitFor([&] { return updates.successes + updates.failures == 2; }));
  EXPECT_EQ(updates.successes, 2);

  Outcome deletes;
  store->deleteElementsWithIds(Array{Value(4), Value(5)}, "notes", deletes.success(), deletes.failure());
  ASSERT_TRUE(waitFor([&] { return deletes.successes + deletes.failures == 2; }));
  EXPECT_EQ(deletes.successes, 2);

  Outcome creates;
  // The same two elements are created again, as POSTs to the collection.
  store->createElements(elements, "notes", creates.success(), creates.failure());
  ASSERT_TRUE(waitFor([&] { return creates.successes + creates.failures == 2; }));
  EXPECT_EQ(creates.successes, 2);

  std::vector<std::string> sent;
  for (const auto& r : apiRequests()) sent.push_back(r.method + " " + r.target);
  // The test does not rely on the order the requests reach the service, so they are compared
  // sorted.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /api/notes/4", "DELETE /api/notes/5", "POST /api/notes",
                                            "POST /api/notes", "PUT /api/notes/1", "PUT /api/notes/2"}));
}

// ---- cookie, no network, identity token ---------------------------------------------------------

TEST_F(RestStoreTest, SessionCookieIsKeptInTheKeychain) {
  // After a signed read the session cookie is in the Keychain and not in UserDefaults.
  ASSERT_TRUE(login());
  Outcome o = run([&](auto s, auto f) { store->readElementWithId(Value(1), "notes", s, f); });
  ASSERT_TRUE(o.succeeded());
  auto cookie = platform::Keychain::shared().get("cookie");
  ASSERT_TRUE(cookie.has_value());
  // Only its shape is checked: a name=value pair.
  EXPECT_NE(cookie->find("="), std::string::npos);
  EXPECT_TRUE(platform::UserDefaults::standardUserDefaults().objectForKey("cookie").isNull());
}

// Only a request sent without a cookie of its own takes the answer's cookie as the session's.
TEST_F(RestStoreTest, RequestWithItsOwnCookieLeavesTheStoredOne) {
  // Login, then replace the stored cookie with a known value so any change to it shows.
  ASSERT_TRUE(login());
  rest_token::setObject(Value("stored=1"), rest_token::kCookie);
  // The request passes its own cookie; the route's "fresh=2" must not replace the stored one.
  Outcome own = run([&](auto s, auto f) {
    store->storeRequestWithMethod("GET", "cookies", std::nullopt, "cookies", std::nullopt, std::string("own=1"), s, f);
  });
  ASSERT_TRUE(own.succeeded());
  {
    std::lock_guard lock(cookieMutex);
    ASSERT_EQ(cookiesSent.size(), 1u);
    EXPECT_NE(cookiesSent[0].find("own=1"), std::string::npos) << cookiesSent[0];
  }
  EXPECT_EQ(rest_token::stringForKey(rest_token::kCookie), "stored=1");
  // Without a cookie of its own the request's answer becomes the session cookie.
  Outcome plain = run([&](auto s, auto f) {
    store->storeRequestWithMethod("GET", "cookies", std::nullopt, "cookies", std::nullopt, std::nullopt, s, f);
  });
  ASSERT_TRUE(plain.succeeded());
  auto stored = rest_token::stringForKey(rest_token::kCookie);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("fresh=2"), std::string::npos) << *stored;
}

// The account status: an unsigned GET whose answer's "status" reaches the caller.
TEST_F(RestStoreTest, CheckAccountStatus) {
  ASSERT_TRUE(login());
  struct Case {
    const char* account;
    std::optional<long long> status;
  };
  // Three accounts: a plain name, one needing escaping, and one the route answers with a 500.
  for (const Case& c : {Case{"u1", 1}, Case{"a b/c", 2}, Case{"gone", std::nullopt}}) {
    SCOPED_TRACE(c.account);
    std::optional<long long> status;
    std::optional<platform::Error> error;
    // Either the status or an error arrives, never both, as checked below.
    store->checkAccountStatus(
        c.account, [&](long long s) { status = s; }, [&](const platform::Error& e) { error = e; });
    ASSERT_TRUE(waitFor([&] { return status || error; }));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error.has_value(), !c.status.has_value());
    std::lock_guard lock(cookieMutex);
    ASSERT_FALSE(statusChecks.empty());
    // Even after login the check carries no Authorization header.
    EXPECT_EQ(statusChecks.back().authorization, "");
    EXPECT_EQ(statusChecks.back().accept, "application/json");
  }
  std::lock_guard lock(cookieMutex);
  ASSERT_EQ(statusChecks.size(), 3u);
  // The raw target shows the space and slash escaped within one segment.
  EXPECT_EQ(statusChecks[1].target, "/api/check_account_status/a%20b%2Fc");
}

TEST_F(RestStoreTest, NoNetworkFailsAtOnce) {
  // Flags of 0 make reachability report no connection without touching the network.
  Reachability::setOverrideFlags(0);
  EXPECT_FALSE(RestStore::hasConnection());
  Outcome read, created, queried;
  store->readElementWithId(Value(1), "notes", read.success(), read.failure());
  store->createElement(json(Dictionary{{"a", 1}}), "notes", created.success(), created.failure());
  store->performQuery(Query::create(), "notes", queried.success(), queried.failure());
  // Each call fails before returning, with the no-internet code, a readable reason and the schema
  // passed through.
  for (Outcome* o : {&read, &created, &queried}) {
    ASSERT_TRUE(o->failedWith(kJAStoreErrorNoInternet));
    EXPECT_EQ(o->error->localizedFailureReason(), "No internet connection");
    EXPECT_EQ(o->schema, "notes");
  }
  // Any deferred work has run by now, and still no request reached the service.
  platform::runMainUntilIdle();
  EXPECT_TRUE(apiRequests().empty());
}

// Logs in through the AuthenticationManager to get a real token answer, then decodes its id_token
// payload.
TEST_F(RestStoreTest, IdentityTokenPayload) {
  auto manager = AuthenticationManager::create(store, std::nullopt);
  AuthOutcome grant;
  manager->loginWithUsername("u1", "username", "tollivance-u1", "password", grant.callback());
  ASSERT_TRUE(waitFor([&] { return grant.calls > 0; }));
  ASSERT_TRUE(grant.success);
  // The success object is the answer's raw data; its claims carry the user's numeric id and the
  // username as "sub".
  auto claims = RestStore::decodedJSONWebTokenWithResponseObject(*grant.object.asData());
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->get("user_id").longLongValue(), 10001);
  EXPECT_EQ(claims->get("sub"), Value("u1"));

  // Builds an answer body around a given id_token JSON text, with a fixed access token.
  auto body = [](const std::string& idToken) {
    std::string text = R"({"access_token":"x","id_token":)" + idToken + "}";
    return Data(text.begin(), text.end());
  };
  struct Case {
    std::string idToken;
    std::optional<Value> k;
  };
  // Base64 input must be a multiple of 4 long, so a 10-character payload segment needs two "=" and
  // a 12-character one none; the third uses the URL alphabet's "-" and "_".
  const Case cases[] = {
      {R"("h.eyJhIjoxfQ.s")", std::nullopt},                                // length 10: two "=" appended
      {R"("h.eyJhYiI6MTJ9.s")", std::nullopt},                              // length 12: none
      {R"("h.eyJrIjoi77-_77--PyJ9")", Value("\xef\xbf\xbf\xef\xbf\xbe?")},  // base64url alphabet
  };
  auto a = RestStore::decodedJSONWebTokenWithResponseObject(body(cases[0].idToken));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get("a").longLongValue(), 1);
  auto ab = RestStore::decodedJSONWebTokenWithResponseObject(body(cases[1].idToken));
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->get("ab").longLongValue(), 12);
  auto k = RestStore::decodedJSONWebTokenWithResponseObject(body(cases[2].idToken));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->get("k"), *cases[2].k);

  // Each is refused: no dotted segments, characters outside the alphabet, payloads that do not
  // give a JSON object, and an id_token that is a number.
  for (const char* bad : {R"("eyJhIjoxfQ")", R"("h.!!!.s")", R"("h.WzFd.s")", R"("h.bm90IGpzb24.s")", "5"})
    EXPECT_FALSE(RestStore::decodedJSONWebTokenWithResponseObject(body(bad))) << bad;
  // A body that is not JSON at all gives no claims.
  std::string notJson = "not json";
  EXPECT_FALSE(RestStore::decodedJSONWebTokenWithResponseObject(Data(notJson.begin(), notJson.end())));
}

// Unlike path identifiers, "/" and "?" are kept here, while space, brackets and "|" are escaped.
TEST_F(RestStoreTest, EncodeToPercentEscapeString) {
  EXPECT_EQ(RestStore::encodeToPercentEscapeString("a b[1]|/?"), "a%20b%5B1%5D%7C/?");
}

// ---- synchronisation answers --------------------------------------------------------------------

TEST_F(RestStoreTest, SynchronisationAnswers) {
  // Collects what each callback passes: the two lists on success, the conflict element and error
  // on failure.
  struct Sync {
    int successes = 0, failures = 0;
    std::optional<Array> toDelete, toWrite;
    DataElementPtr conflict;
    std::optional<Error> error;
  };
  // Each sync sends an empty createOrUpdate list with the same last-sync date and waits for one
  // callback.
  auto sync = [&](const std::string& schema, const std::shared_ptr<Query>& query = nullptr) {
    Sync out;
    store->syncDataWithLastSyncDateInSchemaWithQuery(
        Dictionary{{"createOrUpdate", Array{}}}, platform::Date{1393920309}, schema, query,
        [&](const std::optional<Array>& d, const std::optional<Array>& w, const std::string&) {
          ++out.successes;
          out.toDelete = d;
          out.toWrite = w;
        },
        [&](const DataElementPtr& c, const std::optional<Error>& e, const std::string&) {
          ++out.failures;
          out.conflict = c;
          out.error = e;
        });
    EXPECT_TRUE(waitFor([&] { return out.successes + out.failures > 0; }));
    return out;
  };

  Sync changes = sync("changes");
  ASSERT_EQ(changes.successes, 1);
  ASSERT_TRUE(changes.toDelete && changes.toWrite);
  // All three delete members arrive, the object as a JSON object element and null kept as null.
  ASSERT_EQ(changes.toDelete->size(), 3u);
  EXPECT_EQ((*changes.toDelete)[0], Value("1"));
  EXPECT_TRUE((*changes.toDelete)[1].asObject<JsonObjectElement>());
  EXPECT_TRUE((*changes.toDelete)[2].isNull());
  ASSERT_EQ(changes.toWrite->size(), 2u);
  // In createOrUpdate the object also becomes an element and the number stays a number; "other" is
  // not reported.
  EXPECT_TRUE((*changes.toWrite)[0].asObject<JsonObjectElement>());
  EXPECT_EQ((*changes.toWrite)[1].longLongValue(), 4);

  // Success even though neither list could be read.
  Sync partial = sync("partial");
  ASSERT_EQ(partial.successes, 1);
  EXPECT_FALSE(partial.toDelete.has_value());
  EXPECT_FALSE(partial.toWrite.has_value());

  // The 409 answer goes to the failure callback with the service's row as the conflict.
  Sync conflicted = sync("conflicted");
  ASSERT_EQ(conflicted.failures, 1);
  ASSERT_TRUE(conflicted.conflict);
  EXPECT_EQ(member(conflicted.conflict, "title"), Value("theirs"));

  auto q = Query::create();
  q->fieldIsEqualTo("id", 1);
  Sync refused = sync("notes", q);  // not signed in
  ASSERT_EQ(refused.failures, 1);
  // A refusal without a conflict body gives no conflict element.
  EXPECT_EQ(refused.conflict, nullptr);

  // (The routes above answer before the service records a request; its own route records.)
  auto requests = apiRequests();
  // Only the notes route records a request, so it alone shows the synchronize path, query string,
  // date header and body.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "PUT /api/notes/synchronize?id=1");
  EXPECT_EQ(requests[0].header("If-Unmodified-Since"), "Tue, 04 Mar 2014 08:05:09 GMT");
  EXPECT_EQ(requests[0].body, R"({"createOrUpdate":[]})");
}

}  // namespace

namespace {

TEST_F(RestStoreTest, SynchronisationAnswerAppliedToALocalStore) {
  // A bundle with the annotation files, a database with three rows.
  std::string bundle = platform::Sandbox::tmp() + "/models";
  // The main bundle is pointed at a temporary directory holding the Log annotations copied from
  // the test resources and a SyncNotes file written here.
  auto& files = platform::FileManager::defaultManager();
  ASSERT_TRUE(files.createDirectoryAtPath(bundle, true));
  ASSERT_TRUE(files.createFileAtPath(bundle + "/Log.plist",
                                     *files.contentsAtPath(tollivance_test::sourceDir() + "/resources/Log.plist")));
  // Each property maps to a column and a serialized name of the same spelling.
  Dictionary columns{{"id", Dictionary{{"columnName", "id"}, {"serializedName", "id"}}},
                     {"title", Dictionary{{"columnName", "title"}, {"serializedName", "title"}}}};
  ASSERT_TRUE(
      files.createFileAtPath(bundle + "/SyncNotes.plist",
                             *platform::PropertyListSerialization::dataWithPropertyList(
                                 Value(Dictionary{{"databaseColumns", columns}}), platform::PropertyListFormat::XML)));
  platform::Bundle::setMainBundlePath(bundle);
  ModelClass::registerClasses({&SyncNotes::staticModelClass, &Log::staticModelClass});
  std::string path = platform::Sandbox::documents() + "/sync.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Three rows to start with, and a logs table for the Log model registered alongside SyncNotes.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE syncnotes (id INTEGER PRIMARY KEY, title TEXT);"
                         "INSERT INTO syncnotes VALUES (1,'one'),(2,'two'),(3,'three');"
                         "CREATE TABLE logs (logId INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT, identifier TEXT,"
                         " action INTEGER, createdDate INTEGER);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto local = SQLiteStore::create(platform::Url::fileURLWithPath(path), 1);

  int successes = 0;
  std::vector<long long> failureCodes;
  // Sends the synchronize request and applies its answer to target; success only reports the
  // schema, and failures collect their error codes, 0 for a failure without an error.
  auto apply = [&](const std::shared_ptr<Store>& target) {
    store->syncRequestWithMethod(
        "PUT", "syncnotes/synchronize", Dictionary{}, "SyncNotes", std::nullopt, target,
        [&](const std::string& schema) {
          EXPECT_EQ(schema, "SyncNotes");
          ++successes;
        },
        [&](const DataElementPtr& conflict, const std::optional<Error>& error, const std::string&) {
          EXPECT_EQ(conflict, nullptr);
          failureCodes.push_back(error ? error->code : 0);
        });
  };

  // Without a local store the answer cannot be applied: one NoLocalStore failure and no success.
  apply(nullptr);
  ASSERT_TRUE(waitFor([&] { return !failureCodes.empty(); }));
  EXPECT_EQ(failureCodes, std::vector<long long>{kJAStoreErrorNoLocalStore});
  EXPECT_EQ(successes, 0);

  failureCodes.clear();
  // With the store, one success arrives alongside a single failure for a member without an
  // identifier.
  apply(local);
  ASSERT_TRUE(waitFor([&] { return successes == 1; }));
  EXPECT_EQ(failureCodes, std::vector<long long>{kJAStoreErrorSyncNoIdentifier});  // the bare number 5

  std::vector<std::string> rows;
  // Reads the rows back through the test's own connection, each as "id:title".
  sqlite3_exec(
      db, "SELECT id || ':' || title FROM syncnotes ORDER BY id",
      [](void* out, int, char** values, char**) {
        // The callback runs once per row and keeps the single selected column.
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  // Rows 1 and 2 were deleted, by the string "1" and by the object with id 2, and row 3 took the
  // new title.
  EXPECT_EQ(rows, std::vector<std::string>{"3:new"});
}

}  // namespace
