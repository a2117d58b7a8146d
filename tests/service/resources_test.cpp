/*
 * Drives the service's resources end to end through signed HTTP requests made by the shared
 * ServiceTest fixture, which starts a service seeded with five notes and other fixture rows. Each
 * test takes a password grant for u1, sends requests with signedGet or signedSend, parses answers
 * with json() and reduces record arrays to their ids with ids(). The tests cover the query
 * language and its paging headers, the bounds on prepared-statement caches and on query terms,
 * record writes, text keys and session cookies. They also cover If-Unmodified-Since guards and
 * synchronisation on the test clock, user procedures, change dates, sample images and persistence.
 * Tests that need other options restart the service with startService and then take their grants
 * again from the restarted one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/DateFormatter.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/TimeZone.h"
#include "service/ServiceStore.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

// The If-Unmodified-Since dates and synchronisation points below are written as offsets from this
// value, so an offset above zero is later than the seeded rows.
constexpr double kSeeded = 1700000000;  // the test clock's start: when the fixture rows were written

// Formats seconds since 1970 as an HTTP date, always in GMT and with an en_US locale, so the day
// and month names stay English whatever locale the host has.
std::string httpDate(double since1970) {
  platform::DateFormatter f("EEE',' dd MMM yyyy HH':'mm':'ss 'GMT'", platform::Locale("en_US"),
                            platform::TimeZone::GMT());
  return f.stringFromDate(platform::Date{since1970});
}

// Keeps the order of the records, so a comparison with an expected vector checks both which
// records came back and the order they came in.
std::vector<long long> ids(const Json& records) {
  std::vector<long long> out;
  for (const Json& r : records) out.push_back(r["id"].get<long long>());
  return out;
}

// Gives each test a ready grant for u1, requested only after ServiceTest::SetUp has run, so the
// grant comes from the service that SetUp prepared.
class ResourcesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
  }
  // Replaced in the tests that restart the service.
  Grant u1;
};

TEST_F(ResourcesTest, QueryLanguageSelectsOrdersAndPages) {
  struct Case {
    const char* query;
    std::vector<long long> ids;
    const char* contentRange;
  };
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5}, "items 0-4/5"},
      {"priority=2", {2, 4}, "items 0-1/2"},
      {"priority%5Blt%5D=2", {1}, "items 0-0/1"},
      {"priority[gt]=2", {3, 5}, nullptr},
      {"priority[lte]=2", {1, 2, 4}, nullptr},
      {"priority[gte]=3", {3, 5}, nullptr},
      {"priority[ne]=2", {1, 3, 5}, nullptr},
      {"id%5Bin%5D=1,3,5", {1, 3, 5}, nullptr},
      {"id[nin]=1,3,5", {2, 4}, nullptr},
      {"id[in]=", {}, "items */0"},
      // An empty [nin] list leaves nothing out, not even the records without a value.
      {"id[nin]=", {1, 2, 3, 4, 5}, "items 0-4/5"},
      {"rating[nin]=", {1, 2, 3, 4, 5}, "items 0-4/5"},
      {"rating[nin]=,", {1, 2, 3, 4, 5}, "items 0-4/5"},
      // A list's members keep the column's types: numbers, reals, text and booleans, repeated or not.
      {"id[in]=3,1,3", {1, 3}, nullptr},
      {"title[in]=beta,alpha", {1, 2}, nullptr},
      {"title[nin]=alpha,zzz", {2, 3, 4, 5}, nullptr},
      {"title[in]=alpha%00x,zzz", {}, "items */0"},
      {"title[nin]=alpha%00x,beta", {1, 3, 4, 5}, nullptr},
      {"rating[in]=2.5,5", {3, 5}, nullptr},
      // NOT IN leaves out the records without a value, as SQL does.
      {"rating[nin]=4.5,3", {3, 5}, nullptr},
      {"done[in]=true", {2, 5}, nullptr},
      {"done[nin]=yes", {1, 3, 4}, nullptr},
      {"id[in]=2,3&title[in]=beta,gamma,delta", {2, 3}, nullptr},
      {"id[in]=9|priority[in]=5,3", {3, 5}, nullptr},
      {"rating[null]=true", {4}, nullptr},
      {"rating[null]=false", {1, 2, 3, 5}, nullptr},
      {"rating[bw]=2.5,4.5", {1, 2, 3}, nullptr},
      {"title[like]=%25ta", {2, 4}, nullptr},
      {"done=true", {2, 5}, nullptr},
      {"priority=1|priority=5", {1, 5}, nullptr},
      // An escaped "|" is a character of the value, never OR.
      {"title=zzz%7Cid=1", {}, "items */0"},
      {"title[in]=zzz%2Calpha,beta%7Cid", {}, "items */0"},
      // AND binds tighter than OR: priority=1 OR (priority>2 AND done=false)
      {"priority=1|priority[gt]=2&done=false", {1, 3}, nullptr},
      {"$orderby=rating%20desc", {5, 1, 2, 3, 4}, nullptr},
      {"$orderby=priority%20asc&$orderby=id%20desc", {1, 4, 2, 3, 5}, nullptr},
      {"$limit=2", {1, 2}, "items 0-1/5"},
      {"$limit=2&$offset=2", {3, 4}, "items 2-3/5"},
      {"$limit=2&$offset=10", {}, "items */5"},
      {"done=false&$orderby=id%20asc&$limit=1&$offset=1", {3}, "items 1-1/3"},
      // Values are bound, never part of the statement.
      {"title=alpha'%20OR%20'1'='1", {}, "items */0"},
  };
  for (const Case& c : cases) {
    // The "?" is added only for a non-empty query, so the first case asks for the bare collection
    // path.
    std::string target = std::string("/api/notes") + (*c.query ? "?" : "") + c.query;
    SCOPED_TRACE(target);
    auto res = signedGet(u1, target);
    // Inside the loop an ASSERT ends the whole test at the first failing case, which keeps later
    // lines from reading a missing response.
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(ids(json(res)), c.ids);
    if (c.contentRange) {
      EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
    }
  }
}

