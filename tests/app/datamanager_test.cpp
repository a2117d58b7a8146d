// DataManager against a copy of the built seed database and the local service.
#include <gtest/gtest.h>

#include <algorithm>

#include "Datastore/Elements/JsonObjectElement.h"
#include "app/services/DataManager.h"
#include "app/services/UserManager.h"
#include "app/startup/AppSecrets.h"
#include "service/ServiceStore.h"
#include "tests/app/AppServicesFixture.h"

namespace app_test {
namespace {

using platform::Array;
using platform::Dictionary;

// The DataManager singleton reads its stores from the shared context at call time, so each test
// sees the fresh database copy that SetUp installed.
class DataManagerTest : public AppServicesTest {
 protected:
  DataManager& data() { return DataManager::sharedInstance(); }

  // The local rows of a schema, all of them, as elements.
  std::shared_ptr<ArrayElement> rows(const std::string& schema) {
    // Uses the short overload, with no ordering, limit or offset; gives null when the call fails.
    Outcome outcome = run([&](auto s, auto f) { data().allRecordsFromLocalDatabaseWithSchema(schema, s, f); });
    return outcome.array();
  }
  // The channel element with that identifier (from the local store).
  DataElementPtr channel(int id) {
    // When no channel has that id, this adds a failure and returns null, and callers pass the null
    // on to DataManager.
    auto all = rows("Channels");
    for (const DataElementPtr& c : all->values())
      if (text(c, "channelId") == std::to_string(id)) return c;
    ADD_FAILURE() << "no channel " << id;
    return nullptr;
  }
  // Builds an in-memory element from the members, for arguments that need not exist in any store.
  static DataElementPtr element(Dictionary members) { return JsonObjectElement::elementWithDictionary(members); }

