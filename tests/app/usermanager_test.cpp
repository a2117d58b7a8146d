// UserManager against the local service and a copy of the built seed database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Store/RestStoreTokens.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppLog.h"
#include "service/JsonBody.h"
#include "tests/app/AppServicesFixture.h"

namespace app_test {
namespace {

using platform::Array;
using platform::Dictionary;

// Logins, likes and counts go through the shared UserManager against the local service and the
// copied database.
class UserManagerTest : public AppServicesTest {
 protected:
  // The manager is shared, so what one login leaves behind is still there for the next in the same
  // test.
  UserManager& users() { return UserManager::sharedInstance(); }

  struct Login {
    bool finished = false;
    bool success = false;
    Value object;
  };
  // Blocks until the completion has run; if the wait times out the expectation fails and finished
  // stays false.
  Login login(const std::string& user, const std::string& password) {
    Login result;
    users().loginWithUsername(user, password, [&](bool ok, const Value& object) {
      result.finished = true;
      result.success = ok;
      result.object = object;
    });
    EXPECT_TRUE(waitFor([&] { return result.finished; }));
    return result;
  }
  static DataElementPtr element(Dictionary members) { return JsonObjectElement::elementWithDictionary(members); }
  // articleId may be text or a number; the like tests use both forms for 42 and expect the same
  // resource.
  static DataElementPtr article(const Value& id) { return element({{"articleId", id}}); }
  // The channel of lowest sequence in the content database.
  DataElementPtr firstChannel() {
    Outcome channels = run([&](auto s, auto f) {
      DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema("Channels", std::string("sequence"), 0, 1, -1,
                                                                          s, f);
    });
    // Takes the first row of the answer; the seed database is expected to hold at least one
    // channel.
    return channels.array()->valueAtIndex(0);
  }

