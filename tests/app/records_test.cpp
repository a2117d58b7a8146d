// The app's records over the built seed database, and the seed content itself.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include "Datastore/Elements/ForeignCollectionElement.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "app/models/CoreRecords.h"
#include "app/models/NewsRecords.h"
#include "app/models/PaySlipRecords.h"
#include "app/services/DataManager.h"
#include "tests/app/AppServicesFixture.h"

namespace app_test {
namespace {

using platform::Dictionary;

// Rows of a statement on the database file, each row's columns joined by "|".
std::vector<std::string> query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // The database is opened read-only. On failure the handle is still closed, since SQLite may hand
  // back a handle even when the open fails.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  // A failed prepare is recorded but not fatal: the statement stays null, the loop is skipped, and
  // finalizing a null statement does nothing, so the result is an empty vector.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i) row += "|";
      const unsigned char* text = sqlite3_column_text(statement, i);
      // SQL NULL is written as the text "NULL", so a row (1, NULL) comes out as "1|NULL", and
      // count(*) comes out as "0".
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Opens read-write, unlike query. If the open fails, the ASSERT returns from this void helper
// before exec runs; an exec failure adds the SQLite message.
void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class RecordsTest : public AppServicesTest {
 protected:
  // Reads every row of the schema's table through the data manager's asynchronous call, expects
  // exactly one success, and returns the array that success carried.
  std::shared_ptr<ArrayElement> local(const std::string& schema) {
    Outcome outcome =
        run([&](auto s, auto f) { DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(schema, s, f); });
    EXPECT_EQ(outcome.successes, 1) << schema;
    return outcome.array();
  }
};

// Each record class is looked up by name and must report its table, its identity property (none
// for the five tables listed without one), and metadata from its annotation file.
TEST_F(RecordsTest, TablesAndKeys) {
  struct Case {
    const char* name;
    const char* table;
    std::optional<std::string> identity;
  } cases[] = {
      {"Channels", "channels", "channelId"},
      {"Categories", "categories", "categoryId"},
      {"CategoryChannels", "category_channels", "cateChanId"},
      {"UserChannels", "user_channels", "userChannelId"},
      {"Roles", "roles", "roleId"},
      {"Departments", "departments", "departmentId"},
      {"BenefitInfo", "benefit_info", std::nullopt},
      {"Articles", "articles", "articleId"},
      {"ChannelArticles", "channel_articles", "chanArtId"},
      {"ArticleContents", "article_contents", "artContId"},
      {"Likes", "likes", "likeId"},
      {"PaySlip", "epay_slip", std::nullopt},
      {"Users", "user_info", "username"},
      {"WorkingHoursInfo", "working_hours_info", std::nullopt},
      {"DeductionInfo", "deduction_info", std::nullopt},
      {"IncomeInfo", "income_info", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelClass* cls = ModelClass::named(c.name);
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls->tableName(), c.table);
    EXPECT_EQ(cls->identity(), c.identity);
    EXPECT_FALSE(cls->metadata().isNull()) << "no annotation file";
  }
  // like_id is declared INTEGER PRIMARY KEY, which lets SQLite number rows stored without a key;
  // the later Likes test relies on this.
  EXPECT_EQ(*ModelClass::named("Likes")->createTableSQL(),
            "CREATE TABLE IF NOT EXISTS likes (\"like_count\" INTEGER NOT NULL,\"like_id\" INTEGER PRIMARY KEY,"
            "\"article_id\" VARCHAR(200) NOT NULL)");
  // Articles gives no create statement, so its table can only come from the database itself.
  EXPECT_FALSE(ModelClass::named("Articles")->createTableSQL().has_value());
  // Properties whose plain names belong to the record base keep their names in the mapping.
  EXPECT_TRUE(ModelClass::named("Roles")->findProperty("description"));
  EXPECT_TRUE(ModelClass::named("Users")->findProperty("className"));
  EXPECT_TRUE(ModelClass::named("PaySlip")->findProperty("bennefitInfo"));
}

TEST_F(RecordsTest, RowsMapToTheirRecords) {
  // A category without a filter name maps to a record without one.
  auto categories = local("Categories");
  // The seed has three categories; the third is the one without a filter name, and its record has
  // no filterName value at all.
  ASSERT_EQ(categories->count(), 3u);
  EXPECT_EQ(text(categories->valueAtIndex(0), "filterName"), "news");
  auto production = categories->valueAtIndex(2)->asObjectElement();
  EXPECT_EQ(text(production, "name"), "生产运营");
  EXPECT_FALSE(production->valueForProperty("filterName"));

  // A channel's article links stay empty until refreshed, then come newest first.
  auto channels = local("Channels");
  auto links = std::dynamic_pointer_cast<ForeignCollectionElement>(
      channels->valueAtIndex(0)->asObjectElement()->valueForProperty("channelArticles"));
  ASSERT_TRUE(links);
  // The link collection starts empty and only loads on refresh; after refresh the seed gives this
  // channel eight articles, with the newest first.
  EXPECT_EQ(links->count(), 0u);
  links->refresh();
  ASSERT_EQ(links->count(), 8u);
  EXPECT_EQ(text(links->valueAtIndex(0), "article/title"), "Green finishing wins an award");

  // A category's channel links, with their channels.
  auto categoryLinks = std::dynamic_pointer_cast<ForeignCollectionElement>(
      categories->valueAtIndex(1)->asObjectElement()->valueForProperty("categoryChannel"));
  ASSERT_TRUE(categoryLinks);
  categoryLinks->refresh();
  EXPECT_EQ(column(categoryLinks, "channel/name"),
            (std::vector<std::string>{"行业动态", "公益活动", "培训学习", "员工风采"}));

  // The content database carries no people and no organisation: rows of such tables, where a
  // database has them, map to their records all the same.
  for (const char* table : {"departments", "roles", "user_channels"})
    EXPECT_EQ(query(databasePath, std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"});
  // The seed leaves these tables empty, so rows are inserted straight into the file to check that
  // they map all the same.
  execute(databasePath,
          "INSERT INTO departments VALUES (1, 0, 1, 1, '人力资源部'), (2, 0, 1, 1, '生产部');"
          "INSERT INTO roles VALUES (1, 1, 1, '普通员工', 'news'), (2, 1, 1, '人事专员', 'news admin');"
          "INSERT INTO user_channels VALUES (1, 1, 1, 'x1', 1), (2, 1, 1, 'x1', 3);");
  // Departments come back in insertion order, and the second role's description is the text in the
  // fourth inserted column.
  EXPECT_EQ(column(local("Departments"), "name"), (std::vector<std::string>{"人力资源部", "生产部"}));
  EXPECT_EQ(text(local("Roles")->valueAtIndex(1), "description"), "人事专员");
  auto userChannels = local("UserChannels");
  ASSERT_EQ(userChannels->count(), 2u);
  auto link = userChannels->valueAtIndex(0)->asObjectElement();
  auto channel = link->valueForProperty("channel");
  ASSERT_TRUE(channel);
  // The first user-channel row resolves its channel property to the full channel record whose id
  // is 1.
  EXPECT_EQ(text(channel, "channelId"), "1");
}

TEST_F(RecordsTest, LikesTableKeepsItsRowsAndNumbersNewOnes) {
  auto store = context->sqliteStore();
  store->createTableForSchema("Likes");
  // createTableForSchema on a table that already exists leaves its five seed rows untouched.
  EXPECT_EQ(local("Likes")->count(), 5u);  // the table existed: nothing changed

  // Like counts as the article lists store them: a JSON element without a key, twice.
  for (int count : {4, 6}) {
    // Each element is stored with no key (an empty Value), so the store inserts a new row. With
    // five rows already present, the counts 4 and 6 get like_id 6 and 7.
    Outcome stored = run([&](auto s, auto f) {
      store->updateElement(
          JsonObjectElement::elementWithDictionary(Dictionary{{"like_count", count}, {"article_id", "30"}}), Value(),
          "Likes", s, f);
    });
    ASSERT_EQ(stored.successes, 1) << (stored.error ? stored.error->description() : "");
  }
  EXPECT_EQ(query(databasePath, "SELECT like_id, like_count FROM likes WHERE article_id = '30' ORDER BY like_id"),
            (std::vector<std::string>{"6|4", "7|6"}));

  // A database without the table gets it.
  const std::string fresh = platform::Sandbox::documents() + "/downloaded.db";
  sqlite3* db = nullptr;
  sqlite3_open(fresh.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE articles (id TEXT PRIMARY KEY, title TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto downloaded = SQLiteStore::create(platform::Url::fileURLWithPath(fresh), 8);
  // Creating the schema on this store adds the likes table, and sqlite_master then lists it.
  downloaded->createTableForSchema("Likes");
  EXPECT_EQ(query(fresh, "SELECT name FROM sqlite_master WHERE name = 'likes'"), std::vector<std::string>{"likes"});
}

TEST_F(RecordsTest, SeedContentIsReadableAndItsPicturesAreServed) {
  const std::string seed = AppSettings::seedDatabasePath();
  // The seed has 8 channels, and 3 distinct categories use them. Of its 60 articles, 30 have a
  // lowercase Latin letter in the title. Every article has both image and text content and belongs
  // to at least one channel, and the logs table is empty.
  EXPECT_EQ(query(seed, "SELECT count(*) FROM channels"), std::vector<std::string>{"8"});
  EXPECT_EQ(query(seed, "SELECT count(DISTINCT category_id) FROM category_channels"), std::vector<std::string>{"3"});
  EXPECT_EQ(query(seed, "SELECT count(*) FROM articles WHERE title GLOB '*[a-z]*'"), std::vector<std::string>{"30"});
  EXPECT_EQ(query(seed, "SELECT count(*) FROM articles"), std::vector<std::string>{"60"});
  EXPECT_EQ(query(seed, "SELECT type, count(DISTINCT article_id) FROM article_contents GROUP BY type ORDER BY type"),
            (std::vector<std::string>{"image|60", "text|60"}));
  EXPECT_EQ(query(seed,
                  "SELECT count(*) FROM articles a WHERE NOT EXISTS"
                  " (SELECT 1 FROM channel_articles c WHERE c.article_id = a.id)"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(query(seed, "SELECT count(*) FROM logs"), std::vector<std::string>{"0"});

  // Every picture the database names is one the service draws, named relative to the service.
  httplib::Client client("127.0.0.1", service->port());
  // UNION removes duplicate URLs, so each distinct picture path is fetched once, and there must be
  // more than 120 of them.
  std::vector<std::string> urls = query(seed,
                                        "SELECT image FROM articles UNION SELECT url FROM article_contents"
                                        " WHERE type = 'image' UNION SELECT default_image FROM channels");
  ASSERT_GT(urls.size(), 120u);
  for (const std::string& url : urls) {
    // rfind with position 0 tests only the start of the string, so every URL must begin with
    // /images/.
    ASSERT_EQ(url.rfind("/images/", 0), 0u) << url;
    auto res = client.Get(url.c_str());
    ASSERT_TRUE(res) << url;
    EXPECT_EQ(res->status, 200) << url;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    // The first eight bytes must be the standard PNG file signature, so the body is an actual PNG
    // and not only labelled as one.
    EXPECT_EQ(res->body.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << url;
  }
  // Paths the service must refuse with 404: a wrong extension, another folder, a negative or
  // suffixed number, a number no picture has, and the folder itself.
  for (const char* path : {"/images/articles/1.jpg", "/images/other/1.png", "/images/articles/-1.png",
                           "/images/articles/1-x.png", "/images/articles/9999999.png", "/images/articles"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

}  // namespace
}  // namespace app_test