  // The defaults are credentials the service accepts in these tests; returns false on a refused
  // login or a timeout.
  bool login(const std::string& user = "u1", const std::string& password = "tollivance-u1") {
    bool finished = false, succeeded = false;
    UserManager::sharedInstance().loginWithUsername(user, password, [&](bool ok, const Value&) {
      finished = true;
      succeeded = ok;
    });
    EXPECT_TRUE(waitFor([&] { return finished; }));
    return succeeded;
  }
};

TEST_F(DataManagerTest, ListingArgumentsDecideOrderingLimitAndOffset) {
  // Direction 0 sorts ascending, 1 descending, and any other value or a null field keeps table
  // order. A limit or offset of -1 means none, and fractions are truncated: limit 2.9 and offset
  // 1.7 over 8..1 skip one row and take two, giving 7 and 6.
  struct Case {
    std::optional<std::string> field;
    int direction;
    double limit, offset;
    std::vector<std::string> ids;
  } cases[] = {
      {"sequence", 0, -1, -1, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {"sequence", 1, -1, -1, {"8", "7", "6", "5", "4", "3", "2", "1"}},
      {"sequence", 1, 3, -1, {"8", "7", "6"}},
      {"sequence", 1, 2, 3, {"5", "4"}},
      {"sequence", 1, 2.9, 1.7, {"7", "6"}},  // truncated toward zero
      {"sequence", 0, 0, -1, {}},             // a limit of 0 is a limit
      {"sequence", 2, 2, -1, {"1", "2"}},     // no ordering: table order
      {"sequence", -1, 2, -1, {"1", "2"}},
      {std::nullopt, 1, 2, -1, {"1", "2"}},
  };
  for (const Case& c : cases) {
    // Names the case in failure output, since all cases share one loop.
    SCOPED_TRACE(c.field.value_or("(nil)") + " " + std::to_string(c.direction) + " " + std::to_string(c.limit) + " " +
                 std::to_string(c.offset));
    Outcome outcome = run([&](auto s, auto f) {
      data().allRecordsFromLocalDatabaseWithSchema("Channels", c.field, c.direction, c.limit, c.offset, s, f);
    });
    // ASSERT ends the loop at the first case whose call did not succeed.
    ASSERT_EQ(outcome.successes, 1);
    EXPECT_EQ(outcome.schema, "Channels");
    EXPECT_EQ(column(outcome.array(), "channelId"), c.ids);
  }
  // The home screen's call: every channel by sequence, names included.
  Outcome home = run([&](auto s, auto f) {
    data().allRecordsFromLocalDatabaseWithSchema("Channels", std::string("sequence"), 0, -1, -1, s, f);
  });
  // In ascending sequence order, the first channel name and the last title are fixed by the seed.
  EXPECT_EQ(column(home.array(), "name").front(), "公司新闻");
  EXPECT_EQ(column(home.array(), "title").back(), "Community");
}

TEST_F(DataManagerTest, ListingWithoutSchemaCallsNoBlockAndWithoutStoreFails) {
  // Neither overload calls a block when there is no schema, so the shared outcome stays not done.
  Outcome outcome;
  data().allRecordsFromLocalDatabaseWithSchema(std::nullopt, outcome.success(), outcome.failure());
  data().allRecordsFromLocalDatabaseWithSchema(std::nullopt, std::string("sequence"), 0, -1, -1, outcome.success(),
                                               outcome.failure());
  EXPECT_FALSE(outcome.done());

  // With the store in place, the same kind of call succeeds; the seed has 3 categories.
  EXPECT_EQ(rows("Categories")->count(), 3u);

  // Once the store is removed from the context, the failure arrives before the call returns, since
  // run() is not used here. It carries DataManager's own domain and code.
  context->setSqliteStore(nullptr);
  Outcome noStore;
  data().allRecordsFromLocalDatabaseWithSchema("Categories", noStore.success(), noStore.failure());
  ASSERT_EQ(noStore.failures, 1);
  EXPECT_EQ(noStore.error->domain, kDataManagerErrorDomain);
  EXPECT_EQ(noStore.error->code, kDataManagerNoStore);
}

TEST_F(DataManagerTest, SearchTakesTheTextLiterally) {
  // Quotes, % and _ must match as characters, not as SQL or pattern syntax: "_" finds no title,
  // and "15%" finds only the title containing that text.
  struct Case {
    std::string text;
    std::vector<std::string> titles;
  } cases[] = {
      {"Workers'", {"Workers' Day schedule announced"}},
      {"' OR '1'='1", {}},
      {"15%", {"Output up 15% at the spinning mill"}},
      {"_", {}},
      {"节能", {"节能改造项目通过验收"}},
      {"leaders' workshop", {"Team leaders' workshop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome outcome = run([&](auto s, auto f) { data().searchArticlesInTitleOrContentWithText(c.text, s, f); });
    ASSERT_EQ(outcome.successes, 1);
    EXPECT_EQ(outcome.schema, "Articles");
    EXPECT_EQ(column(outcome.array(), "title"), c.titles);
  }
  // A match in a text block; distinct articles by title.
  Outcome content =
      run([&](auto s, auto f) { data().searchArticlesInTitleOrContentWithText("The project has been running", s, f); });
  // The article list holds 30 distinct titles, sorted ascending.
  std::vector<std::string> titles = column(content.array(), "title");
  EXPECT_EQ(titles.size(), 30u);
  EXPECT_TRUE(std::is_sorted(titles.begin(), titles.end()));
  // The empty text matches every article with a content block.
  Outcome all = run([&](auto s, auto f) { data().searchArticlesInTitleOrContentWithText("", s, f); });
  EXPECT_EQ(all.array()->count(), 60u);
}

TEST_F(DataManagerTest, ChannelsByName) {
  // Names match on a part: "管理" finds "质量管理".
  Outcome outcome = run([&](auto s, auto f) { data().getChannelsWithName("管理", s, f); });
  EXPECT_EQ(column(outcome.array(), "name"), std::vector<std::string>{"质量管理"});
}

TEST_F(DataManagerTest, CategoryLinksOfChannelsAndCategories) {
  // Answers at once as a bool; both an id with no links and an element without channelId give
  // false.
  EXPECT_TRUE(data().hasCategoryForChannel(channel(1)));
  EXPECT_FALSE(data().hasCategoryForChannel(element({{"channelId", 99}})));
  EXPECT_FALSE(data().hasCategoryForChannel(element({{"name", "no id"}})));

  // The first category in table order is the news one, and its links come back with channels 7, 2
  // and 1.
  DataElementPtr news = rows("Categories")->valueAtIndex(0);
  ASSERT_EQ(text(news, "name"), "新闻资讯");
  Outcome links = run([&](auto s, auto f) { data().getCategoryChannelListForCategory(news, s, f); });
  ASSERT_EQ(links.successes, 1);
  // Each link row carries its channel, read through "channel/" member paths.
  EXPECT_EQ(column(links.array(), "channel/channelId"), (std::vector<std::string>{"7", "2", "1"}));
  EXPECT_EQ(column(links.array(), "channel/name"), (std::vector<std::string>{"Vantor Global", "行业动态", "公司新闻"}));

  // A category without its key asks for nothing rather than for every link.
  Outcome none = run([&](auto s, auto f) { data().getCategoryChannelListForCategory(element({{"name", "x"}}), s, f); });
  ASSERT_EQ(none.failures, 1);
  EXPECT_EQ(none.error->code, kDataManagerBadArgument);
}

TEST_F(DataManagerTest, ChannelArticlesNewestFirstWithTheirArticles) {
  // Channel 1's articles come newest first: ids 57 down to 1 in steps of 8.
  Outcome outcome = run([&](auto s, auto f) { data().getChannelArticleListForChannelObject(channel(1), s, f); });
  ASSERT_EQ(outcome.successes, 1);
  EXPECT_EQ(outcome.schema, "ChannelArticles");
  EXPECT_EQ(column(outcome.array(), "article/articleId"),
            (std::vector<std::string>{"57", "49", "41", "33", "25", "17", "9", "1"}));
  // Image paths are relative to the service.
  EXPECT_EQ(text(outcome.array()->valueAtIndex(0), "article/image"), "/images/articles/57.png");

  // A channel in two ways of listing: by article date, and by link date, which always answers.
  Outcome global = run([&](auto s, auto f) { data().getChannelArticleListForChannelObject(channel(7), s, f); });
  std::vector<std::string> dates = column(global.array(), "article/articleDate");
  EXPECT_EQ(dates.size(), 17u);
  // Sorted under reverse iterators means the dates run newest first.
  EXPECT_TRUE(std::is_sorted(dates.rbegin(), dates.rend()));
  Outcome byLink = run([&](auto s, auto f) { data().getChannelArticleListForChannel(channel(7), s, f); });
  ASSERT_EQ(byLink.successes, 1);
  EXPECT_EQ(byLink.array()->count(), 17u);

  // A null channel fails rather than listing every link.
  Outcome noChannel = run([&](auto s, auto f) { data().getChannelArticleListForChannelObject(nullptr, s, f); });
  EXPECT_EQ(noChannel.failures, 1);
}

TEST_F(DataManagerTest, ArticleDetailReadsTheIdentifierAsANumber) {
  // Only whole numbers count: "12" and 12 both find article 12, while "12abc" and a missing id are
  // refused as bad arguments.
  struct Case {
    Value articleId;
    std::vector<std::string> ids;  // empty: refused
  } cases[] = {
      {Value("12"), {"12"}},
      {Value(12), {"12"}},
      {Value("12abc"), {}},
      {Value(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.articleId.description());
    Dictionary members;
    // A null Value in a case stands for leaving the member out.
    if (!c.articleId.isNull()) members.set("articleId", c.articleId);
    Outcome outcome = run([&](auto s, auto f) { data().getArticleDetailForArticle(element(members), s, f); });
    if (c.ids.empty()) {
      ASSERT_EQ(outcome.failures, 1);
      EXPECT_EQ(outcome.error->code, kDataManagerBadArgument);
    } else {
      ASSERT_EQ(outcome.successes, 1);
      EXPECT_EQ(column(outcome.array(), "articleId"), c.ids);
    }
  }
}

TEST_F(DataManagerTest, ArticleContentsInReadingOrder) {
  // Content blocks come back in reading order, and the first text block of article 7 holds the 15%
  // sentence.
  Outcome seven = run([&](auto s, auto f) { data().getArticleContentForArticle(element({{"articleId", "7"}}), s, f); });
  EXPECT_EQ(column(seven.array(), "type"), (std::vector<std::string>{"text", "image", "text"}));
  EXPECT_NE(text(seven.array()->valueAtIndex(0), "textContent").find("Output up 15%"), std::string::npos);
  // The id also works as a number; the second block of article 10 is an image with a relative url.
  Outcome ten = run([&](auto s, auto f) { data().getArticleContentForArticle(element({{"articleId", 10}}), s, f); });
  EXPECT_EQ(column(ten.array(), "type"), (std::vector<std::string>{"text", "image", "text", "image"}));
  EXPECT_EQ(text(ten.array()->valueAtIndex(1), "url"), "/images/articles/10-2.png");
  // An element without articleId fails.
  Outcome none = run([&](auto s, auto f) { data().getArticleContentForArticle(element({}), s, f); });
  EXPECT_EQ(none.failures, 1);
}

TEST_F(DataManagerTest, FilterNameOfTheLatestCategoryLink) {
  struct Case {
    int channel;
    std::string filterName;  // empty: none found
  } cases[] = {{1, "news"}, {2, "culture"}, {6, ""}, {7, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    Outcome outcome = run([&](auto s, auto f) { data().getFilterNameForChannel(channel(c.channel), s, f); });
    EXPECT_EQ(outcome.schema, "Categories");
    if (c.filterName.empty()) {
      ASSERT_EQ(outcome.failures, 1);
      ASSERT_TRUE(outcome.error.has_value());
      EXPECT_EQ(outcome.error->code, kDataManagerNotFound);
    } else {
      ASSERT_EQ(outcome.successes, 1);
      // On success the result is a single primitive holding the name, not an array.
      auto primitive = outcome.result->asPrimitiveElement();
      ASSERT_TRUE(primitive);
      EXPECT_EQ(primitive->valueAsString(), c.filterName);
    }
  }
}

TEST_F(DataManagerTest, PaySlipsNeedTheStoredPasswordAndKeepItOutOfTheLogs) {
  defaults().setObject(Value("u1"), kUserNameKey);
  // A password in the user defaults is not where the secret lives.
  defaults().setObject(Value("tollivance-u1"), kSecretPasswordKey);
  // Without the secret stored, the call fails before any request reaches the service, with code
  // 999 in the missing-parameters domain.
  Outcome missing = run([&](auto s, auto f) { data().getDataEPaySlipOnSuccess(s, f); });
  ASSERT_EQ(missing.failures, 1);
  EXPECT_EQ(missing.error->domain, kMissingParametersDomain);
  EXPECT_EQ(missing.error->code, 999);
  EXPECT_EQ(missing.schema, "pay_slip");
  EXPECT_TRUE(apiRequests().empty());

  ASSERT_TRUE(login());
  // Only the password stored through AppSecrets under the same key lets the call go out.
  ASSERT_TRUE(AppSecrets::setSecret("tollivance-u1", kSecretPasswordKey));
  // Clears the requests the login made, so only the pay-slip call is counted.
  service->clearReceivedRequests();
  Outcome slips = run([&](auto s, auto f) { data().getDataEPaySlipOnSuccess(s, f); });
  ASSERT_EQ(slips.successes, 1) << (slips.error ? slips.error->description() : "");
  // Fifteen slips: periods 1 to 12, then 1 to 3.
  EXPECT_EQ(column(slips.array(), "fperiod"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "1", "2", "3"}));
  EXPECT_EQ(column(slips.array(), "fyear").front(), "2025");
  DataElementPtr first = slips.array()->valueAtIndex(0);
  EXPECT_EQ(text(first, "user_info/fempcode"), "10001");
  EXPECT_EQ(text(first, "income_info/basicpay"), "5200");
  EXPECT_EQ(text(first, "benefit_info/yearsofserviceaward"), "200.00");
  EXPECT_FALSE(text(first, "deduction_info/total_deduction").empty());
  EXPECT_FALSE(text(first, "working_hours_info/ot_hours_statutoryholidays").empty());

  auto requests = apiRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The query carries the user name, the password and the key; the loop below checks that neither
  // of the last two shows up in any log line.
  EXPECT_EQ(requests[0].target, "/api/pay_slip?username=u1&password=tollivance-u1&key=40918736");
  for (const std::string& line : logs()) {
    EXPECT_EQ(line.find("tollivance-u1"), std::string::npos) << line;
    EXPECT_EQ(line.find("40918736"), std::string::npos) << line;
  }
}

TEST_F(DataManagerTest, TaskTypesLocationsAndDepartments) {
  ASSERT_TRUE(login());
  Outcome tasks = run([&](auto s, auto f) { data().getTasksOnSuccess(s, f); });
  ASSERT_EQ(tasks.successes, 1);
  EXPECT_EQ(column(tasks.array(), "name"), (std::vector<std::string>{"在职证明", "收入证明", "社保缴纳证明"}));
  EXPECT_EQ(text(tasks.array()->valueAtIndex(0), "usages[1]/description"), "子女入学");

  Outcome locations = run([&](auto s, auto f) { data().getLocationsOnSuccess(s, f); });
  EXPECT_EQ(column(locations.array(), "location_id"), (std::vector<std::string>{"1", "2", "3"}));

  // Location 2 has two departments; a null id gives all five.
  Outcome second = run([&](auto s, auto f) { data().getLocationDepartmentsByLocationId(Value(2), s, f); });
  EXPECT_EQ(column(second.array(), "name"), (std::vector<std::string>{"质量部", "财务部"}));
  Outcome every = run([&](auto s, auto f) { data().getLocationDepartmentsByLocationId(Value(), s, f); });
  EXPECT_EQ(every.array()->count(), 5u);
}

TEST_F(DataManagerTest, RequestsOfTheLoggedInUserOnly) {
  // Without a login the call fails with code 999 and sends nothing to /api/.
  Outcome nobody = run([&](auto s, auto f) { data().getRequests(s, f); });
  ASSERT_EQ(nobody.failures, 1);
  EXPECT_EQ(nobody.error->code, 999);
  EXPECT_EQ(nobody.schema, "requests");
  EXPECT_TRUE(apiRequests().empty());

  ASSERT_TRUE(login());
  service->clearReceivedRequests();
  Outcome mine = run([&](auto s, auto f) { data().getRequests(s, f); });
  ASSERT_EQ(mine.successes, 1) << (mine.error ? mine.error->description() : "");
  EXPECT_EQ(column(mine.array(), "status"), (std::vector<std::string>{"0", "1", "2", "2", "2"}));
  EXPECT_EQ(column(mine.array(), "task/name"),
            (std::vector<std::string>{"在职证明", "收入证明", "在职证明", "收入证明", "社保缴纳证明"}));
  EXPECT_EQ(text(mine.array()->valueAtIndex(2), "reject_reason"), "请补充身份证复印件");
  auto requests = apiRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The user filter is 10001, the same value the pay slips show as fempcode. The brackets and $
  // are percent-encoded, the comma list is not, and expanding task gives each row its task/name.
  EXPECT_EQ(requests[0].target, "/api/requests?user=10001&status%5Bin%5D=0,1,2&%24expand=task");
}

TEST_F(DataManagerTest, CreatedRequestIsPosted) {
  ASSERT_TRUE(login());
  Dictionary body{{"requester_name", "张伟"},
                  {"requester_salary_date", 0},
                  {"requester_location", 1},
                  {"requester_location_department", 11},
                  {"task", 2},
                  {"usage", 2},
                  {"receive_method", 1},
                  {"receive_address", "第一分厂行政楼201室"},
                  {"phone", "13800000000"},
                  {"remark", "加急"},
                  {"status", 0}};
  // The created element comes back with the posted members, such as remark.
  Outcome created = run([&](auto s, auto f) { data().createElementeRequest(element(body), s, f); });
  ASSERT_EQ(created.successes, 1) << (created.error ? created.error->description() : "");
  EXPECT_EQ(text(created.result, "remark"), "加急");
  auto requests = apiRequests();
  ASSERT_FALSE(requests.empty());
  // The last /api/ request is the POST to the collection.
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().path, "/api/requests");
}

// Runs the channel synchronisation to its end: "" on success, else the failure.
std::string syncChannels(DataManager& data) {
  bool finished = false;
  std::string failure;
  // The failure block also receives an element, which is ignored here; both blocks must report the
  // Channels schema.
  data.syncChannelsOnSuccess(
      [&](const std::string& schema) {
        finished = true;
        EXPECT_EQ(schema, "Channels");
      },
      [&](const DataElementPtr&, const std::optional<Error>& error, const std::string& schema) {
        finished = true;
        EXPECT_EQ(schema, "Channels");
        failure = error ? error->description() : "(no error)";
      });
  // On a timeout the failure text stays empty, so the caller sees "" while this EXPECT fails.
  EXPECT_TRUE(platform::runMainUntil([&] { return finished; }, 20));
  return failure;
}

TEST_F(DataManagerTest, FirstChannelSynchronisationStartsAtTheReferenceDate) {
  ASSERT_TRUE(login());
  const std::string key = "lastSyncDate_Channels";
  // No date is stored before the first synchronisation.
  EXPECT_TRUE(defaults().objectForKey(key).isNull());
  // Every local channel changed after 2001, and so did the service's: the service refuses.
  std::string failure = syncChannels(data());
  EXPECT_NE(failure.find("409"), std::string::npos) << failure;
  // The synchronisation is the last /api/ request, a PUT.
  auto sync = apiRequests().back();
  EXPECT_EQ(sync.method, "PUT");
  EXPECT_EQ(sync.path, "/api/channels/synchronize");
  // Even though the service refused, the key now holds the reference date the first
  // synchronisation started from.
  EXPECT_EQ(defaults().objectForKey(key).asDate(), platform::Date::fromTimeIntervalSince1970(978307200.0));
}

TEST_F(DataManagerTest, ChannelSynchronisationBringsTheServicesChanges) {
  // A month after the service was seeded; the last synchronisation was yesterday.
  tollivance_test::clock().advance(30 * 86400.0);
  ASSERT_TRUE(login());
  const std::string key = "lastSyncDate_Channels";
  // One day before the advanced clock.
  const platform::Date since = platform::Date::now().dateByAddingTimeInterval(-86400.0);
  defaults().setObject(Value(since), key);
  auto spec = service->store().resource("channels");
  ASSERT_TRUE(spec);
  // Changes channel 9's title on the service, so the synchronisation has a change to bring.
  service->store().update(*spec, "9", service::Json{{"title", "Notices and circulars"}});

  EXPECT_EQ(syncChannels(data()), "");
  // On success the key moves to now; the test clock has not moved since the advance.
  EXPECT_EQ(defaults().objectForKey(key).asDate(), platform::Date::now());
  std::vector<std::string> titles = column(rows("Channels"), "title");
  // Still 9 channels: the change updates a row rather than adding one, and channel 9 is last in
  // table order.
  ASSERT_EQ(titles.size(), 9u);
  EXPECT_EQ(titles.back(), "Notices and circulars");
}

}  // namespace
}  // namespace app_test