  // Selects by path, which excludes the query (target holds it); rfind from 0 is a prefix test.
  // Order is the order received.
  std::vector<service::ReceivedRequest> requestsTo(const std::string& prefix) const {
    std::vector<service::ReceivedRequest> out;
    for (auto& r : service->receivedRequests())
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

// The success object is the raw token response. User information is asked for once, and id, name
// and department are stored in defaults. The credentials travel in the query, yet no log line may
// contain the password or the key.
TEST_F(UserManagerTest, LoginStoresTheUserAndKeepsCredentialsOutOfTheLogs) {
  Login result = login("u1", "tollivance-u1");
  ASSERT_TRUE(result.success);
  EXPECT_TRUE(result.object.isData());  // the token response
  EXPECT_EQ(defaults().objectForKey(kLoggedInUserIdKey).longLongValue(), 10001);
  EXPECT_EQ(defaults().stringForKey(kLoggedInUserNameKey), "张伟");
  EXPECT_EQ(defaults().stringForKey(kLoggedInUserDepartmentKey), "人力资源部");
  EXPECT_EQ(users().currentUsername(), "张伟");
  EXPECT_EQ(users().userDepartmentName(), "人力资源部");

  auto info = requestsTo("/api/user_info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "/api/user_info?username=u1&password=tollivance-u1&key=40918736");
  ASSERT_FALSE(logs().empty());
  for (const std::string& line : logs()) {
    EXPECT_EQ(line.find("tollivance-u1"), std::string::npos) << line;
    EXPECT_EQ(line.find("40918736"), std::string::npos) << line;
  }
}

// A refused login sends nothing under /api/, stores no user and leaves the name at kUnknownUser.
TEST_F(UserManagerTest, RefusedLoginAsksForNoUserInformation) {
  Login result = login("u1", "wrong");
  EXPECT_TRUE(result.finished);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(requestsTo("/api/").empty());
  EXPECT_TRUE(defaults().objectForKey(kLoggedInUserIdKey).isNull());
  EXPECT_EQ(users().currentUsername(), kUnknownUser);
}

TEST_F(UserManagerTest, NextLoginLeavesNothingOfTheEarlierUser) {
  ASSERT_TRUE(login("u1", "tollivance-u1").success);
  ASSERT_EQ(users().currentUsername(), "张伟");

  // A token without "user_id" and no user information: nothing of u1 stays.
  ASSERT_TRUE(login("c1", "tollivance-c1").success);
  // c1's token carries no user_id, so id and name from u1 are cleared, and getRequests reports a
  // failure instead of u1's requests.
  EXPECT_TRUE(defaults().objectForKey(kLoggedInUserIdKey).isNull());
  EXPECT_TRUE(defaults().objectForKey(kLoggedInUserNameKey).isNull());
  EXPECT_EQ(users().currentUsername(), kUnknownUser);
  EXPECT_EQ(users().userDepartmentName(), kUnknownUser);
  Outcome requests = run([&](auto s, auto f) { DataManager::sharedInstance().getRequests(s, f); });
  EXPECT_EQ(requests.failures, 1);  // not u1's requests

  // The user information fails: the login still succeeds, with the new user's identifier and
  // no name.
  ASSERT_TRUE(login("u1", "tollivance-u1").success);
  // With the forced failure the login still succeeds: u2's id, 10002, comes from the token, but
  // name and department stay unknown.
  service->failNextRequests(1, service::ForcedFailure::NotAuthorized);
  ASSERT_TRUE(login("u2", "tollivance-u2").success);
  EXPECT_EQ(defaults().objectForKey(kLoggedInUserIdKey).longLongValue(), 10002);
  EXPECT_EQ(users().currentUsername(), kUnknownUser);
  EXPECT_EQ(users().userDepartmentName(), kUnknownUser);
  // The failure was logged with its URL, masked.
  bool failureLogged = false;
  // The failure must be logged under "user information failed", with neither u2's password nor the
  // key in any line.
  for (const std::string& line : logs()) {
    failureLogged |= line.find("user information failed") != std::string::npos;
    EXPECT_EQ(line.find("tollivance-u2"), std::string::npos) << line;
    EXPECT_EQ(line.find("40918736"), std::string::npos) << line;
  }
  EXPECT_TRUE(failureLogged);
}

// A missing key (nullopt) fails before any request is sent: domain kMissingParametersDomain, code
// 999, schema "user_info".
TEST_F(UserManagerTest, UserInformationNeedsEveryText) {
  Outcome outcome = run([&](auto s, auto f) {
    users().getUserInfoWithUsername(std::string("u1"), std::string("tollivance-u1"), std::nullopt, s, f);
  });
  ASSERT_EQ(outcome.failures, 1);
  EXPECT_EQ(outcome.error->domain, kMissingParametersDomain);
  EXPECT_EQ(outcome.error->code, 999);
  EXPECT_EQ(outcome.schema, "user_info");
  EXPECT_TRUE(requestsTo("/api/").empty());
}

// The completion runs at once with ok and null, and defaults and the access token are already
// cleared; the revocation request arrives later, hence the wait.
TEST_F(UserManagerTest, LogoutForgetsTheUserAndRevokesTheToken) {
  ASSERT_TRUE(login("u1", "tollivance-u1").success);
  ASSERT_TRUE(rest_token::stringForKey(rest_token::kAccessToken).has_value());
  bool called = false;
  users().logout([&](bool ok, const Value& object) {
    called = true;
    EXPECT_TRUE(ok);
    EXPECT_TRUE(object.isNull());
  });
  EXPECT_TRUE(called);  // at once, without waiting for the revocation
  for (const char* key : {kLoggedInUserIdKey, kLoggedInUserNameKey, kLoggedInUserDepartmentKey})
    EXPECT_TRUE(defaults().objectForKey(key).isNull()) << key;
  EXPECT_FALSE(rest_token::stringForKey(rest_token::kAccessToken).has_value());
  EXPECT_EQ(users().currentUsername(), kUnknownUser);
  EXPECT_TRUE(waitFor([&] { return !requestsTo("/oauth/token/revoke").empty(); }));
}

// The POST body is the article id with the "1-" prefix; a text id "42" and a number 42 name the
// same resource. Unliking sends DELETE /api/likes/1-42 without a body, after which the lookup
// finds nothing.
TEST_F(UserManagerTest, LikesAreCreatedReadAndDeleted) {
  ASSERT_TRUE(login("u1", "tollivance-u1").success);
  Outcome liked = run([&](auto s, auto f) { users().likeArticle(article(Value("42")), s, f); });
  ASSERT_EQ(liked.successes, 1) << (liked.error ? liked.error->description() : "");
  auto posts = requestsTo("/api/likes");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/api/likes");
  EXPECT_EQ(service::Json::parse(posts[0].body), (service::Json{{"resource_id", "1-42"}}));

  Outcome one = run([&](auto s, auto f) { users().getLikeForArticleFromServer(article(Value(42)), s, f); });
  ASSERT_EQ(one.successes, 1);
  EXPECT_EQ(column(one.array(), "resource_id"), std::vector<std::string>{"1-42"});

  Outcome unliked = run([&](auto s, auto f) { users().unlikeArticle(article(Value(42)), s, f); });
  ASSERT_EQ(unliked.successes, 1) << (unliked.error ? unliked.error->description() : "");
  // The trailing slash selects only the DELETE, not the POST or GET sent to /api/likes.
  auto deletes = requestsTo("/api/likes/");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].method, "DELETE");
  EXPECT_EQ(deletes[0].path, "/api/likes/1-42");
  EXPECT_TRUE(deletes[0].body.empty());
  Outcome gone = run([&](auto s, auto f) { users().getLikeForArticleFromServer(article(Value(42)), s, f); });
  EXPECT_EQ(gone.array()->count(), 0u);
}

TEST_F(UserManagerTest, LikesOfAChannelsArticles) {
  ASSERT_TRUE(login("u1", "tollivance-u1").success);
  DataElementPtr first = firstChannel();
  service->clearReceivedRequests();
  Outcome likes = run([&](auto s, auto f) { users().getLikesForChannel(first, s, f); });
  ASSERT_EQ(likes.successes, 1);
  auto sent = requestsTo("/api/likes");
  ASSERT_EQ(sent.size(), 1u);
  // One GET lists the channel's articles in a resource_id[in] query with percent-encoded brackets;
  // the seed has one like, for 1-1, liked with count 3.
  EXPECT_EQ(sent[0].target, "/api/likes?resource_id%5Bin%5D=1-57,1-49,1-41,1-33,1-25,1-17,1-9,1-1");
  EXPECT_EQ(column(likes.array(), "resource_id"), std::vector<std::string>{"1-1"});
  // Picks from the answer already fetched, by article id; no request is sent.
  auto like = users().getLikeForArticle(article(Value("1")), likes.result);
  ASSERT_TRUE(like);
  EXPECT_TRUE(users().isArticleLiked(like));
  EXPECT_EQ(users().likeCountForArticle(like), 3);

  // No articles: nothing is sent, the answer is empty.
  service->clearReceivedRequests();
  // A channel with no articles succeeds with an empty array and sends nothing.
  Outcome none = run([&](auto s, auto f) { users().getLikesForChannel(element({{"channelId", 99}}), s, f); });
  ASSERT_EQ(none.successes, 1);
  EXPECT_EQ(none.array()->count(), 0u);
  EXPECT_TRUE(requestsTo("/api/").empty());
}

// The likes asked for follow the channel's links as they are in the database when asked (not
// when the channel was read), newest link first, and skip links to articles that do not exist.
TEST_F(UserManagerTest, LikesOfAChannelFollowItsLinksAsTheyAreNow) {
  ASSERT_TRUE(login("u1", "tollivance-u1").success);
  DataElementPtr first = firstChannel();
  // The SQL below targets channel_id 1, so this must be the channel read.
  ASSERT_EQ(text(first, "channelId"), "1");
  struct Case {
    const char* change;
    const char* sent;
  } cases[] = {
      {"", "1-57,1-49,1-41,1-33,1-25,1-17,1-9,1-1"},
      {"DELETE FROM channel_articles WHERE channel_id = 1 AND article_id = 49;"
       "INSERT INTO channel_articles VALUES (9001, 0, 9999999999999, 2, 1);"
       "INSERT INTO channel_articles VALUES (9002, 0, 9999999999998, 999, 1);"
       "INSERT INTO channel_articles VALUES (9003, 0, 1, 3, 2);",
       "1-2,1-57,1-41,1-33,1-25,1-17,1-9,1-1"},
      {"DELETE FROM channel_articles WHERE channel_id = 1;", nullptr},
  };
  // Changes pile up from case to case. After the second, article 2 leads, 49 is gone, article 999
  // and the link for channel 2 are absent; the third removes every link, and then nothing is sent.
  // `first` was read once before the loop, so the list follows the database.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, c.change, nullptr, nullptr, nullptr), SQLITE_OK);
    // Each change is committed and its connection closed before the likes are asked for.
    sqlite3_close(db);
    service->clearReceivedRequests();
    Outcome likes = run([&](auto s, auto f) { users().getLikesForChannel(first, s, f); });
    ASSERT_EQ(likes.successes, 1);
    auto sent = requestsTo("/api/likes");
    if (!c.sent) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(likes.array()->count(), 0u);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, std::string("/api/likes?resource_id%5Bin%5D=") + c.sent);
  }
}

// An element without articleId, a null element, an empty element and a null channel each fail with
// code 999 under schema "likes", and no request reaches /api/.
TEST_F(UserManagerTest, LikeCallsWithoutAnArticleSendNothing) {
  const std::vector<std::function<void(StoreSuccessBlock, StoreFailureBlock)>> calls = {
      [&](auto s, auto f) {
        users().likeArticle(element({{"title", "x"}}), s, f);
      },
      [&](auto s, auto f) { users().unlikeArticle(nullptr, s, f); },
      [&](auto s, auto f) { users().getLikeForArticleFromServer(element({}), s, f); },
      [&](auto s, auto f) { users().getLikesForChannel(nullptr, s, f); },
  };
  for (const auto& call : calls) {
    Outcome outcome = run(call);
    ASSERT_EQ(outcome.failures, 1);
    EXPECT_EQ(outcome.error->code, 999);
    EXPECT_EQ(outcome.schema, "likes");
  }
  EXPECT_TRUE(requestsTo("/api/").empty());
}

// The first matching "1-42" entry wins: count 7 and liked, not the later count 9. Articles 2 and
// null find nothing, and null like gives false and 0. Local rows match by articleId.
TEST_F(UserManagerTest, PickingLikesFromResults) {
  auto likes = ArrayElement::create();
  likes->addValue(Value(Dictionary{{"resource_id", "1"}}));
  likes->addValue(Value(Dictionary{{"liked", true}}));
  likes->addValue(Value(Dictionary{{"resource_id", "1-4"}, {"like_count", 1}}));
  likes->addValue(Value(Dictionary{{"resource_id", "1-42"}, {"like_count", 7}, {"liked", true}}));
  likes->addValue(Value(Dictionary{{"resource_id", "1-42"}, {"like_count", 9}}));
  auto like = users().getLikeForArticle(article(Value("42")), likes);
  ASSERT_TRUE(like);
  EXPECT_EQ(users().likeCountForArticle(like), 7);  // the first of the two
  EXPECT_TRUE(users().isArticleLiked(like));
  EXPECT_FALSE(users().getLikeForArticle(article(Value("2")), likes));
  EXPECT_FALSE(users().getLikeForArticle(nullptr, likes));
  EXPECT_FALSE(users().isArticleLiked(nullptr));
  EXPECT_EQ(users().likeCountForArticle(nullptr), 0);

  auto local = ArrayElement::create();
  local->addValue(Value(Dictionary{{"articleId", "4"}, {"likeCount", 2}}));
  local->addValue(Value(Dictionary{{"articleId", "42"}, {"likeCount", 5}}));
  EXPECT_EQ(text(users().getLocalLikeForArticle(article(Value("42")), local), "likeCount"), "5");
  EXPECT_FALSE(users().getLocalLikeForArticle(article(Value("43")), local));
}

// Articles 3 and 57 have stored counts 12 and 8; article 2 has none, and null or nullopt give
// nothing. For a list, rows come back only for 1 and 10, skipping 2 and the element without
// articleId.
TEST_F(UserManagerTest, LocalLikeCounts) {
  EXPECT_EQ(text(users().getLikeCountFromLocalDbForArticle(article(Value("3"))), "likeCount"), "12");
  EXPECT_FALSE(users().getLikeCountFromLocalDbForArticle(article(Value("2"))));
  EXPECT_FALSE(users().getLikeCountFromLocalDbForArticle(nullptr));
  EXPECT_EQ(text(users().getLikeCountFromLocalDbForArticleID(std::string("57")), "likeCount"), "8");
  EXPECT_FALSE(users().getLikeCountFromLocalDbForArticleID(std::nullopt));

  auto counts = users().getLikeCountsForArticles(
      {article(Value("1")), article(Value("2")), article(Value("10")), element({{"title", "no id"}})});
  ASSERT_TRUE(counts);
  std::vector<std::string> ids;
  for (const DataElementPtr& row : *counts) ids.push_back(text(row, "articleId"));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10"}));
}

// For user_info and pay_slip the whole query up to the space or quote becomes "<masked>"; other
// queries and text without a query stay as they are.
TEST(AppLogTest, CredentialQueriesAreMaskedWhole) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET http://h/api/user_info?username=u1&password=p&key=40918736 done",
       "GET http://h/api/user_info?<masked> done"},
      {"url: \"http://h/api/pay_slip/?username=u1&key=1\"", "url: \"http://h/api/pay_slip/?<masked>\""},
      {"GET http://h/api/likes?resource_id=1-1", "GET http://h/api/likes?resource_id=1-1"},
      {"user_info without a query", "user_info without a query"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppMaskCredentialQueries(c.in), c.out);
}

}  // namespace
}  // namespace app_test