// A list's length is padded up to the next power of two: lists of every length share a few
// statements, so reads of one user with lists of every length leave the cache of statements
// nearly as it was.
TEST_F(ResourcesTest, ListsOfEveryLengthShareTheirStatement) {
  // Prepares the IN and NOT IN statements once before the first snapshot, so their first
  // preparation is not counted against the bound checked after the loop.
  ASSERT_EQ(signedGet(u1, "/api/notes?id[in]=1")->status, 200);
  ASSERT_EQ(signedGet(u1, "/api/notes?id[nin]=1")->status, 200);
  const auto before = service->store().held();
  std::string zeros;
  // Round n sends n zeros and then 4, a list of n + 1 members (2 up to 301). The zeros match no
  // record, so the answers stay {4} and {1, 2, 3, 5} however long the list grows. With padding,
  // 301 members use the statement for 512.
  for (int n = 1; n <= 300; ++n) {
    zeros += "0,";
    SCOPED_TRACE(n);
    auto in = signedGet(u1, "/api/notes?id[in]=" + zeros + "4");
    ASSERT_EQ(in->status, 200) << in->body;
    EXPECT_EQ(ids(json(in)), std::vector<long long>{4});
    auto notIn = signedGet(u1, "/api/notes?id[nin]=" + zeros + "4");
    ASSERT_EQ(notIn->status, 200) << notIn->body;
    EXPECT_EQ(ids(json(notIn)), (std::vector<long long>{1, 2, 3, 5}));
  }
  const auto after = service->store().held();
  // Each reader may have prepared the two once for each of the nine lengths 2, 4, ... 512.
  EXPECT_LE(after.cachedStatements, before.cachedStatements + 2 * 9 * after.connections);
  // The byte bound allows 768 KiB of growth across all connections together, however many lengths
  // were read.
  EXPECT_LE(after.cachedStatementBytes, before.cachedStatementBytes + 768 * 1024);
}

// Statements a request shapes (here, chains of OR of every length) are kept only up to the memory
// they hold, on every connection, and the answers stay right.
TEST_F(ResourcesTest, KeptStatementsAreBoundedByTheirMemory) {
  // Round n holds n + 1 copies of the same OR term, so each round has a new statement shape while
  // the answer stays record 1, the only note with priority 1.
  std::string chain = "priority=1";
  for (int n = 1; n <= 250; ++n) {
    chain += "|priority=1";
    SCOPED_TRACE(n);
    auto res = signedGet(u1, "/api/notes?" + chain);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(ids(json(res)), std::vector<long long>{1});
  }
  const auto held = service->store().held();
  // The cache of any single connection stays within kStatementCacheBytes, and the total within
  // that amount times the number of connections.
  EXPECT_LE(held.largestStatementCache, service::kStatementCacheBytes);
  EXPECT_LE(held.cachedStatementBytes, service::kStatementCacheBytes * held.connections);
  // At least one statement is still kept, so the limit drops statements rather than turning the
  // cache off.
  EXPECT_GT(held.cachedStatements, 0u);
  // As SQLite reports it, not as the cache counts it.
  EXPECT_LE(service->store().largestStatementMemory(), service::kStatementCacheBytes + 64 * 1024);
}

