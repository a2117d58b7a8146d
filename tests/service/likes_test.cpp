/*
 * Tests the likes API against a running service. Each user's like of a resource id is stored as a
 * pair, and reads answer one aggregate per resource: the caller's liked flag and the total
 * like_count. The fixture signs in u1 and u2 so one user's view can be set against another's. The
 * cases cover liking again without a second count, unliking only one's own like, filters, ordering
 * and paging with Content-Range, refusals with their status codes, and likes kept in a data
 * directory across a restart.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Sandbox.h"
#include "tests/service/ServiceTestSupport.h"

namespace service_test {
namespace {

// The seed: "1-1" liked by u1, u2, u3; "1-2" by u2; "1-3" by u2 and u3.
class LikesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    u1 = passwordGrant();
    u2 = passwordGrant("u2", "tollivance-u2");
  }
  // The aggregate of one resource as `grant` reads it through the list query.
  Json likeOf(const Grant& grant, const std::string& id) {
    auto res = signedGet(grant, "/api/likes?resource_id%5Bin%5D=" + id);
    EXPECT_EQ(res->status, 200) << res->body;
    Json records = json(res);
    return records.empty() ? Json(nullptr) : records[0];
  }
  // The aggregate as the tests expect it. liked is from the reader's view, and count is the total
  // over all users.
  static Json like(const std::string& id, bool liked, int count) {
    return Json{{"resource_id", id}, {"liked", liked}, {"like_count", count}};
  }
  Grant u1;
  Grant u2;
};

TEST_F(LikesTest, EveryUserLikesOnceAndUnlikesOnlyTheirOwn) {
  auto first = signedSend(u1, "POST", "/api/likes", Json{{"resource_id", "1-42"}});
  ASSERT_EQ(first->status, 201) << first->body;
  EXPECT_EQ(json(first), like("1-42", true, 1));
  auto second = signedSend(u2, "POST", "/api/likes", Json{{"resource_id", "1-42"}});
  ASSERT_EQ(second->status, 201) << second->body;
  EXPECT_EQ(json(second), like("1-42", true, 2));
  // Liking again counts once.
  auto again = signedSend(u2, "POST", "/api/likes", Json{{"resource_id", "1-42"}});
  // A repeated like answers 200 instead of 201, and the count stays at 2.
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json(again), like("1-42", true, 2));
  EXPECT_EQ(likeOf(u1, "1-42"), like("1-42", true, 2));
  EXPECT_EQ(likeOf(u2, "1-42"), like("1-42", true, 2));

  // After u1 unlikes, the count drops to 1 for both users; only u1's liked flag turns false.
  auto unliked = signedSend(u1, "DELETE", "/api/likes/1-42");
  ASSERT_EQ(unliked->status, 200) << unliked->body;
  EXPECT_EQ(json(unliked), like("1-42", false, 1));
  EXPECT_EQ(likeOf(u1, "1-42"), like("1-42", false, 1));
  EXPECT_EQ(likeOf(u2, "1-42"), like("1-42", true, 1));

  // u1 no longer likes it: deleting again, or a like u1 never had, changes nothing.
  for (const char* id : {"1-42", "1-2"}) {
    SCOPED_TRACE(id);
    auto res = signedSend(u1, "DELETE", std::string("/api/likes/") + id);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  EXPECT_EQ(likeOf(u2, "1-42"), like("1-42", true, 1));
  EXPECT_EQ(likeOf(u2, "1-2"), like("1-2", true, 1));

  // The last like gone, nobody likes it: no record.
  EXPECT_EQ(json(signedSend(u2, "DELETE", "/api/likes/1-42")), like("1-42", false, 0));
  EXPECT_EQ(likeOf(u2, "1-42"), Json(nullptr));
  EXPECT_EQ(signedGet(u2, "/api/likes/1-42")->status, 404);
}

TEST_F(LikesTest, ReadsAnswerOneAggregatePerLikedResource) {
  struct Case {
    const char* name;
    std::string target;
    bool signedIn;
    Json records;
    const char* contentRange;
  };
  // The "list" case asks for 1-3, 1-9, 1-1 and 1-3. 1-9 has no likes and is left out, and the
  // repeated 1-3 is answered once. That gives two records sorted by id, with Content-Range "items
  // 0-1/2". "paged" skips one of three records and returns the second, giving "items 1-1/3".
  const Case cases[] = {
      {"list", "/api/likes?resource_id%5Bin%5D=1-3,1-9,1-1,1-3", true,
       Json::array({like("1-1", true, 3), like("1-3", false, 2)}), "items 0-1/2"},
      {"equality", "/api/likes?resource_id=1-2", true, Json::array({like("1-2", false, 1)}), nullptr},
      {"empty list", "/api/likes?resource_id%5Bin%5D=", true, Json::array(), "items */0"},
      {"all", "/api/likes", true, Json::array({like("1-1", true, 3), like("1-2", false, 1), like("1-3", false, 2)}),
       "items 0-2/3"},
      {"unsigned", "/api/likes?resource_id%5Bin%5D=1-1", false, Json::array({like("1-1", false, 3)}), nullptr},
      {"by count", "/api/likes?like_count%5Bgt%5D=1&$orderby=like_count", true,
       Json::array({like("1-3", false, 2), like("1-1", true, 3)}), "items 0-1/2"},
      {"own likes", "/api/likes?liked=true", true, Json::array({like("1-1", true, 3)}), nullptr},
      {"paged", "/api/likes?$limit=1&$offset=1", true, Json::array({like("1-2", false, 1)}), "items 1-1/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsigned reads show liked false for every resource but keep the true counts.
    auto res = c.signedIn ? signedGet(u1, c.target) : client->Get(c.target);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json(res), c.records);
    if (c.contentRange) {
      EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
    }
  }
  auto one = signedGet(u1, "/api/likes/1-1");
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(json(one), like("1-1", true, 3));
}

