// Bodies, headers and values an attacker would send: each is refused with a 4xx answer and
// leaves nothing stored; stored values of any shape can be read back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/crypto/Base64.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "service/ServiceStore.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

// Builds depth opening brackets followed by as many closing ones, so nested(2) is "[[]]": an empty
// array nested depth levels deep, used to probe the service's depth bound.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Signs in as u1 before every test, so each test starts with u1's grant and noteCount can read
// through it.
class HostileInputTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
  }
  // Counts the records u1 gets from the note list. The tests expect 5 before anything is added,
  // and the next note created gets id 6, so an unchanged 5 shows that a refused request stored
  // nothing.
  long long noteCount() { return static_cast<long long>(json(signedGet(u1, "/api/notes")).size()); }
  Grant u1;
};

TEST_F(HostileInputTest, BodiesBeyondTheBoundsAreRefusedAndNothingIsStored) {
  std::string manyMembers = "{\"title\":\"many\"";
  // Each pass adds a member such as "m7":1, so the object ends with 80,001 members, counting the
  // title.
  for (int i = 0; i < 80000; ++i) manyMembers += ",\"m" + std::to_string(i) + "\":1";
  manyMembers += "}";
  // A first 1 and then 100,000 more give an array of 100,001 values.
  std::string wideArray = "{\"title\":\"wide\",\"related\":[1";
  for (int i = 0; i < 100000; ++i) wideArray += ",1";
  wideArray += "]}";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // nested(512) is refused here while nested(500) is stored below, so the depth bound lies between
  // the two. Only the two-megabyte body gets 413; the other cases are refused with 400.
  const Case cases[] = {
      {"nested 60,000 deep", "{\"title\":\"deep\",\"related\":" + nested(60000) + "}", 400},
      {"nested one past the bound", "{\"title\":\"deep\",\"related\":" + nested(512) + "}", 400},
      {"80,000 members", manyMembers, 400},
      {"100,000 values", wideArray, 400},
      {"two megabytes", "{\"title\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}", 413},
      {"a number beyond double", "{\"title\":\"big\",\"rating\":1e999}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh MAC authorization for POST /api/notes, so only the body differs from
    // a request that would be accepted.
    auto res = client->Post(
        "/api/notes", {{"Accept", "application/json"}, {"Authorization", macAuthorization(u1, "POST", "/api/notes")}},
        c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body.substr(0, 200);
  }
  // Still five notes: none of the six refused bodies left a record.
  EXPECT_EQ(noteCount(), 5);
  // Within the bounds: stored and read back whole.
  auto fine = signedSend(u1, "POST", "/api/notes", Json{{"title", "fine"}, {"related", Json::parse(nested(500))}});
  ASSERT_EQ(fine->status, 201) << fine->body;
  EXPECT_EQ(json(signedGet(u1, "/api/notes/6"))["related"].dump(), nested(500));
}

TEST_F(HostileInputTest, ATooLargeBodyIsRefusedFromItsDeclaredLength) {
  // Refused before the body is sent: the service answers at once on the headers, the
  // collector's routes by their own bounds (an envelope's 256 KB, a form's 64 KB).
  for (const char* target : {"/oauth/auth", "/app_logs", "/backup/app_logs", "/check_config_update",
                             "/share/api/0123456789abcdef01234567/"}) {
    // Only the headers are sent, declaring 5,000,000 bytes. readUntilClosed can only succeed if
    // the service answers and closes without waiting for a body that never comes. Each target gets
    // its own connection.
    RawConnection raw(service->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(std::string("POST ") + target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5000000\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n\r\n"));
    auto answer = raw.readUntilClosed();
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(RawConnection::statusOf(*answer), 413) << target;
  }
}

TEST_F(HostileInputTest, ChunkedBodiesAreRefusedAsSoonAsTheyPassTheBound) {
  // Chunks sent past each endpoint's bound and never ended: 413 comes while they are sent.
  struct Case {
    const char* name;
    std::string head;
    std::size_t chunk;  // bytes a chunk, sent until 64 KB past the bound
    std::size_t bound;
  };
  // The synchronize and note cases are signed for their own method and target. The token form and
  // the unknown path go out unsigned.
  const std::string auth = "Authorization: " + macAuthorization(u1, "PUT", "/api/notes/synchronize") + "\r\n";
  const Case cases[] = {
      {"a change set past eight megabytes", "PUT /api/notes/synchronize HTTP/1.1\r\n" + auth, 64 * 1024,
       8 * 1024 * 1024},
      {"a record past a megabyte",
       "POST /api/notes HTTP/1.1\r\nAuthorization: " + macAuthorization(u1, "POST", "/api/notes") + "\r\n", 16 * 1024,
       1024 * 1024},
      {"a token form past 16 KB", "POST /oauth/auth HTTP/1.1\r\n", 1024, 16 * 1024},
      {"one chunk announced past the bound", "POST /api/notes HTTP/1.1\r\n", 2 * 1024 * 1024, 1024 * 1024},
      {"anywhere else", "POST /nowhere HTTP/1.1\r\n", 256 * 1024, 8 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(service->port());
    ASSERT_TRUE(raw.send(c.head + "Host: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n"));
    char size[32];
    // The chunk-size line is hexadecimal, as chunked encoding needs: 64 KB is written "10000" and
    // 1 KB "400".
    std::snprintf(size, sizeof size, "%zx\r\n", c.chunk);
    const std::string chunk = size + std::string(c.chunk, ' ') + "\r\n";
    // The service may close once it has answered: later sends fail.
    for (std::size_t sent = 0; sent <= c.bound + 64 * 1024 && raw.send(chunk); sent += c.chunk) {
    }
    // The 413 must already have been sent, and the connection closed, even though the body was
    // never finished.
    auto answer = raw.readUntilClosed(5);
    ASSERT_TRUE(answer) << "no answer while the body went on";
    EXPECT_EQ(RawConnection::statusOf(*answer), 413) << answer->substr(0, 200);
  }
  EXPECT_EQ(noteCount(), 5);
}

TEST_F(HostileInputTest, WrongTypesAndOutOfRangeNumbersAre400WithNothingStored) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
  };
  // 18446744073709551615 is 2^64−1, and 9223372036854775808 is 2^63, one above the largest int64.
  // The other cases are well-formed JSON of the wrong type.
  const Case cases[] = {
      {"integer above int64", "POST", "/api/notes", R"({"title":"u64","priority":18446744073709551615})"},
      {"integer increment above int64", "PUT", "/api/notes/1", R"({"priority[inc]":9223372036854775808})"},
      {"password member as text", "PUT", "/api/user_info/u1/reset_password/", R"({"old":"x","new":{"password":"y"}})"},
      {"password as number", "PUT", "/api/user_info/u1/reset_password/",
       R"({"old":{"password":"tollivance-u1"},"new":{"password":5}})"},
      {"change set of text", "PUT", "/api/notes/synchronize", R"({"createOrUpdate":"x"})"},
      {"record as array", "POST", "/api/notes", "[1,2]"},
  };
  // The reset_password cases are authorized with a bearer token from a client_credentials grant.
  // The other cases use u1's MAC signature.
  Json client_token = json(postToken(form({{"grant_type", "client_credentials"}})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers{{"Accept", "application/json"}};
    if (c.target.find("reset_password") != std::string::npos)
      headers.emplace("Authorization", "Bearer " + client_token["access_token"].get<std::string>());
    else headers.emplace("Authorization", macAuthorization(u1, c.method, c.target));
    // Only POST and PUT appear among the cases, so every case that is not POST goes out as a PUT.
    auto res = c.method == "POST" ? client->Post(c.target.c_str(), headers, c.body, "application/json")
                                  : client->Put(c.target.c_str(), headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
  }
  EXPECT_EQ(noteCount(), 5);
  // Note 1's priority is still 1, so the refused increment was not applied.
  EXPECT_EQ(json(signedGet(u1, "/api/notes/1"))["priority"], 1);
  // u1 can still sign in with the old password, so neither reset case changed it.
  EXPECT_FALSE(passwordGrant().accessToken().empty());  // the password is unchanged
}

TEST_F(HostileInputTest, TextThatIsNotUtf8NeverReachesTheStore) {
  // Stored, such a key would make every later answer that holds it fail.
  auto res = client->Post("/api/likes/1-%FF", {{"Authorization", macAuthorization(u1, "POST", "/api/likes/1-")}},
                          "{\"liked\":true}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(signedGet(u1, "/api/notes?title=%FF%FE")->status, 400);
  auto likes = signedGet(u1, "/api/likes");
  ASSERT_EQ(likes->status, 200);
  // Only the seed's three liked resources are listed, so nothing was stored under the refused key.
  EXPECT_EQ(json(likes).size(), 3u);
}

TEST_F(HostileInputTest, AStoredValueOfAnyShapeCanBeReadAfterARestart) {
  auto options = defaultOptions("service-data");
  startService(options);
  // The service is stopped before the database file is opened directly. The row is therefore
  // written between two runs and read only by the restarted service.
  service->stop();
  // A row written before bodies were bounded.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((options.dataDirectory + "/service.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE r_notes SET related = ? WHERE id = 1", -1, &st, nullptr), SQLITE_OK);
  std::string deep = nested(60000);
  // SQLITE_TRANSIENT makes SQLite copy the text before the bind returns, so deep may change or go
  // away afterward.
  sqlite3_bind_text(st, 1, deep.data(), static_cast<int>(deep.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);

  startService(options);
  Grant grant = passwordGrant();
  auto one = signedGet(grant, "/api/notes/1");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200);
  // The related value comes back as a JSON string equal to the stored text; it is not parsed into
  // nested arrays.
  EXPECT_EQ(json(one)["related"], deep);  // answered as the text it is
  // Expanding related across the whole list must also succeed while note 1 holds that text.
  auto all = signedGet(grant, "/api/notes?$expand=related");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
}

TEST_F(HostileInputTest, HostHeaderNeitherNamesTheIssuerNorBreaksAGrant) {
  // The access-token count taken here is compared after the refused grant, to show that no token
  // was stored.
  const long long before = service->store().accessTokenCount();
  // An audience that compares equal to that Host once its bytes are read as replacement characters.
  std::string body = form({{"username", "u1"},
                           {"password", "tollivance-u1"},
                           {"grant_type", "password"},
                           {"audience", "http://\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                           {"token_type", "MAC"}});
  // A raw connection carries the Host bytes to the service exactly as they are written here.
  RawConnection raw(service->port());
  ASSERT_TRUE(
      raw.send("POST /oauth/auth HTTP/1.1\r\nHost: \xff\xfe\x80\r\nConnection: close\r\n"
               "Authorization: Basic " +
               platform::base64Encode(service->clientId() + ":" + service->clientSecret()) +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body));
  auto answer = raw.readUntilClosed();
  ASSERT_TRUE(answer);
  EXPECT_EQ(RawConnection::statusOf(*answer), 400);
  EXPECT_EQ(service->store().accessTokenCount(), before);

  // A Host of the caller's choosing changes neither the audience nor the issuer.
  httplib::Headers headers = clientAuth();
  headers.emplace("Host", "attacker.example");
  auto chosen = postToken(form({{"username", "u1"},
                                {"password", "tollivance-u1"},
                                {"grant_type", "password"},
                                {"audience", "http://attacker.example"}}),
                          "/oauth/auth", headers);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->status, 400);
  // With the service's own origin as the audience, the grant succeeds despite the chosen Host.
  auto granted = postToken(
      form({{"username", "u1"}, {"password", "tollivance-u1"}, {"grant_type", "password"}, {"audience", origin()}}),
      "/oauth/auth", headers);
  ASSERT_EQ(granted->status, 200) << granted->body;
  std::string idToken = json(granted)["id_token"];
  // The id token's payload is the text between its first and second dots.
  std::string payload = idToken.substr(idToken.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  while (payload.size() % 4) payload += '=';
  for (char& c : payload) c = c == '-' ? '+' : c == '_' ? '/' : c;
  auto decoded = platform::base64Decode(payload);
  ASSERT_TRUE(decoded);
  // The issuer is the service's own origin, not anything taken from the Host header.
  EXPECT_EQ(Json::parse(std::string(decoded->begin(), decoded->end()))["iss"], origin());
}

TEST_F(HostileInputTest, ApiAnswersMayNotBeCached) {
  std::vector<httplib::Result> answers;
  answers.push_back(signedGet(u1, "/api/notes"));
  answers.push_back(signedGet(u1, "/api/notes/1"));
  answers.push_back(signedGet(u1, "/api/notes/99"));
  answers.push_back(client->Get("/api/likes"));
  answers.push_back(client->Get("/api/notes"));
  // Every answer must forbid caching: signed and unsigned, list and single-record, including a
  // note id that may not exist.
  for (const auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
}

TEST_F(HostileInputTest, TheStoresFallbackClientIsRegisteredFromSettings) {
  // The same settings the app's bundle gives a store made without credentials.
  auto info = platform::readPropertyListFile(tollivance_test::sourceDir() + "/resources/Info.plist");
  ASSERT_TRUE(info);
  // These are the fallback client credentials from the bundle's property list; the service started
  // by the fixture accepts them.
  std::string id = (*info)["Default OAuth client id"].stringValue();
  std::string secret = (*info)["Default OAuth client secret"].stringValue();
  ASSERT_FALSE(id.empty());
  auto res = postToken(form({{"grant_type", "client_credentials"}}), "/oauth/auth", basic(id, secret));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  // The environment variables override the fallback client only for the service started next.
  setenv("TOLLIVANCE_DEFAULT_OAUTH_CLIENT_ID", "other-default", 1);
  setenv("TOLLIVANCE_DEFAULT_OAUTH_CLIENT_SECRET", "other-secret", 1);
  startService(defaultOptions());
  // They are unset right after that start, so later tests in this process do not see them. The
  // service has already read them, as the 200 below shows.
  unsetenv("TOLLIVANCE_DEFAULT_OAUTH_CLIENT_ID");
  unsetenv("TOLLIVANCE_DEFAULT_OAUTH_CLIENT_SECRET");
  EXPECT_EQ(postToken(form({{"grant_type", "client_credentials"}}), "/oauth/auth", basic(id, secret))->status, 401);
  EXPECT_EQ(
      postToken(form({{"grant_type", "client_credentials"}}), "/oauth/auth", basic("other-default", "other-secret"))
          ->status,
      200);
}

}  // namespace
}  // namespace service_test