// Reads of every shape (here lists joined with OR, each read a group more than the last) leave at
// most 512 KB of prepared statements on each connection: some 4.5 MB on 9 connections, where 2 MB
// each kept 18 MB that requests of new shapes seldom read again. The app's own reads, a few small
// statements, are kept among them.
TEST_F(ResourcesTest, ReadsOfEveryShapeLeaveAFewStatementsKept) {
  // Each round adds an OR group "id[in]=n,n+1&title[ne]=x". Round 1 gives
  // "priority=2|id[in]=1,2&title[ne]=x", so the 120 rounds produce 120 shapes of growing length.
  // Only the status is checked here; the bound is what matters.
  std::string query = "priority=2";
  for (int n = 1; n <= 120; ++n) {
    query += "|id[in]=" + std::to_string(n) + "," + std::to_string(n + 1) + "&title[ne]=x";
    SCOPED_TRACE(n);
    auto res = signedGet(u1, "/api/notes?" + query);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  const auto held = service->store().held();
  // The per-connection limit here is 512 KiB, the same figure as in the comment above the test.
  EXPECT_LE(held.largestStatementCache, 512u * 1024);
  EXPECT_LE(held.cachedStatementBytes, 512u * 1024 * held.connections);
  EXPECT_GT(held.cachedStatements, 0u);
}

// Each form a list is written in answers as its members do: NOT IN leaves out the records
// without a value and keeps its NOT wherever it stands, and the members a list is padded with
// are its own.
TEST_F(ResourcesTest, ListsAnswerAsTheirMembersInEveryForm) {
  struct Case {
    const char* query;
    std::vector<long long> ids;
  };
  // Lists of three and five members are padded. In "rating[nin]=4.5,3,9,1,2|title=zzz", record 4,
  // which has no rating, must stay out after padding, just as it does in the two-member form.
  const Case cases[] = {
      // NOT IN alone, in an OR, beside a list in a group, padded (record 4 has no rating).
      {"rating[nin]=4.5,3", {3, 5}},
      {"rating[nin]=4.5,3|id=99", {3, 5}},
      {"id[in]=2,3,4&rating[nin]=2.5,5|id=1", {1, 2}},
      {"rating[nin]=4.5,3,9,1,2|title=zzz", {3, 5}},
      {"priority[gte]=2&priority[nin]=3,5,9", {2, 4}},
      // Padded lists after a condition whose value would change the answer: the only list of a
      // query, a list in an OR alone in its group, beside terms no index serves, and a group's
      // second list.
      {"priority[lte]=2&id[in]=1,3,4", {1, 4}},
      {"id[lt]=2|id[in]=3,4,5", {1, 3, 4, 5}},
      {"id[gt]=4|id[in]=1,2,3&title[ne]=zzz", {1, 2, 3, 5}},
      {"id[in]=1,4&priority[lte]=2&priority[in]=1,5,3|id=99", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = signedGet(u1, std::string("/api/notes?") + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(ids(json(res)), c.ids);
  }
}

// A query holds at most kMaxQueryTerms terms (conditions and list members): at the limit, however
// they are joined, it is answered; beyond, it is refused with a 400 that names the limit, never
// SQLite's own refusal.
TEST_F(ResourcesTest, QueriesBeyondTheTermLimitAreRefused) {
  // chain repeats a term count times: chain("id=1", '&', 3) is "id=1&id=1&id=1", three terms.
  const std::size_t limit = service::kMaxQueryTerms;
  auto chain = [](const std::string& term, char joiner, std::size_t count) {
    std::string text = term;
    for (std::size_t i = 1; i < count; ++i) text += joiner + term;
    return text;
  };
  // list writes count members, a 2 followed by ones: list("id[in]=", 3) is "id[in]=2,1,1", so the
  // records matched are 1 and 2.
  auto list = [](const std::string& head, std::size_t count) {
    std::string text = head + "2";
    for (std::size_t i = 1; i < count; ++i) text += ",1";
    return text;
  };
  struct Case {
    std::string query;
    std::vector<long long> ids;
  };
  // Every accepted case has exactly limit terms. limit / 2 OR groups have two members each, and
  // limit / 4 groups have four (two title members and two id members). Integer division makes
  // these counts exact only when limit divides evenly.
  const Case accepted[] = {
      {chain("id=1", '&', limit), {1}},
      {chain("id=1", '|', limit), {1}},
      {list("id[in]=", limit), {1, 2}},
      {list("id[nin]=", limit), {3, 4, 5}},
      {chain("id[in]=1,2", '|', limit / 2), {1, 2}},
      {chain("title[in]=alpha,x&id[in]=1,2", '|', limit / 4), {1}},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.query.substr(0, 40));
    auto res = signedGet(u1, "/api/notes?" + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(ids(json(res)), c.ids);
  }
  // Every refused query has limit + 1 terms. The last one has one condition plus limit list
  // members, so it is refused by its total, not by the length of its list.
  for (const std::string& query : {chain("id=1", '&', limit + 1), chain("id=1", '|', limit + 1),
                                   list("id[in]=", limit + 1), list("id=3&priority[nin]=", limit)}) {
    SCOPED_TRACE(query.substr(0, 40));
    auto res = signedGet(u1, "/api/notes?" + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json(res)["error"], "invalid_request");
    // The description must contain the limit written in decimal, so a client can tell which bound
    // it crossed.
    EXPECT_NE(json(res)["error_description"].get<std::string>().find(std::to_string(limit)), std::string::npos)
        << res->body;
  }
}

// Refused queries include: an unknown column, a non-number for an integer column, unknown columns
// in $orderby and $select, $expand of a plain column, a filter on the relation column, a name
// holding a double quote (%22), an unknown operator and a negative limit. After them the plain
// list still returns all five records, so the refusals changed nothing.
TEST_F(ResourcesTest, BadQueriesAreRefused) {
  for (const char* query : {"nope=1", "priority=abc", "$orderby=nope%20asc", "$select=nope", "$expand=title",
                            "related=1", "title%22--=1", "priority[zz]=1", "$limit=-3"}) {
    SCOPED_TRACE(query);
    auto res = signedGet(u1, std::string("/api/notes?") + query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json(res)["error"], "invalid_request");
  }
  EXPECT_EQ(json(signedGet(u1, "/api/notes")).size(), 5u);
  EXPECT_EQ(signedGet(u1, "/api/nothing")->status, 404);
}

// $select keeps only the named fields. $expand replaces the folder id with an object holding id
// and name, and the related ids with such objects. Record 4 has no folder, so its expanded folder
// is null.
TEST_F(ResourcesTest, SelectAndExpand) {
  Json selected = json(signedGet(u1, "/api/notes?id=1&$select=id,title"));
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0], (Json{{"id", 1}, {"title", "alpha"}}));

  Json expanded = json(signedGet(u1, "/api/notes?id[in]=3,4&$expand=folder,related"));
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[0]["folder"], (Json{{"id", 2}, {"name", "Archive"}}));
  ASSERT_EQ(expanded[0]["related"].size(), 2u);
  EXPECT_EQ(expanded[0]["related"][1]["name"], "Archive");
  EXPECT_TRUE(expanded[1]["folder"].is_null());
  EXPECT_EQ(expanded[1]["title"], "delta");

  // "folder/name" selects only the folder, and the expanded folder still carries its id beside the
  // selected name.
  Json both = json(signedGet(u1, "/api/notes?id=1&$select=folder/name&$expand=folder"));
  EXPECT_EQ(both[0], (Json{{"folder", {{"id", 1}, {"name", "Inbox"}}}}));
  // Without $expand, the folder is its id and related is an array of ids.
  Json unexpanded = json(signedGet(u1, "/api/notes/1"));
  EXPECT_EQ(unexpanded["folder"], 1);
  EXPECT_EQ(unexpanded["related"], Json::array({2}));
}