TEST_F(LikesTest, RefusesWhatIsNotALikeOfTheCaller) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Json body;
    int status;
  };
  // A body naming another user is 401. Changing or replacing a like, and synchronize, are 405
  // because likes change only through POST and DELETE.
  const Case cases[] = {
      {"no resource_id", "POST", "/api/likes", Json{{"liked", true}}, 400},
      {"resource_id not text", "POST", "/api/likes", Json{{"resource_id", 42}}, 400},
      {"empty resource_id", "POST", "/api/likes", Json{{"resource_id", ""}}, 400},
      {"overlong resource_id", "POST", "/api/likes", Json{{"resource_id", std::string(300, '1')}}, 400},
      {"not an object", "POST", "/api/likes", Json::array({"1-1"}), 400},
      {"in another's name", "POST", "/api/likes", Json{{"resource_id", "1-77"}, {"username", "u2"}}, 401},
      {"change a like", "PUT", "/api/likes/1-1", Json{{"like_count", 0}}, 405},
      {"replace a like", "POST", "/api/likes/1-1", Json{{"liked", false}}, 405},
      {"synchronise", "PUT", "/api/likes/synchronize", Json{{"delete", Json::array({"1-1"})}}, 405},
      {"query on the pairs' user", "GET", "/api/likes?username=u2", nullptr, 400},
      {"expansion", "GET", "/api/likes?%24expand=resource_id", nullptr, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.method == "GET" ? signedGet(u1, c.target) : signedSend(u1, c.method, c.target, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  // Writes need a signed-in user.
  EXPECT_EQ(client->Post("/api/likes", R"({"resource_id":"1-1"})", "application/json")->status, 401);
  EXPECT_EQ(client->Delete("/api/likes/1-1")->status, 401);
  // Nothing changed.
  EXPECT_EQ(json(signedGet(u1, "/api/likes")),
            Json::array({like("1-1", true, 3), like("1-2", false, 1), like("1-3", false, 2)}));
}

TEST_F(LikesTest, LikesOutliveARestart) {
  // A named data directory means the second startService reads the same store that the first one
  // wrote.
  auto options = defaultOptions("likes-data");
  startService(options);
  u1 = passwordGrant();
  u2 = passwordGrant("u2", "tollivance-u2");
  ASSERT_EQ(signedSend(u1, "POST", "/api/likes", Json{{"resource_id", "1-5"}})->status, 201);
  ASSERT_EQ(signedSend(u2, "POST", "/api/likes", Json{{"resource_id", "1-5"}})->status, 201);
  ASSERT_EQ(signedSend(u2, "DELETE", "/api/likes/1-1")->status, 200);

  startService(options);
  Grant again = passwordGrant("u2", "tollivance-u2");
  // 1-1 had three likes before u2 removed theirs, leaving 2. 1-5 was liked by u1 and u2, giving 2.
  // Records come sorted by resource id.
  EXPECT_EQ(json(signedGet(again, "/api/likes?resource_id%5Bin%5D=1-5,1-1")),
            Json::array({like("1-1", false, 2), like("1-5", true, 2)}));
}

}  // namespace
}  // namespace service_test
