// Who may read and change what: credential resources, per-user records, expansions, tokens
// after logout and password changes, and password guessing.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/foundation/Heap.h"
#include "platform/foundation/Sandbox.h"
#include "service/LoginThrottle.h"
#include "service/ServiceStore.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

constexpr const char* kCredentials = "username=u1&password=tollivance-u1&key=40918736";

class AccessRulesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
    u2 = passwordGrant("u2", "tollivance-u2");
  }
  // Starts the service again on a seed of the test's own and signs u1 and u2 in.
  void startWithSeed(const std::string& name, const std::string& seedText) {
    std::string seed = platform::Sandbox::root() + "/" + name;
    std::ofstream(seed) << seedText;
    auto options = defaultOptions();
    options.seedFile = seed;
    startService(options);
    u1 = passwordGrant();
    u2 = passwordGrant("u2", "tollivance-u2");
  }
  httplib::Result tryGrant(const std::string& user, const std::string& password) {
    return postToken(form({{"username", user},
                           {"password", password},
                           {"grant_type", "password"},
                           {"audience", origin()},
                           {"token_type", "MAC"}}));
  }
  Grant u1, u2;
};

TEST_F(AccessRulesTest, UserInfoKeepsItsCredentialRuleOnEveryRoute) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::size_t records;  // for 200 answers to collection queries
  };
  const std::string c = kCredentials;
  const Case cases[] = {
      {"own record with credentials", "GET", "/api/user_info?" + c, 200, 1},
      {"own element with credentials", "GET", "/api/user_info/u1?" + c, 200, 0},
      {"element without credentials", "GET", "/api/user_info/u2", 401, 0},
      {"own element without credentials", "GET", "/api/user_info/u1", 401, 0},
      {"other element with own credentials", "GET", "/api/user_info/u2?" + c, 404, 0},
      {"OR term naming another user", "GET", "/api/user_info?" + c + "|username=u2", 400, 0},
      {"OR term with another field", "GET", "/api/user_info?" + c + "|fempcode[ne]=x", 400, 0},
      {"two usernames", "GET", "/api/user_info?" + c + "&username=u2", 400, 0},
      {"username by another operator", "GET", "/api/user_info?username[in]=u1,u2&password=tollivance-u1&key=40918736",
       400, 0},
      {"narrowed further", "GET", "/api/user_info?" + c + "&fempcode=99999", 200, 0},
      {"update", "PUT", "/api/user_info/u2", 405, 0},
      {"replace", "POST", "/api/user_info/u2", 405, 0},
      {"create", "POST", "/api/user_info", 405, 0},
      {"delete", "DELETE", "/api/user_info/u2", 405, 0},
      {"synchronise", "PUT", "/api/user_info/synchronize", 405, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = signedSend(u1, k.method, k.target, k.method == "GET" ? Json(nullptr) : Json{{"flocalname", "x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
    if (k.status == 200 && k.target.find("/api/user_info?") == 0) {
      EXPECT_EQ(json(res).size(), k.records);
    }
    if (k.status == 200 && k.records == 1) {
      EXPECT_EQ(json(res)[0]["username"], "u1");
    }
  }
  auto u2Record = signedGet(u2, "/api/user_info/u2?username=u2&password=tollivance-u2&key=40918736");
  ASSERT_EQ(u2Record->status, 200);
  EXPECT_EQ(json(u2Record)["flocalname"], "李娜");
}

TEST_F(AccessRulesTest, PerUserRecordsAreChangedByTheirOwnerOnly) {
  // Certificate request 1 belongs to u1.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Json body;
  };
  auto likeForAnother = signedSend(u2, "POST", "/api/likes", Json{{"resource_id", "1-77"}, {"username", "u1"}});
  ASSERT_TRUE(likeForAnother);
  EXPECT_EQ(likeForAnother->status, 401) << likeForAnother->body;
  EXPECT_NE(likeForAnother->body.find("is not authorized"), std::string::npos);
  EXPECT_EQ(json(signedGet(u2, "/api/likes?resource_id=1-77")), Json::array());

  // Another's record is answered as an id nobody has: nothing tells u2 that request 1 exists.
  // "{id}" stands for the id.
  const Case unknown[] = {
      {"change", "PUT", "/api/requests/{id}", Json{{"status", 1}}},
      {"delete", "DELETE", "/api/requests/{id}", nullptr},
      {"synchronise a deletion", "PUT", "/api/requests/synchronize", Json{{"delete", Json::array({"{id}"})}}},
  };
  auto withId = [](std::string text, const std::string& id) {
    for (std::size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) text.replace(at, 4, id);
    return text;
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.name);
    auto answer = [&](const std::string& id) {
      Json body = c.body.is_null() ? c.body : Json::parse(withId(c.body.dump(), id));
      if (body.contains("delete")) body["delete"][0] = std::stoll(id);
      auto res = signedSend(u2, c.method, withId(c.target, id), body);
      EXPECT_TRUE(res);
      if (!res) return std::string();
      std::string text = std::to_string(res->status) + " " + res->body;
      const std::string named = "requests " + id + " ";
      for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named))
        text.replace(at, named.size(), "requests {id} ");
      return text;
    };
    const std::string others = answer("1");
    EXPECT_EQ(others, answer("999")) << "request 1 is told apart from an unknown one";
    EXPECT_EQ(others.find("is not authorized"), std::string::npos);
  }
  // Writes that would make request 1 u2's are refused as an unknown record's change is.
  const Case refused[] = {
      {"replace", "POST", "/api/requests/1", Json{{"task", 2}, {"status", 1}}},
      {"synchronise another's record", "PUT", "/api/requests/synchronize",
       Json{{"createOrUpdate", Json::array({Json{{"id", 1}, {"status", 1}}})}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = signedSend(u2, c.method, c.target, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << res->body;
    EXPECT_EQ(res->body.find("is not authorized"), std::string::npos);
  }
  Json first = json(signedGet(u1, "/api/requests/1"));
  EXPECT_EQ(first["status"], 0);
  EXPECT_EQ(first["task"], 1);

  // The owner may; new records belong to their creator, whatever owner they name, and the
  // creator cannot give them away.
  auto own = signedSend(u2, "POST", "/api/requests", Json{{"task", 2}, {"status", 0}, {"user", 10001}});
  ASSERT_EQ(own->status, 201) << own->body;
  EXPECT_EQ(json(own)["user"], 10002);
  auto synced = signedSend(u2, "PUT", "/api/requests/synchronize",
                           Json{{"createOrUpdate", Json::array({Json{{"id", 900}, {"task", 1}, {"user", 10001}}})}});
  ASSERT_EQ(synced->status, 200) << synced->body;
  EXPECT_EQ(json(signedGet(u2, "/api/requests/900"))["user"], 10002);
  EXPECT_EQ(signedSend(u2, "PUT", "/api/requests/" + json(own)["id"].dump(), Json{{"user", 10001}})->status, 401);
  auto request = signedSend(u1, "POST", "/api/requests", Json{{"task", 2}, {"status", 0}});
  ASSERT_EQ(request->status, 201) << request->body;
  EXPECT_EQ(json(request)["user"], 10001);
  EXPECT_EQ(signedSend(u2, "DELETE", "/api/requests/" + json(request)["id"].dump())->status, 404);
  EXPECT_EQ(signedSend(u1, "DELETE", "/api/requests/" + json(request)["id"].dump())->status, 200);
}

TEST_F(AccessRulesTest, PerUserRecordsAreReadByTheirOwnerOnly) {
  // Requests 1-4 belong to u1 (10001), 5-6 to u2 (10002); others' rows hold names and phones.
  auto ids = [](const Json& records) {
    std::vector<long long> out;
    for (const Json& r : records) out.push_back(r["id"].get<long long>());
    return out;
  };
  struct Case {
    const char* name;
    std::string target;
    std::vector<long long> ids;
  };
  const Case lists[] = {
      {"the whole list", "/api/requests", {5, 6}},
      {"naming another owner", "/api/requests?user=10001", {}},
      {"or-ed with another owner", "/api/requests?user=10001|user=10002", {5, 6}},
      {"by a condition that matches others' rows", "/api/requests?status=0", {5}},
      {"paged", "/api/requests?$limit=1&$offset=1", {6}},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.name);
    auto res = signedGet(u2, c.target);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(ids(json(res)), c.ids);
    EXPECT_EQ(res->body.find("张伟"), std::string::npos);
    EXPECT_EQ(res->body.find("0512-66880001"), std::string::npos);
  }
  EXPECT_EQ(signedGet(u2, "/api/requests?$limit=1")->get_header_value("Content-Range"), "items 0-0/2");
  auto others = signedGet(u2, "/api/requests/1");
  EXPECT_EQ(others->status, 404);
  EXPECT_EQ(others->body.find("张伟"), std::string::npos);
  EXPECT_EQ(signedGet(u2, "/api/requests/1?$expand=task")->status, 404);
  EXPECT_EQ(json(signedGet(u2, "/api/requests/5"))["requester_name"], "李娜");
  EXPECT_EQ(ids(json(signedGet(u1, "/api/requests"))), (std::vector<long long>{1, 2, 3, 4, 7, 8}));

  // The changes a synchronisation answers are the caller's own too.
  auto synced = signedSend(u2, "PUT", "/api/requests/synchronize", Json{{"createOrUpdate", Json::array()}});
  ASSERT_EQ(synced->status, 200) << synced->body;
  EXPECT_EQ(ids(json(synced)["createOrUpdate"]), (std::vector<long long>{5, 6}));
}

TEST_F(AccessRulesTest, DeletionsOfPerUserRecordsReachTheirOwnerOnly) {
  auto deletedIds = [&](const Grant& grant, httplib::Headers headers = {}, Json changeSet = Json::object()) {
    auto res = signedSend(grant, "PUT", "/api/requests/synchronize", changeSet, std::move(headers));
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return json(res)["delete"];
  };
  ASSERT_EQ(signedSend(u1, "DELETE", "/api/requests/2")->status, 200);
  ASSERT_EQ(signedSend(u2, "DELETE", "/api/requests/6")->status, 200);
  EXPECT_EQ(deletedIds(u1), Json::array({2}));
  EXPECT_EQ(deletedIds(u2), Json::array({6}));

  // Sending another's deleted id is no conflict with that deletion: to u2 the id is free.
  auto reused = signedSend(u2, "PUT", "/api/requests/synchronize",
                           Json{{"createOrUpdate", Json::array({Json{{"id", 2}, {"task", 1}}})}},
                           {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:01 GMT"}});
  ASSERT_EQ(reused->status, 200) << reused->body;
  EXPECT_EQ(reused->body.find("\"delete\":[2"), std::string::npos);
  EXPECT_EQ(json(signedGet(u2, "/api/requests/2"))["user"], 10002);
  // u1 still learns of its deletion of 2, also once u2 has deleted its own 2.
  EXPECT_EQ(deletedIds(u1), Json::array({2}));
  ASSERT_EQ(signedSend(u2, "DELETE", "/api/requests/2")->status, 200);
  EXPECT_EQ(deletedIds(u1), Json::array({2}));
  EXPECT_EQ(deletedIds(u2), Json::array({6, 2}));
  // u1 taking its id up again ends its deletion, and only its own.
  auto again = signedSend(u1, "PUT", "/api/requests/synchronize",
                          Json{{"createOrUpdate", Json::array({Json{{"id", 2}, {"task", 2}}})}});
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(deletedIds(u1), Json::array());
  EXPECT_EQ(deletedIds(u2), Json::array({6, 2}));
}

TEST_F(AccessRulesTest, DeletionsKeptBeforeTheyHadAnOwnerAreFoundByNobody) {
  auto options = defaultOptions("owner-migration");
  startService(options);
  u1 = passwordGrant();
  ASSERT_EQ(signedSend(u1, "DELETE", "/api/requests/3")->status, 200);
  service->stop();
  // The deletions table as files kept it before: no owner column.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((options.dataDirectory + "/service.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE old_deleted(resource TEXT NOT NULL, id TEXT NOT NULL, at REAL NOT NULL,"
                         " PRIMARY KEY(resource, id));"
                         "INSERT INTO old_deleted SELECT resource, id, at FROM _deleted;"
                         "DROP TABLE _deleted; ALTER TABLE old_deleted RENAME TO _deleted;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  startService(options);
  u1 = passwordGrant();
  u2 = passwordGrant("u2", "tollivance-u2");
  for (const Grant* grant : {&u1, &u2}) {
    auto res = signedSend(*grant, "PUT", "/api/requests/synchronize", Json::object());
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json(res)["delete"], Json::array());
  }
  // Deletions from now on keep their owner.
  ASSERT_EQ(signedSend(u1, "DELETE", "/api/requests/4")->status, 200);
  EXPECT_EQ(json(signedSend(u1, "PUT", "/api/requests/synchronize", Json::object()))["delete"], Json::array({4}));
  EXPECT_EQ(json(signedSend(u2, "PUT", "/api/requests/synchronize", Json::object()))["delete"], Json::array());

  // Files that kept the owner with one deletion per id keep them through the change to one per
  // id and owner.
  service->stop();
  ASSERT_EQ(sqlite3_open((options.dataDirectory + "/service.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE old_deleted(resource TEXT NOT NULL, id TEXT NOT NULL, at REAL NOT NULL,"
                         " owner TEXT, PRIMARY KEY(resource, id));"
                         "INSERT INTO old_deleted SELECT resource, id, at, nullif(owner, '') FROM _deleted;"
                         "DROP TABLE _deleted; ALTER TABLE old_deleted RENAME TO _deleted;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  startService(options);
  u1 = passwordGrant();
  u2 = passwordGrant("u2", "tollivance-u2");
  ASSERT_EQ(signedSend(u2, "POST", "/api/requests/4", Json{{"task", 1}})->status, 200);
  EXPECT_EQ(json(signedSend(u1, "PUT", "/api/requests/synchronize", Json::object()))["delete"], Json::array({4}));
}

TEST_F(AccessRulesTest, ExpansionIntoPerUserRecordsFindsTheCallersOwnOnly) {
  startWithSeed("owned-seed.json", R"({
    "settings": {"oauthClientId": "client", "oauthClientSecret": "secret", "accessKey": "40918736"},
    "users": [{"username": "u1", "password": "tollivance-u1", "user_id": 1},
              {"username": "u2", "password": "tollivance-u2", "user_id": 2}],
    "resources": {
      "requests": {"owner": {"column": "user", "claim": "user_id"},
                   "columns": {"id": "integer", "user": "integer", "phone": "text"},
                   "rows": [{"id": 1, "user": 1, "phone": "555-0101"}, {"id": 2, "user": 2, "phone": "555-0202"}]},
      "folders": {"publicRead": true,
                  "columns": {"id": "integer", "request": {"type": "integer", "expand": "requests"},
                              "all": {"type": "json", "expand": "requests"}},
                  "rows": [{"id": 1, "request": 1, "all": [1, 2]}]}
    }
  })");

  auto mine = signedGet(u1, "/api/folders/1?$expand=request,all");
  ASSERT_EQ(mine->status, 200) << mine->body;
  EXPECT_EQ(json(mine)["request"]["phone"], "555-0101");
  EXPECT_EQ(json(mine)["all"], Json::parse(R"([{"id": 1, "user": 1, "phone": "555-0101"}, null])"));

  auto others = signedGet(u2, "/api/folders?$expand=request,all");
  ASSERT_EQ(others->status, 200) << others->body;
  EXPECT_TRUE(json(others)[0]["request"].is_null());
  EXPECT_EQ(others->body.find("555-0101"), std::string::npos);
  EXPECT_NE(others->body.find("555-0202"), std::string::npos);
}

TEST_F(AccessRulesTest, ExpansionAppliesTheTargetsAccessRules) {
  startWithSeed("expand-seed.json", R"({
    "settings": {"oauthClientId": "client", "oauthClientSecret": "secret", "accessKey": "40918736"},
    "users": [{"username": "u1", "password": "tollivance-u1"}, {"username": "u2", "password": "tollivance-u2"}],
    "resources": {
      "user_info": {"key": "username", "credentialQuery": true, "columns": {"username": "text", "salary": "integer"},
                    "rows": [{"username": "u1", "salary": 5000}]},
      "secrets": {"users": ["u1"], "columns": {"id": "integer", "text": "text"}, "rows": [{"id": 1, "text": "hidden"}]},
      "open": {"columns": {"id": "integer", "text": "text"}, "rows": [{"id": 1, "text": "shown"}]},
      "pointers": {"publicRead": true,
                   "columns": {"id": "integer", "secret": {"type": "integer", "expand": "secrets"},
                               "plain": {"type": "integer", "expand": "open"},
                               "person": {"type": "text", "expand": "user_info"}},
                   "rows": [{"id": 1, "secret": 1, "plain": 1, "person": "u1"}]}
    }
  })");

  auto allowed = signedGet(u1, "/api/pointers?$expand=secret");
  ASSERT_EQ(allowed->status, 200) << allowed->body;
  EXPECT_EQ(json(allowed)[0]["secret"]["text"], "hidden");

  struct Case {
    const char* name;
    const Grant* grant;  // nullptr: unsigned
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"user not allowed the target", &u2, "/api/pointers?$expand=secret", 401},
      {"element of a user not allowed", &u2, "/api/pointers/1?$expand=secret", 401},
      {"anonymous into a private target", nullptr, "/api/pointers?$expand=secret", 401},
      {"anonymous into a signed-in target", nullptr, "/api/pointers?$expand=plain", 401},
      {"into a credential resource", &u1, "/api/pointers?$expand=person", 401},
      {"anonymous without expansion", nullptr, "/api/pointers", 200},
      {"signed-in into an open target", &u2, "/api/pointers/1?$expand=plain", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.grant ? signedGet(*c.grant, c.target) : client->Get(c.target.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(res->body.find("hidden"), std::string::npos);
    EXPECT_EQ(res->body.find("5000"), std::string::npos);
  }
}

TEST_F(AccessRulesTest, LogoutRevocationAndPasswordChangesEndEveryTokenOfTheLogin) {
  auto refresh = [&](const Grant& g) {
    return postToken(
        form({{"refresh_token", g.refreshToken()}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}}));
  };
  // Revoking the newest token of a refreshed login ends the older ones as well.
  Grant renewed{json(refresh(u1))};
  ASSERT_FALSE(renewed.accessToken().empty());
  ASSERT_EQ(signedGet(u1, "/api/notes")->status, 200);  // the first access token is still good
  ASSERT_EQ(client
                ->Post("/oauth/token/revoke", clientAuth(), form({{"token", renewed.accessToken()}}),
                       "application/x-www-form-urlencoded")
                ->status,
            200);
  EXPECT_EQ(signedGet(renewed, "/api/notes")->status, 401);
  EXPECT_EQ(signedGet(u1, "/api/notes")->status, 401);
  EXPECT_EQ(refresh(renewed)->status, 400);

  // Logout ends the session's tokens.
  Grant again = passwordGrant();
  std::string cookie = signedGet(again, "/api/notes")->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string logout = "/api/logout?username=u1";
  ASSERT_EQ(client->Get(logout.c_str(), {{"Cookie", cookie}, {"Authorization", macAuthorization(again, "GET", logout)}})
                ->status,
            200);
  EXPECT_EQ(signedGet(again, "/api/notes")->status, 401);
  EXPECT_EQ(refresh(again)->status, 400);

  // A changed password ends every token granted with the old one.
  Grant first = passwordGrant();
  Grant second = passwordGrant();
  Json body{{"old", {{"password", "tollivance-u1"}}}, {"new", {{"password", "n3w-password"}}}};
  ASSERT_EQ(signedSend(first, "PUT", "/api/user_info/u1/reset_password/", body)->status, 200);
  for (const Grant* g : {&first, &second}) {
    EXPECT_EQ(signedGet(*g, "/api/notes")->status, 401);
    EXPECT_EQ(refresh(*g)->status, 400);
  }
  EXPECT_EQ(signedGet(u2, "/api/notes")->status, 200);  // other users keep theirs
}

// What a login held once it ended (its tokens, its session, what was kept of them in memory) is
// not kept: a service that sees users log in and out for months holds only the logins still going.
TEST_F(AccessRulesTest, EndedLoginsAreNotKept) {
  struct Case {
    const char* name;
    const char* dataFolder;
    bool logout;  // else the app's way: the access token revoked
  };
  const Case cases[] = {
      {"logout, in memory", "", true},
      {"revocation, in memory", "", false},
      {"logout, on a data file", "ended-logout", true},
      {"revocation, on a data file", "ended-revocation", false},
  };
  const std::string userInfo = std::string("/api/user_info?") + kCredentials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startService(defaultOptions(c.dataFolder));
    for (int round = 0; round < 10; ++round) {
      Grant login = passwordGrant();
      auto first = signedGet(login, userInfo);
      ASSERT_EQ(first->status, 200);
      // Refreshed once, as after an hour's use: the spent refresh token is the login's too.
      Grant renewed{json(postToken(
          form({{"refresh_token", login.refreshToken()}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}})))};
      ASSERT_EQ(signedGet(renewed, userInfo)->status, 200);
      if (c.logout) {
        std::string cookie = first->get_header_value("Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        const std::string logout = "/api/logout?username=u1";
        ASSERT_EQ(
            client
                ->Get(logout.c_str(), {{"Cookie", cookie}, {"Authorization", macAuthorization(renewed, "GET", logout)}})
                ->status,
            200);
      } else {
        ASSERT_EQ(client
                      ->Post("/oauth/token/revoke", clientAuth(), form({{"token", renewed.accessToken()}}),
                             "application/x-www-form-urlencoded")
                      ->status,
                  200);
      }
      ASSERT_EQ(signedGet(renewed, userInfo)->status, 401);
    }
    const auto held = service->store().held();
    EXPECT_EQ(held.accessTokens, 0);
    EXPECT_EQ(held.refreshTokens, 0);
    EXPECT_EQ(held.sessions, 0);
    EXPECT_EQ(held.cachedTokens, 0u);
    EXPECT_EQ(held.cachedSessions, 0u);
  }
}

// Logins never ended go once every token of theirs has expired, as do clients' tokens; a login
// still going is kept whole, also on a file an earlier version kept ended logins in.
TEST_F(AccessRulesTest, ExpiredLoginsAreNotKept) {
  auto options = defaultOptions("expired-logins");
  startService(options);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(signedGet(passwordGrant(), "/api/notes")->status, 200);
  ASSERT_EQ(postToken(form({{"grant_type", "client_credentials"}}))->status, 200);
  tollivance_test::clock().advance(2 * 3600);  // access tokens expired, their refresh tokens good
  Grant going = passwordGrant();
  EXPECT_EQ(service->store().held().sessions, 6);
  tollivance_test::clock().advance(30 * 86400 - 3600);  // the first five's refresh tokens expired too
  Grant refreshed{json(postToken(
      form({{"refresh_token", going.refreshToken()}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}})))};
  ASSERT_EQ(signedGet(refreshed, "/api/notes")->status, 200);
  auto held = service->store().held();
  EXPECT_EQ(held.sessions, 1);
  EXPECT_EQ(held.accessTokens, 2);   // the login's first and its refreshed one
  EXPECT_EQ(held.refreshTokens, 2);  // the spent one stays, to catch its replay
  EXPECT_LE(held.cachedTokens, 4u);
  EXPECT_LE(held.cachedSessions, 1u);

  // A file kept as before: ended logins marked, not dropped, and no session's expiry.
  tollivance_test::clock().advance(60);
  Grant ended = passwordGrant();
  service->stop();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((options.dataDirectory + "/service.sqlite").c_str(), &db), SQLITE_OK);
  const std::string mark =
      "UPDATE _sessions SET ended = 1 WHERE session = (SELECT session FROM _refresh_tokens"
      " WHERE username = 'u1' ORDER BY expires_at DESC LIMIT 1);"
      "DROP INDEX _sessions_expiry; ALTER TABLE _sessions DROP COLUMN expires_at;";
  ASSERT_EQ(sqlite3_exec(db, mark.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  startService(options);
  held = service->store().held();
  EXPECT_EQ(held.sessions, 1);
  EXPECT_EQ(held.accessTokens, 2);
  ASSERT_EQ(signedGet(refreshed, "/api/notes")->status, 200);
  EXPECT_EQ(signedGet(ended, "/api/notes")->status, 401);
  // And the kept login goes when it expires.
  tollivance_test::clock().advance(31 * 86400);
  passwordGrant();
  EXPECT_EQ(service->store().held().sessions, 1);
}

// On a data file reads go through connections of their own: each sees every write committed
// before it, and a revocation or logout counts from the next request on.
TEST_F(AccessRulesTest, OnADataFileReadsSeeEachWriteAndRevocationsCountAtOnce) {
  auto options = defaultOptions("pooled-reads");
  startService(options);
  u1 = passwordGrant();
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", service->port());
      for (int i = 0; i < 15; ++i) {
        const std::string title = "n" + std::to_string(t) + "-" + std::to_string(i);
        auto created =
            c.Post("/api/notes",
                   {{"Accept", "application/json"}, {"Authorization", macAuthorization(u1, "POST", "/api/notes")}},
                   Json{{"title", title}}.dump(), "application/json");
        if (!created || created->status != 201) {
          ++wrong;
          continue;
        }
        const std::string target = "/api/notes/" + Json::parse(created->body)["id"].dump();
        auto read = c.Get(target.c_str(),
                          {{"Accept", "application/json"}, {"Authorization", macAuthorization(u1, "GET", target)}});
        if (!read || read->status != 200 || Json::parse(read->body, nullptr, false)["title"] != title) ++wrong;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(json(signedGet(u1, "/api/notes?title[like]=n%25")).size(), 120u);

  ASSERT_EQ(signedGet(u1, "/api/notes")->status, 200);
  ASSERT_EQ(client
                ->Post("/oauth/token/revoke", clientAuth(), form({{"token", u1.accessToken()}}),
                       "application/x-www-form-urlencoded")
                ->status,
            200);
  EXPECT_EQ(signedGet(u1, "/api/notes")->status, 401);

  Grant again = passwordGrant();
  std::string cookie = signedGet(again, "/api/notes")->get_header_value("Set-Cookie");
  ASSERT_FALSE(cookie.empty());
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string logout = "/api/logout?username=u1";
  ASSERT_EQ(client->Get(logout.c_str(), {{"Cookie", cookie}, {"Authorization", macAuthorization(again, "GET", logout)}})
                ->status,
            200);
  EXPECT_EQ(signedGet(again, "/api/notes")->status, 401);
}

// A list asked for again is answered from what was kept only while nothing changed: each write
// (the service's own or another connection's to the file) shows in the next answer, each caller
// gets its own records, and a token that ends is refused at once however often its list was
// asked for.
TEST_F(AccessRulesTest, OnADataFileListsAskedAgainFollowWritesOwnersAndTokens) {
  auto options = defaultOptions("kept-lists");
  startService(options);
  u1 = passwordGrant();
  u2 = passwordGrant("u2", "tollivance-u2");
  auto ids = [&](const Grant& g, const std::string& target) {
    auto res = signedGet(g, target);
    std::vector<long long> out;
    if (!res || res->status != 200) return out;
    for (const Json& r : json(res)) out.push_back(r["id"].get<long long>());
    return out;
  };
  const std::string notes = "/api/notes?$orderby=id%20desc";
  const std::vector<long long> before = ids(u1, notes);
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ids(i % 2 ? u1 : u2, notes), before) << i;

  auto created = signedSend(u2, "POST", "/api/notes", Json{{"title", "kept-lists"}});
  ASSERT_EQ(created->status, 201) << created->body;
  const long long id = json(created)["id"].get<long long>();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ids(u1, notes).front(), id) << i;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((options.dataDirectory + "/service.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string remove = "DELETE FROM r_notes WHERE id = " + std::to_string(id);
  ASSERT_EQ(sqlite3_exec(db, remove.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ids(u2, notes), before) << i;

  // Requests 1-4, 7 and 8 are u1's, 5 and 6 u2's: each asked in turn.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ids(u1, "/api/requests"), (std::vector<long long>{1, 2, 3, 4, 7, 8})) << i;
    ASSERT_EQ(ids(u2, "/api/requests"), (std::vector<long long>{5, 6})) << i;
  }

  auto listStatus = [&](const Grant& g) { return signedGet(g, notes)->status; };
  ASSERT_EQ(listStatus(u1), 200);
  ASSERT_EQ(client
                ->Post("/oauth/token/revoke", clientAuth(), form({{"token", u1.accessToken()}}),
                       "application/x-www-form-urlencoded")
                ->status,
            200);
  EXPECT_EQ(listStatus(u1), 401);
  EXPECT_EQ(listStatus(u2), 200);
  Json body{{"old", {{"password", "tollivance-u2"}}}, {"new", {{"password", "n3w-password"}}}};
  ASSERT_EQ(signedSend(u2, "PUT", "/api/user_info/u2/reset_password/", body)->status, 200);
  EXPECT_EQ(listStatus(u2), 401);
  Grant u3 = passwordGrant("u3", "tollivance-u3");
  ASSERT_EQ(listStatus(u3), 200);
  service->expireAccessTokens();
  EXPECT_EQ(listStatus(u3), 401);
}

TEST_F(AccessRulesTest, TokensAndPasswordsAnswerToTheirOwnLoginAndClient) {
  auto options = defaultOptions();
  options.extraClients = {{"other-app", "other-secret"}};
  startService(options);
  u1 = passwordGrant();
  u2 = passwordGrant("u2", "tollivance-u2");
  auto refresh = [&](const std::string& token) {
    return postToken(form({{"refresh_token", token}, {"grant_type", "refresh_token"}, {"token_type", "MAC"}}));
  };

  // A refresh token used twice was copied: the whole login ends, the renewed tokens too.
  Grant renewed{json(refresh(u1.refreshToken()))};
  ASSERT_FALSE(renewed.accessToken().empty());
  ASSERT_EQ(signedGet(renewed, "/api/notes")->status, 200);
  EXPECT_EQ(refresh(u1.refreshToken())->status, 400);
  EXPECT_EQ(signedGet(renewed, "/api/notes")->status, 401);
  EXPECT_EQ(refresh(renewed.refreshToken())->status, 400);
  EXPECT_EQ(signedGet(u2, "/api/notes")->status, 200);  // other logins go on

  // A user's token changes only that user's password, even with the other's right password.
  Grant mine = passwordGrant();
  Json body{{"old", {{"password", "tollivance-u2"}}}, {"new", {{"password", "taken-over"}}}};
  auto others = signedSend(mine, "PUT", "/api/user_info/u2/reset_password/", body);
  EXPECT_EQ(others->status, 401) << others->body;
  EXPECT_EQ(signedGet(u2, "/api/notes")->status, 200);
  passwordGrant("u2", "tollivance-u2");  // the old password still holds

  // A token is revoked only by the client it was issued to.
  auto revoke = [&](const std::string& token, const httplib::Headers& as) {
    return client->Post("/oauth/token/revoke", as, form({{"token", token}}), "application/x-www-form-urlencoded");
  };
  EXPECT_EQ(revoke(mine.accessToken(), basic("other-app", "other-secret"))->status, 400);
  EXPECT_EQ(revoke(mine.refreshToken(), basic("other-app", "other-secret"))->status, 400);
  EXPECT_EQ(signedGet(mine, "/api/notes")->status, 200);
  EXPECT_EQ(revoke(mine.accessToken(), clientAuth())->status, 200);
  EXPECT_EQ(signedGet(mine, "/api/notes")->status, 401);
}

// A password grant sent from another loopback address (the service listens on 127.0.0.1).
int grantFrom(const char* sourceAddress, int port, const std::string& basicAuth, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceAddress, &source.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  std::string request = "POST /oauth/auth HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + basicAuth +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n" +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return RawConnection::statusOf(answer);
}

TEST_F(AccessRulesTest, WrongPasswordsFromElsewhereDoNotHoldTheOwnerOut) {
  for (int i = 0; i < 8; ++i) tryGrant("u1", "guess" + std::to_string(i));
  ASSERT_EQ(tryGrant("u1", "tollivance-u1")->status, 429);  // the guessing address waits
  const std::string grant = form({{"username", "u1"},
                                  {"password", "tollivance-u1"},
                                  {"grant_type", "password"},
                                  {"audience", origin()},
                                  {"token_type", "MAC"}});
  const std::string auth = clientAuth().begin()->second;
  int status = grantFrom("127.0.0.2", service->port(), auth, grant);
  if (status == -1) GTEST_SKIP() << "no second loopback address here";
  EXPECT_EQ(status, 200);
}

TEST_F(AccessRulesTest, PasswordGuessingIsSlowedPerAccountButTheRightPasswordGetsIn) {
  // Five free failures, then waits of 1, 2, 4 ... seconds.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tryGrant("u1", "guess" + std::to_string(i))->status, 400);
  ASSERT_EQ(tryGrant("u1", "guess5")->status, 400);
  auto waiting = tryGrant("u1", "tollivance-u1");  // not even checked while the account waits
  ASSERT_EQ(waiting->status, 429);
  EXPECT_EQ(waiting->get_header_value("Retry-After"), "1");
  EXPECT_EQ(json(waiting)["error"], "temporarily_unavailable");
  // The same account through the other password checks waits too.
  EXPECT_EQ(signedGet(u1, std::string("/api/user_info?") + kCredentials)->status, 429);
  EXPECT_EQ(tryGrant("u2", "tollivance-u2")->status, 200);  // other accounts are not held up

  // Long runs of failures wait longer, never beyond the bound.
  for (int i = 0; i < 12; ++i) {
    tollivance_test::clock().advance(400);
    ASSERT_EQ(tryGrant("u1", "again" + std::to_string(i))->status, 400);
  }
  auto longest = tryGrant("u1", "tollivance-u1");
  ASSERT_EQ(longest->status, 429);
  EXPECT_EQ(longest->get_header_value("Retry-After"), "300");
  tollivance_test::clock().advance(300);
  EXPECT_EQ(tryGrant("u1", "tollivance-u1")->status, 200);
  // A success starts the count over.
  ASSERT_EQ(tryGrant("u1", "wrong")->status, 400);
  EXPECT_EQ(tryGrant("u1", "tollivance-u1")->status, 200);
}

TEST_F(AccessRulesTest, PasswordGuessingIsSlowedPerClientAddress) {
  // Twenty failures spread over accounts from one address.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(tryGrant("user" + std::to_string(i), "guess")->status, 400);
  ASSERT_EQ(tryGrant("user20", "guess")->status, 400);
  auto waiting = tryGrant("u2", "tollivance-u2");
  EXPECT_EQ(waiting->status, 429);
  EXPECT_EQ(waiting->get_header_value("Retry-After"), "1");
  tollivance_test::clock().advance(1);
  EXPECT_EQ(tryGrant("u2", "tollivance-u2")->status, 200);
}

// The throttle counts an address as its source: two IPv6 addresses of one /64 (a host may be
// given a whole /64) are one guesser, for the account's count and the address's; other /64s are
// not held up. (Only one IPv6 loopback address exists, so the rule is taken at the throttle.)
// Pairs of a guesser's address and another, and whether the two are one source.
struct SourcePair {
  const char* guesser;
  const char* other;
  bool sameSource;
};
constexpr SourcePair kSourcePairs[] = {
    {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
    {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
    {"::ffff:127.0.0.3", "127.0.0.3", true},
    {"127.0.0.3", "127.0.0.4", false},
};

TEST(LoginThrottleSource, IPv6AddressesShareTheThrottleOfTheirSlash64) {
  for (const SourcePair& c : kSourcePairs) {
    SCOPED_TRACE(std::string(c.guesser) + " then " + c.other);
    service::ThrottleLimits limits;
    limits.accountFreeFailures = 0;
    limits.addressFreeFailures = 0;
    service::LoginThrottle throttle(limits);
    throttle.recordFailure("u1", c.guesser);
    EXPECT_EQ(throttle.retryAfter("u1", c.other).has_value(), c.sameSource);
    EXPECT_EQ(throttle.retryAfter("u2", c.other).has_value(), c.sameSource);
    // A success elsewhere clears only its own source's count of the account.
    throttle.recordSuccess("u1", c.other);
    EXPECT_EQ(throttle.retryAfter("u1", c.guesser).has_value(), true);
  }
}

// An account's own count (the address's not reached) is kept per source too: another address of
// the guesser's /64 waits for that account, other accounts do not, and a success from within the
// /64 clears the count for all of it.
TEST(LoginThrottleSource, AnAccountsCountIsKeptPerSlash64) {
  for (const SourcePair& c : kSourcePairs) {
    SCOPED_TRACE(std::string(c.guesser) + " then " + c.other);
    service::ThrottleLimits limits;
    limits.accountFreeFailures = 0;
    limits.addressFreeFailures = 1000;
    service::LoginThrottle throttle(limits);
    throttle.recordFailure("u1", c.guesser);
    EXPECT_EQ(throttle.retryAfter("u1", c.other).has_value(), c.sameSource);
    EXPECT_FALSE(throttle.retryAfter("u2", c.other).has_value());
    throttle.recordSuccess("u1", c.other);
    EXPECT_EQ(throttle.retryAfter("u1", c.guesser).has_value(), !c.sameSource);
  }
}

// A guesser may name any account, of any length, from many sources: the throttle keeps a few
// bytes of each name, and still tells names apart.
TEST(LoginThrottleMemory, AccountNamesOfAnyLengthCostAFewBytesEach) {
  const std::string filler(8000, 'n');
  auto address = [](int i) { return "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); };
  {
    service::LoginThrottle throttle;
    auto fail = [&](int from, int to) {
      for (int i = from; i < to; ++i) throttle.recordFailure(filler + std::to_string(i), address(i));
    };
    fail(0, 100);
    const std::size_t before = platform::heapFigures().heapInUse;
    fail(100, 2100);
    const std::size_t after = platform::heapFigures().heapInUse;
    // 2,000 names of 8 KB would be 16 MB.
    EXPECT_LT(after, before + 2 * 1024 * 1024) << "heap in use grew from " << before << " to " << after;
  }
  service::ThrottleLimits limits;
  limits.accountFreeFailures = 0;
  limits.addressFreeFailures = 1000;
  service::LoginThrottle throttle(limits);
  throttle.recordFailure(filler + "1", "127.0.0.3");
  EXPECT_TRUE(throttle.retryAfter(filler + "1", "127.0.0.3").has_value());
  EXPECT_FALSE(throttle.retryAfter(filler + "2", "127.0.0.3").has_value());
}

}  // namespace
}  // namespace service_test