// The new record gets id 6, one past the five seeded notes. A column left out of the body, such as
// rating, comes back null.
TEST_F(ResourcesTest, CreateReadUpdateDelete) {
  auto created = signedSend(u1, "POST", "/api/notes", Json{{"title", "zeta"}, {"priority", 9}, {"done", true}});
  ASSERT_EQ(created->status, 201) << created->body;
  EXPECT_EQ(json(created)["id"], 6);
  EXPECT_EQ(json(created)["done"], true);
  EXPECT_TRUE(json(created)["rating"].is_null());

  EXPECT_EQ(json(signedGet(u1, "/api/notes/6"))["title"], "zeta");
  // The update sets the title, adds 2 to priority (9 becomes 11), ignores the unknown field and
  // keeps id 6 despite the "id": 99 in the body.
  auto updated =
      signedSend(u1, "PUT", "/api/notes/6", Json{{"title", "zeta2"}, {"priority[inc]", 2}, {"unknown", 1}, {"id", 99}});
  ASSERT_EQ(updated->status, 200) << updated->body;
  EXPECT_EQ(json(updated)["title"], "zeta2");
  EXPECT_EQ(json(updated)["priority"], 11);
  EXPECT_EQ(json(updated)["id"], 6);

  // The atomic counter path keeps the schema's own case and ends with a slash.
  auto counter = signedSend(u1, "PUT", "/api/Notes/1/", Json{{"priority[inc]", 1}});
  ASSERT_EQ(counter->status, 200) << counter->body;
  // Note 1's seeded priority of 1 plus 1 gives 2.
  EXPECT_EQ(json(counter)["priority"], 2);

  auto deleted = signedSend(u1, "DELETE", "/api/notes/6");
  ASSERT_EQ(deleted->status, 200);
  EXPECT_EQ(json(deleted)["title"], "zeta2");
  // After deletion, reading, deleting again and updating all answer 404, as does a key that is not
  // a number.
  EXPECT_EQ(signedGet(u1, "/api/notes/6")->status, 404);
  EXPECT_EQ(signedSend(u1, "DELETE", "/api/notes/6")->status, 404);
  EXPECT_EQ(signedSend(u1, "PUT", "/api/notes/6", Json{{"title", "x"}})->status, 404);
  EXPECT_EQ(signedGet(u1, "/api/notes/abc")->status, 404);

  // Reusing an existing id gives 409. A text value for an integer column, a body that is not an
  // object and [inc] on a text column give 400.
  EXPECT_EQ(signedSend(u1, "POST", "/api/notes", Json{{"id", 1}, {"title", "again"}})->status, 409);
  EXPECT_EQ(signedSend(u1, "POST", "/api/notes", Json{{"priority", "high"}})->status, 400);
  EXPECT_EQ(signedSend(u1, "POST", "/api/notes", Json::array({1}))->status, 400);
  EXPECT_EQ(signedSend(u1, "PUT", "/api/notes/1", Json{{"title[inc]", 1}})->status, 400);
}

TEST_F(ResourcesTest, TextKeys) {
  // A text-keyed resource of its own ("likes" are per-user pairs, not plain records).
  std::ifstream in(seedPath());
  Json seed = Json::parse(in);
  seed["resources"]["tags"] = Json{{"key", "name"}, {"columns", {{"name", "text"}, {"note", "text"}}}};
  std::string seedFile = platform::Sandbox::root() + "/text-key-seed.json";
  std::ofstream(seedFile) << seed.dump();
  auto options = defaultOptions();
  options.seedFile = seedFile;
  startService(options);
  u1 = passwordGrant();

  auto tagged = signedSend(u1, "POST", "/api/tags", Json{{"name", "1-42"}, {"note", "x"}});
  ASSERT_EQ(tagged->status, 201) << tagged->body;
  ASSERT_EQ(signedSend(u1, "POST", "/api/tags", Json{{"name", "1-1"}})->status, 201);
  // Sorted as text, "1-1" comes before "1-42", so the second record is the one created first.
  Json found = json(signedGet(u1, "/api/tags?name%5Bin%5D=1-42,1-1&$orderby=name"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1]["name"], "1-42");
  EXPECT_EQ(signedSend(u1, "DELETE", "/api/tags/1-42")->status, 200);
  EXPECT_EQ(signedGet(u1, "/api/tags/1-42")->status, 404);

  // Without a name, the service generates a 36-character text key.
  auto generated = signedSend(u1, "POST", "/api/tags", Json{{"note", "y"}});
  ASSERT_EQ(generated->status, 201);
  EXPECT_EQ(json(generated)["name"].get<std::string>().size(), 36u);
}

TEST_F(ResourcesTest, SessionCookieComesWithResponsesUntilLogout) {
  auto first = signedGet(u1, "/api/notes");
  std::string setCookie = first->get_header_value("Set-Cookie");
  // rfind from position 0 is true only when the header begins with the cookie name.
  ASSERT_EQ(setCookie.rfind("TVSESSION=", 0), 0u) << setCookie;
  // Keeps only name=value, dropping the attributes after the first ';', which is the form a Cookie
  // header sends back.
  std::string cookie = setCookie.substr(0, setCookie.find(';'));

  // The request is signed with the key identifier alone (false). Because it already carries the
  // cookie, no new Set-Cookie comes back.
  auto withCookie = client->Get(
      "/api/notes", {{"Cookie", cookie}, {"Authorization", macAuthorization(u1, "GET", "/api/notes", false)}});
  EXPECT_EQ(withCookie->status, 200);
  EXPECT_FALSE(withCookie->has_header("Set-Cookie"));
  // A refreshed token keeps the session.
  auto refreshed =
      postToken(form({{"refresh_token", u1.refreshToken()}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}}));
  Grant second{json(refreshed)};
  // The refreshed grant's first request gets exactly the Set-Cookie of the first grant, so the
  // session is the same one.
  EXPECT_EQ(signedGet(second, "/api/notes")->get_header_value("Set-Cookie"), setCookie);

  const std::string logout = "/api/logout?username=u1";
  // Logout without the cookie gives 400, and with the cookie but another username gives 401. Only
  // the matching pair logs out.
  EXPECT_EQ(client->Get(logout.c_str(), {{"Authorization", macAuthorization(second, "GET", logout)}})->status, 400);
  const std::string otherUser = "/api/logout?username=u2";
  auto wrongUser = client->Get(otherUser.c_str(),
                               {{"Cookie", cookie}, {"Authorization", macAuthorization(second, "GET", otherUser)}});
  EXPECT_EQ(wrongUser->status, 401);
  auto res =
      client->Get(logout.c_str(), {{"Cookie", cookie}, {"Authorization", macAuthorization(second, "GET", logout)}});
  ASSERT_EQ(res->status, 200) << res->body;
  // Max-Age=0 tells the client to drop the cookie. Afterwards the same grant is not given a new
  // session cookie.
  EXPECT_NE(res->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(signedGet(second, "/api/notes")->has_header("Set-Cookie"));
}

TEST_F(ResourcesTest, IfUnmodifiedSinceGuardsElementWrites) {
  // Moves the clock 60 seconds past the seeded rows, so the write below stamps note 1 at kSeeded +
  // 60.
  tollivance_test::clock().advance(60);
  // Element synchronisation: POST to the element's path creates or replaces it.
  auto res = signedSend(u1, "POST", "/api/notes/1", Json{{"title", "alpha-sync"}},
                        {{"If-Unmodified-Since", httpDate(kSeeded + 10)}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json(res)["title"], "alpha-sync");
  EXPECT_EQ(json(res)["priority"], 1);

  // Changed at kSeeded + 60 now: an older date is refused with the current state.
  auto stale = signedSend(u1, "POST", "/api/notes/1", Json{{"title", "lost"}},
                          {{"If-Unmodified-Since", httpDate(kSeeded + 30)}});
  ASSERT_EQ(stale->status, 412);
  EXPECT_EQ(json(stale)["current"]["title"], "alpha-sync");
  EXPECT_EQ(
      signedSend(u1, "PUT", "/api/notes/1", Json{{"title", "lost"}}, {{"If-Unmodified-Since", httpDate(kSeeded + 30)}})
          ->status,
      412);
  EXPECT_EQ(
      signedSend(u1, "DELETE", "/api/notes/1", nullptr, {{"If-Unmodified-Since", httpDate(kSeeded + 30)}})->status,
      412);
  EXPECT_EQ(json(signedGet(u1, "/api/notes/1"))["title"], "alpha-sync");

  // Note 77 does not exist, so the guarded POST creates it under that id and answers 200.
  auto fresh =
      signedSend(u1, "POST", "/api/notes/77", Json{{"title", "new"}}, {{"If-Unmodified-Since", httpDate(kSeeded)}});
  ASSERT_EQ(fresh->status, 200) << fresh->body;
  EXPECT_EQ(json(fresh)["id"], 77);
  // A date that cannot be parsed is a bad request (400), not a failed condition (412).
  EXPECT_EQ(
      signedSend(u1, "POST", "/api/notes/1", Json{{"title", "x"}}, {{"If-Unmodified-Since", "yesterday"}})->status,
      400);
}

TEST_F(ResourcesTest, SynchronizeExchangesChangesSinceTheLastSync) {
  // Note 2 is changed and note 4 deleted at kSeeded + 100, and the sync happens at kSeeded + 200.
  // A sync dated kSeeded + 50 therefore gets both server changes back.
  tollivance_test::clock().advance(100);
  ASSERT_EQ(signedSend(u1, "PUT", "/api/notes/2", Json{{"title", "beta-server"}})->status, 200);
  ASSERT_EQ(signedSend(u1, "DELETE", "/api/notes/4")->status, 200);
  tollivance_test::clock().advance(100);

  Json changeSet{
      {"createOrUpdate", Json::array({Json{{"id", 1}, {"title", "alpha-local"}}, Json{{"title", "new-local"}}})},
      {"delete", Json::array({3})}};
  // The client's own changes are applied and not echoed back, so createOrUpdate holds only note
  // 2's server version.
  auto res =
      signedSend(u1, "PUT", "/api/notes/synchronize", changeSet, {{"If-Unmodified-Since", httpDate(kSeeded + 50)}});
  ASSERT_EQ(res->status, 200) << res->body;
  Json answer = json(res);
  EXPECT_EQ(answer["delete"], Json::array({4}));
  ASSERT_EQ(answer["createOrUpdate"].size(), 1u);
  EXPECT_EQ(answer["createOrUpdate"][0]["title"], "beta-server");

  EXPECT_EQ(json(signedGet(u1, "/api/notes/1"))["title"], "alpha-local");
  EXPECT_EQ(signedGet(u1, "/api/notes/3")->status, 404);
  EXPECT_EQ(json(signedGet(u1, "/api/notes?title=new-local")).size(), 1u);

  // The query narrows what comes back; deletions always come.
  auto filtered = signedSend(u1, "PUT", "/api/notes/synchronize?done=true",
                             Json{{"createOrUpdate", Json::array()}, {"delete", Json::array()}},
                             {{"If-Unmodified-Since", httpDate(kSeeded)}});
  ASSERT_EQ(filtered->status, 200) << filtered->body;
  EXPECT_EQ(ids(json(filtered)["createOrUpdate"]), (std::vector<long long>{2, 5}));
  EXPECT_EQ(json(filtered)["delete"], Json::array({4, 3}));
}

TEST_F(ResourcesTest, SynchronizeRefusesConflictsWholeWith409) {
  // Note 2 is changed and note 4 deleted at kSeeded + 100, after the client's date of kSeeded +
  // 50, so the client's versions of notes 2 and 4 conflict.
  tollivance_test::clock().advance(100);
  ASSERT_EQ(signedSend(u1, "PUT", "/api/notes/2", Json{{"title", "beta-server"}})->status, 200);
  ASSERT_EQ(signedSend(u1, "DELETE", "/api/notes/4")->status, 200);

  Json changeSet{{"createOrUpdate",
                  Json::array({Json{{"id", 1}, {"title", "alpha-local"}}, Json{{"id", 2}, {"title", "beta-local"}},
                               Json{{"id", 4}, {"title", "delta-local"}}})},
                 {"delete", Json::array()}};
  auto res =
      signedSend(u1, "PUT", "/api/notes/synchronize", changeSet, {{"If-Unmodified-Since", httpDate(kSeeded + 50)}});
  // The 409 body lists the conflicting server state: note 2's current version and note 4's
  // deletion. Note 1, which had no conflict, is not written either.
  ASSERT_EQ(res->status, 409) << res->body;
  Json conflict = json(res);
  ASSERT_EQ(conflict["createOrUpdate"].size(), 1u);
  EXPECT_EQ(conflict["createOrUpdate"][0]["title"], "beta-server");
  EXPECT_EQ(conflict["delete"], Json::array({4}));
  // Nothing of the refused set was applied.
  EXPECT_EQ(json(signedGet(u1, "/api/notes/1"))["title"], "alpha");
  EXPECT_EQ(signedGet(u1, "/api/notes/4")->status, 404);

  // A "delete" that is not an array is refused with 400.
  EXPECT_EQ(signedSend(u1, "PUT", "/api/notes/synchronize", Json{{"delete", 3}})->status, 400);
}

TEST_F(ResourcesTest, UserInfoNeedsTheAccessKeyAndTheCallersOwnCredentials) {
  // The answer holds the caller's own record only when the key, username and password all match.
  // The password column is never in it.
  auto res = signedGet(u1, "/api/user_info?username=u1&password=tollivance-u1&key=40918736");
  ASSERT_EQ(res->status, 200) << res->body;
  Json records = json(res);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["flocalname"], "张伟");
  EXPECT_EQ(records[0]["fdepartmentname"], "人力资源部");
  EXPECT_FALSE(records[0].contains("password"));

  // A wrong key is refused as not authorized (401). A wrong password, or another user's
  // credentials sent by u2, gives an empty list with status 200.
  auto wrongKey = signedGet(u1, "/api/user_info?username=u1&password=tollivance-u1&key=00000000");
  EXPECT_EQ(wrongKey->status, 401);
  EXPECT_NE(wrongKey->body.find("is not authorized"), std::string::npos);
  EXPECT_EQ(json(signedGet(u1, "/api/user_info?username=u1&password=wrong&key=40918736")).size(), 0u);
  Grant u2 = passwordGrant("u2", "tollivance-u2");
  EXPECT_EQ(json(signedGet(u2, "/api/user_info?username=u1&password=tollivance-u1&key=40918736")).size(), 0u);
}

TEST_F(ResourcesTest, PasswordProceduresUseAClientToken) {
  // A client_credentials token, sent as a bearer token, authorises the password procedures.
  // Without it the request is refused with 401.
  Json token = json(postToken(form({{"grant_type", "client_credentials"}})));
  httplib::Headers bearer{{"Authorization", "Bearer " + token["access_token"].get<std::string>()}};
  EXPECT_EQ(client->Get("/api/user_info/u1/forget_password/", bearer)->status, 200);
  EXPECT_EQ(client->Get("/api/user_info/u1/forget_password/")->status, 401);

  auto reset = [&](const std::string& oldPassword, const std::string& newPassword) {
    Json body{{"old", {{"password", oldPassword}}}, {"new", {{"password", newPassword}}}};
    return client->Put("/api/user_info/u1/reset_password/", bearer, body.dump(), "application/json");
  };
  // The reset checks the old password: a wrong one gives 400. After the reset, the old password no
  // longer gets a token and the new one does.
  EXPECT_EQ(reset("wrong", "n3w-password")->status, 400);
  ASSERT_EQ(reset("tollivance-u1", "n3w-password")->status, 200);
  auto old = postToken(
      form({{"username", "u1"}, {"password", "tollivance-u1"}, {"grant_type", "password"}, {"audience", origin()}}));
  EXPECT_EQ(old->status, 400);
  Grant renewed = passwordGrant("u1", "n3w-password");
  EXPECT_FALSE(renewed.accessToken().empty());
}

TEST_F(ResourcesTest, RequestsCarryTheServicesChangeDate) {
  // Milliseconds since 1970 on the platform clock, rounded, the unit lastmoddate is stored in.
  auto nowMs = [] { return std::llround(platform::Clock::current()->now().timeIntervalSince1970 * 1000); };
  EXPECT_EQ(json(signedGet(u1, "/api/requests/1"))["lastmoddate"], 1771000000000LL);  // seeded rows keep theirs
  // Filed as the app's form files one: no date of its own, or one the client made up.
  const Json bodies[] = {Json{{"task", 2}, {"usage", 1}, {"requester_name", "张伟"}},
                         Json{{"task", 1}, {"usage", 2}, {"requester_name", "张伟"}, {"lastmoddate", nullptr}},
                         Json{{"task", 1}, {"usage", 3}, {"requester_name", "张伟"}, {"lastmoddate", 5}}};
  // Each round moves the clock so every stamp differs. The creation and the later PUT both get the
  // clock's current time, whatever lastmoddate the body holds: absent, null, 5 or 1. The list
  // shows the same value.
  for (const Json& body : bodies) {
    SCOPED_TRACE(body.dump());
    tollivance_test::clock().advance(7);
    auto created = signedSend(u1, "POST", "/api/requests", body);
    ASSERT_EQ(created->status, 201) << created->body;
    const Json record = json(created);
    EXPECT_EQ(record["lastmoddate"], nowMs());
    const std::string target = "/api/requests/" + record["id"].dump();
    tollivance_test::clock().advance(60);
    auto changed = signedSend(u1, "PUT", target, Json{{"status", 1}, {"lastmoddate", 1}});
    ASSERT_EQ(changed->status, 200) << changed->body;
    EXPECT_EQ(json(changed)["lastmoddate"], nowMs());
    auto listed = json(signedGet(u1, "/api/requests?id=" + record["id"].dump()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["lastmoddate"], nowMs());
  }
  // Through a synchronisation too.
  auto synced = signedSend(u1, "PUT", "/api/requests/synchronize",
                           Json{{"createOrUpdate", Json::array({Json{{"id", 300}, {"task", 1}}})}});
  ASSERT_EQ(synced->status, 200) << synced->body;
  EXPECT_EQ(json(signedGet(u1, "/api/requests/300"))["lastmoddate"], nowMs());
}

TEST_F(ResourcesTest, SampleDocumentsAreServedFromTheServicesOwnAddress) {
  // Each task's sample_image_url is the service origin plus /images/samples/<task_id>.png. It is
  // fetched by its path relative to the origin and must be served as image/png.
  auto tasks = json(signedGet(u1, "/api/tasks"));
  ASSERT_EQ(tasks.size(), 3u);
  for (const Json& task : tasks) {
    SCOPED_TRACE(task.dump());
    const std::string url = task["sample_image_url"];
    const std::string expected = origin() + "/images/samples/" + task["task_id"].dump() + ".png";
    ASSERT_EQ(url, expected);
    auto image = client->Get(url.substr(origin().size()).c_str());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  }
  // Under a configured public address, that one.
  auto options = defaultOptions();
  options.publicOrigin = "http://tollivance.example:8443";
  startService(options);
  auto granted = postToken(form({{"username", "u1"},
                                 {"password", "tollivance-u1"},
                                 {"grant_type", "password"},
                                 {"audience", service->origin()},
                                 {"token_type", "MAC"}}));
  ASSERT_EQ(granted->status, 200) << granted->body;
  EXPECT_EQ(json(signedGet(Grant{json(granted)}, "/api/tasks/3"))["sample_image_url"],
            "http://tollivance.example:8443/images/samples/3.png");
}

TEST_F(ResourcesTest, DataInAFolderOutlivesARestart) {
  // With a data folder the database lives on disk. Its file must be readable and writable by the
  // owner only, with no other permission bits set.
  auto options = defaultOptions("service-data");
  startService(options);
  Grant grant = passwordGrant();
  ASSERT_EQ(signedSend(grant, "POST", "/api/notes", Json{{"title", "kept"}})->status, 201);
  ASSERT_EQ(signedSend(grant, "DELETE", "/api/notes/1")->status, 200);

  auto mode = std::filesystem::status(options.dataDirectory + "/service.sqlite").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The restart reuses the folder. The created note is still there and note 1 is still gone, and
  // the grant taken before the restart is still accepted.
  startService(options);  // same folder: no new seeding
  auto res = signedGet(grant, "/api/notes?title=kept");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json(res).size(), 1u);
  EXPECT_EQ(signedGet(grant, "/api/notes/1")->status, 404);
}

}  // namespace
}  // namespace service_test
