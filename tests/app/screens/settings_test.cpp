/*
 * Tests for the user settings panel, run against the fixture's test service and its copy of a seed
 * SQLite database. RawDb reads and changes that copy directly, so expected titles and badge counts
 * are computed in SQL apart from the panel's own code. The fixture points the picture environment
 * variable at the service in SetUp and clears it in TearDown. Its helpers log in through
 * UserManager, open the panel on a shown stack, type searches, and map the visible result rows to
 * the articles they stand for. The tests cover the panel's labels and badges, the search's fading
 * and literal matching, reused rows under held picture resizes, opening a result, logout,
 * navigation, layout on system six, and screenshots.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "app/screens/HVProfileDetailViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/LoginViewController.h"
#include "app/services/UserManager.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/Util.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "tests/app/screens/HeldResizes.h"
#include "tests/app/screens/ScreensFixture.h"

using namespace platform;
using app_test::column;
using app_test::HeldResizes;
using app_test::text;

namespace {

// The account logIn signs in with through UserManager, then hands to logInAs.
constexpr char kUser[] = "u1";
constexpr char kPassword[] = "tollivance-u1";

// Raw SQL on the test's copy of the seed database.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // Each RawDb closes its connection when it goes out of scope. A temporary such as
  // RawDb(databasePath).exec(...) therefore closes right after its statement.
  ~RawDb() { sqlite3_close(db_); }
  // Runs the SQL without a row callback. A failure is a non-fatal EXPECT carrying the SQL, so the
  // test carries on.
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Binds each parameter as text, in order, to ?1, ?2 and so on; SQLite indexes are 1-based, hence
  // i + 1. SQLITE_TRANSIENT makes SQLite copy each string. Only column 0 of each row is collected,
  // a NULL becomes "", and stepping stops at the first result that is not a row.
  std::vector<std::string> strings(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, int(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  // Gives the first row's first column as a number, or -1 when there are no rows. stol throws on
  // text that is not a number. Callers pass count(*), which always yields one row.
  long number(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto v = strings(sql, params);
    return v.empty() ? -1 : std::stol(v.front());
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

class SettingsPanelTest : public app_test::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    // The seed's pictures, named relative to the service, come from the test's own.
    ::setenv("TOLLIVANCE_URL_CONFIG", service->baseURL().c_str(), 1);
  }
  // Undoes what SetUp and the tests added before the base teardown runs. It clears the variable
  // and drops every observer registered with this, such as the logout test's observer.
  void TearDown() override {
    ::unsetenv("TOLLIVANCE_URL_CONFIG");
    NotificationCenter::defaultCenter().removeObserver(this);
    ScreensTest::TearDown();
  }

  // The callback only sets the two flags, and waitFor polls until done is true. A failed ASSERT
  // returns from this helper alone, so a test calling it still runs on.
  void logIn() {
    bool done = false, ok = false;
    UserManager::sharedInstance().loginWithUsername(kUser, kPassword, [&](bool success, const Value&) {
      done = true;
      ok = success;
    });
    ASSERT_TRUE(waitFor([&] { return done; }));
    ASSERT_TRUE(ok);
    logInAs(kUser);
  }

  // Built the same way as the profile test's helper: the stack is shown first, then the panel is
  // pushed and settled.
  std::shared_ptr<HVUserSettingsViewController> openPanel() {
    showStack();
    auto panel = HVUserSettingsViewController::create();
    push(panel);
    host->settle();
    return panel;
  }

  // The title column of the panel's current results, in the panel's own order.
  std::vector<std::string> resultTitles(const HVUserSettingsViewController& panel) {
    return column(panel.articleSearchArray(), "title");
  }

  // Titles of articles whose title or a text block holds the term, compared without case for
  // ASCII letters and with every character taken literally.
  std::vector<std::string> expectedTitles(const std::string& term) {
    // SQLite's lower folds only ASCII letters, and instr compares plain text, so % _ and ' are no
    // wildcards or quotes here. ?1 appears twice but binds the one term. DISTINCT collapses the
    // one row per text block that the join yields, and ORDER BY means the panel's results must
    // come sorted by title.
    return RawDb(databasePath)
        .strings(
            "SELECT DISTINCT a.title FROM articles a JOIN article_contents c ON c.article_id = a.id"
            " WHERE instr(lower(a.title), lower(?1)) > 0 OR instr(lower(c.text_content), lower(?1)) > 0"
            " ORDER BY a.title",
            {term});
  }

  // Taps the field only when it lacks the keyboard. The term is added to whatever text the field
  // already holds.
  void typeSearch(const HVUserSettingsViewController& panel, const std::string& term) {
    if (!panel.txtSearch()->isFirstResponder()) host->tap(*panel.txtSearch());
    host->type(term);
    host->settle();
  }

  // The result rows on screen by the title they show, with the result each row stands for.
  struct ResultRow {
    std::shared_ptr<HVSearchViewCell> cell;
    DataElementPtr article;
    // A result has a picture when its image text is not empty.
    bool hasPicture() const { return !text(article, "image").empty(); }
    std::shared_ptr<UIImage> picture() const { return cell->imgChannel()->image(); }
    // Redrawn for the row (up to a pixel's rounding), not the loaded picture itself.
    bool redrawn() const {
      // The extra point allows for rounding. With a 60-point-high image view, a picture up to 61
      // high counts as redrawn.
      return picture() && picture()->size().height <= cell->imgChannel()->bounds().size.height + 1;
    }
  };
  // Only cells on screen are listed. Each cell maps to the result at its row's index, and a
  // repeated title would overwrite the earlier entry in the map.
  std::map<std::string, ResultRow> resultRows(const HVUserSettingsViewController& panel) {
    std::map<std::string, ResultRow> rows;
    for (auto& shown : panel.tbvSearchChannel()->visibleCells()) {
      auto cell = std::dynamic_pointer_cast<HVSearchViewCell>(shown);
      auto ip = panel.tbvSearchChannel()->indexPathForCell(*cell);
      rows[cell->lblTitle()->text()] = {cell, panel.articleSearchArray()->valueAtIndex(ip->row)};
    }
    return rows;
  }
  // Every row of a result with a picture shows it redrawn for the row.
  bool picturesRedrawn(const HVUserSettingsViewController& panel) {
    // An empty list gives false, so a waitFor on this keeps waiting until rows appear.
    auto rows = resultRows(panel);
    return !rows.empty() &&
           std::all_of(rows.begin(), rows.end(), [](auto& r) { return !r.second.hasPicture() || r.second.redrawn(); });
  }
};

TEST_F(SettingsPanelTest, ThePanelShowsTheUserTheVersionAndTheCategoriesWithTheirCounts) {
  logIn();
  auto panel = openPanel();
  EXPECT_EQ(panel->lblUserName()->text(), UserManager::sharedInstance().currentUsername());
  EXPECT_NE(panel->lblUserName()->text(), "Unknown");
  EXPECT_EQ(panel->lblDepartmentName()->text(), UserManager::sharedInstance().userDepartmentName());
  // Expected as the bundle's short version string, a dot, then DeviceUtil::appVersion().
  EXPECT_EQ(panel->versionLabel()->text(),
            *Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleShortVersionString").asString() + "." +
                DeviceUtil::appVersion());
  // At the default system version the content starts at y 0; compare the system-six test, which
  // expects -20.
  EXPECT_EQ(panel->contentView()->frame().origin.y, 0);

  RawDb db(databasePath);
  // Both the categories and the visible cells are taken in id order, and their counts must match,
  // so every category must be on screen at once.
  auto names = db.strings("SELECT name FROM categories ORDER BY id");
  ASSERT_EQ(column(panel->categoryArray(), "name"), names);
  auto rows = panel->tbvCategories()->visibleCells();
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto cell = std::dynamic_pointer_cast<HVUserSettingsViewCell>(rows[i]);
    EXPECT_EQ(cell->titleCell()->text(), names[i]);
    EXPECT_EQ(cell->btnTotalItemOfCell()->currentTitle(), std::to_string(panel->channelCounts()[i]));
  }
}

TEST_F(SettingsPanelTest, BadgeCountsEqualTheChannelsWithArticlesCountedInSql) {
  // 生产运营 loses its articles' channel links; 企业文化 gets a link to a channel that is gone.
  RawDb db(databasePath);
  // Channels 5 and 6 lose every article link.
  db.exec("DELETE FROM channel_articles WHERE channel_id IN (5, 6)");
  db.exec("INSERT INTO category_channels VALUES (99, 0, 0, 2, 42)");
  auto panel = openPanel();
  auto ids = db.strings("SELECT id FROM categories ORDER BY id");
  ASSERT_EQ(panel->channelCounts().size(), ids.size());
  auto rows = panel->tbvCategories()->visibleCells();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    // Each link of the category counts when its channel exists and holds an article link.
    long expected = 0;
    // Recomputes each badge from the raw tables. A linked channel counts only when its row exists
    // and it has at least one article link.
    for (auto& channel : db.strings("SELECT channel_id FROM category_channels WHERE category_id = ?", {ids[i]}))
      if (db.number("SELECT count(*) FROM channels WHERE id = ?", {channel}) > 0 &&
          db.number("SELECT count(*) FROM channel_articles WHERE channel_id = ?", {channel}) > 0)
        ++expected;
    EXPECT_EQ(panel->channelCounts()[i], expected);
    auto badge = std::dynamic_pointer_cast<HVUserSettingsViewCell>(rows[i])->btnTotalItemOfCell();
    EXPECT_EQ(badge->currentTitle(), std::to_string(expected));
    // The badge's right edge stays at 306 whatever the width of its number.
    EXPECT_EQ(badge->frame().origin.x + badge->frame().size.width, 306) << "the badge keeps its right edge";
  }
  EXPECT_EQ(panel->channelCounts()[2], 1) << "only channel 7 of 生产运营 still has articles";
}

TEST_F(SettingsPanelTest, ACategoryWithChannelsOpensItsChannelListAndOneWithoutDoesNothing) {
  // 生产运营 loses every channel link, so its badge reads 0 and tapping it leaves the panel on top.
  RawDb(databasePath).exec("DELETE FROM category_channels WHERE category_id = 3");
  auto panel = openPanel();
  host->tap(*host->findByText("生产运营"));
  host->advance(0.7);
  EXPECT_EQ(top(), panel);
  // Index 2 is the third category by id, the 生产运营 row.
  auto badge = std::dynamic_pointer_cast<HVUserSettingsViewCell>(panel->tbvCategories()->visibleCells()[2]);
  EXPECT_EQ(badge->btnTotalItemOfCell()->currentTitle(), "0");
  host->tap(*host->findByText("企业文化"));
  host->advance(0.7);
  auto channels = std::dynamic_pointer_cast<HVAvailableChannelViewController>(top());
  ASSERT_TRUE(channels);
  EXPECT_EQ(text(channels->categoryElement(), "name"), "企业文化");
}

TEST_F(SettingsPanelTest, EveryKeystrokeSearchesAndTheResultsFadeInAndOut) {
  auto panel = openPanel();
  // The results start out hidden or fully transparent.
  EXPECT_TRUE(panel->tbvSearchChannel()->isHidden() || panel->tbvSearchChannel()->alpha() == 0);
  host->tap(*panel->txtSearch());
  EXPECT_TRUE(panel->isShowedSearch());
  EXPECT_FALSE(panel->btnCloseSearch()->isHidden());
  EXPECT_FALSE(panel->tbvSearchChannel()->isHidden());
  // At 0.5 s the fade-in is under way, and by 1.1 s it has finished.
  host->advance(0.5);
  EXPECT_GT(panel->tbvSearchChannel()->presentationAlpha(), 0.05);
  EXPECT_LT(panel->tbvSearchChannel()->presentationAlpha(), 0.95);
  host->advance(0.6);
  EXPECT_EQ(panel->tbvSearchChannel()->presentationAlpha(), 1);

  std::string typed;
  // One character per keystroke: after "O", "Ou" and so on up to "Output", the results must equal
  // the SQL's titles for the text typed so far. The SQL must find at least one title each time.
  for (char c : std::string("Output")) {
    typed += c;
    SCOPED_TRACE(typed);
    host->type(std::string(1, c));
    host->settle();
    auto expected = expectedTitles(typed);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(resultTitles(*panel), expected);
    auto first = std::dynamic_pointer_cast<HVSearchViewCell>(panel->tbvSearchChannel()->visibleCells().at(0));
    EXPECT_EQ(first->lblTitle()->text(), expected.front());
  }
  // Deleting every character empties the list at once.
  for (std::size_t i = 0; i < typed.size(); ++i) host->type("\b");
  host->settle();
  EXPECT_EQ(panel->txtSearch()->text(), "");
  EXPECT_EQ(panel->tbvSearchChannel()->numberOfRowsInSection(0), 0);

  // Closing hides the close button and drops the keyboard at once. The fade-out has finished after
  // 1.1 s, and the no-result label stays hidden.
  host->tap(*panel->btnCloseSearch());
  EXPECT_FALSE(panel->isShowedSearch());
  EXPECT_TRUE(panel->btnCloseSearch()->isHidden());
  EXPECT_FALSE(panel->txtSearch()->isFirstResponder());
  host->advance(1.1);
  EXPECT_EQ(panel->tbvSearchChannel()->presentationAlpha(), 0);
  EXPECT_TRUE(panel->lblNoSearchResult()->isHidden());
}

TEST_F(SettingsPanelTest, ARowGivenToAnotherResultNeverShowsThePictureOnItsWayForTheOldOne) {
  // 安 finds 劳动节放假安排, 安全帽佩戴专项检查 and 第一季度安全生产表彰大会; 安全 only the last two,
  // so the second keystroke gives the first rows to other results.
  struct Case {
    const char* name;
    const char* change;  // SQL on the content before the panel opens
  };
  // In the second case one of the three results found by 安 has no picture, so two recorded
  // pictures are expected instead of three.
  const Case cases[] = {
      {"every result has a picture", nullptr},
      {"a row given to a result without a picture", "UPDATE articles SET image = NULL WHERE id = '54'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) RawDb(databasePath).exec(c.change);
    auto panel = openPanel();

    // Each result's own picture, as the row shows it once nothing is on its way.
    typeSearch(*panel, "安");
    ASSERT_TRUE(waitFor([&] { return picturesRedrawn(*panel); }));
    std::map<std::string, std::optional<Data>> own;
    for (auto& [title, row] : resultRows(*panel))
      if (row.hasPicture()) own[title] = UIImagePNGRepresentation(*row.picture());
    ASSERT_EQ(own.size(), c.change ? 2u : 3u);
    // Clearing the field makes the next 安 a fresh search.
    host->type("\b");

    HeldResizes held;
    // This search loads its pictures, but their resizes are held.
    host->type("安");
    // Loaded, each picture waits for its resize.
    ASSERT_TRUE(waitFor([&] {
      auto rows = resultRows(*panel);
      return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [](auto& r) {
               return !r.second.hasPicture() || (r.second.picture() && !r.second.redrawn());
             });
    }));
    auto firstRow = [&] {
      return std::dynamic_pointer_cast<HVSearchViewCell>(panel->tbvSearchChannel()->visibleCells().at(0));
    };
    // The first row and its title are kept before the next keystroke hands the row to another
    // result.
    const auto reused = firstRow();
    const std::string replaced = reused->lblTitle()->text();
    // Resizes from here on are no longer held, so the 安全 search's pictures get redrawn, while
    // those held so far wait for release.
    held.stopHolding();
    host->type("全");
    ASSERT_TRUE(waitFor([&] { return resultRows(*panel).size() == 2 && picturesRedrawn(*panel); }));
    // The same cell object is still the first row, now for a different result.
    ASSERT_EQ(firstRow(), reused);
    ASSERT_NE(reused->lblTitle()->text(), replaced) << "the first row stands for another result now";

    // The first search's pictures arrive after their rows were reused.
    held.release();
    host->settle();
    // After the held resizes land, a row whose result has no picture must show none, and every
    // other row must show exactly its own recorded picture. A late picture landing in a reused row
    // fails this.
    for (auto& [title, row] : resultRows(*panel)) {
      SCOPED_TRACE(title);
      if (!row.hasPicture()) {
        EXPECT_FALSE(row.picture());
        continue;
      }
      ASSERT_TRUE(row.picture());
      EXPECT_TRUE(UIImagePNGRepresentation(*row.picture()) == own[title]) << "the picture of another result";
    }
  }
}

TEST_F(SettingsPanelTest, QuotesAndPercentSignsAreFoundLiterally) {
  auto panel = openPanel();
  struct Case {
    const char* term;
    std::vector<std::string> titles;
  };
  // Each term is checked twice: against the SQL's titles and against a fixed list, so the SQL
  // helper is checked too. % and ' are found literally, _ matches nothing, and the quoted OR
  // clause finds nothing, so it is matched as text.
  const Case cases[] = {
      {"15%", {"Output up 15% at the spinning mill"}},
      {"s' ", {"Team leaders' workshop", "Workers' Day schedule announced"}},
      {"%", {"Output up 15% at the spinning mill"}},
      {"'", {"Team leaders' workshop", "Workers' Day schedule announced"}},
      {"_", {}},
      {"' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    typeSearch(*panel, c.term);
    EXPECT_EQ(resultTitles(*panel), expectedTitles(c.term));
    EXPECT_EQ(resultTitles(*panel), c.titles);
    while (!panel->txtSearch()->text().empty()) host->type("\b");
  }
}

TEST_F(SettingsPanelTest, OpeningAResultAsksForItsLikesAndShowsTheArticle) {
  logIn();
  auto panel = openPanel();
  typeSearch(*panel, "Workers'");
  // The wait lets the results fade in before the row is tapped.
  host->advance(1.1);
  auto rows = panel->tbvSearchChannel()->visibleCells();
  ASSERT_EQ(rows.size(), 1u);
  host->tap(*rows[0]);
  // Tapping a result drops the keyboard at once.
  EXPECT_FALSE(panel->txtSearch()->isFirstResponder());
  // The wait ends once a push has begun or a new screen is already on top.
  ASSERT_TRUE(waitFor([&] { return nav->isAnimationInProgress() || top() != panel; }));
  host->advance(1.5);
  auto detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
  ASSERT_TRUE(detail);
  EXPECT_EQ(text(detail->article(), "title"), "Workers' Day schedule announced");
  EXPECT_EQ(panel->loadingView()->alpha(), 0) << "the cover is gone again";
  bool asked = false;
  // The likes were asked for when any recorded request path contains "likes".
  for (auto& r : apiRequests()) asked = asked || r.path.find("likes") != std::string::npos;
  EXPECT_TRUE(asked);
}

TEST_F(SettingsPanelTest, LogoutAsksThenReturnsToTheLoginScreen) {
  logIn();
  defaults().setObject(Value(std::string(kLoginSuccess)), kCheckLoginKey);  // as the login screen leaves it
  // Replaces the host and stack with a stack rooted at a login screen, with a channels screen and
  // the panel on it, so logout has a root to pop back to.
  host = std::make_unique<tollivance_test::TestHost>();
  auto login = std::make_shared<LoginViewController>();
  nav = std::make_shared<FlipCustomNavigationController>(login);
  host->setRootViewController(nav);
  host->advance(2.2);
  push(HVFlipChannelsViewController::initWithOrientation(1));
  auto panel = HVUserSettingsViewController::create();
  push(panel);
  int replays = 0;
  // Counts the replay notifications. TearDown removes this observer.
  NotificationCenter::defaultCenter().addObserver(
      this, [&](const Notification&) { ++replays; }, kAnimationLoginViewNotification);

  host->tap(*host->findByText("登出"));
  auto alert = host->visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Tollivance");
  EXPECT_EQ(alert->message(), "確定登出?");
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "Cancel");
  EXPECT_EQ(alert->buttonTitleAtIndex(1), "OK");
  EXPECT_EQ(alert->tag(), 11);
  // Button 0 is Cancel: the panel stays on top and the stored flag is unchanged.
  host->answerAlert(0);
  host->advance(0.7);
  EXPECT_EQ(top(), panel) << "Cancel keeps the session";
  EXPECT_EQ(defaults().stringForKey(kCheckLoginKey).value_or(""), "loginSuccess");

  host->tap(*host->findByText("登出"));
  // OK sets the stored flag to loginFail and pops back to the login root. The notification must be
  // posted exactly once, and the loading view ends at alpha 0.
  host->answerAlert(1);
  host->advance(1.5);
  EXPECT_EQ(defaults().stringForKey(kCheckLoginKey).value_or(""), "loginFail");
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(top(), login);
  EXPECT_EQ(replays, 1);
  EXPECT_EQ(panel->loadingView()->alpha(), 0);
  host->advance(2.2);
  EXPECT_TRUE(host->findByText("登录")) << "the login form is back";
}

TEST_F(SettingsPanelTest, TheHomeScreenLeadsToThePanelAndTheProfile) {
  showStack();
  // The home screen's search button opens the panel with autoLaunchSearch set, so the field takes
  // the keyboard.
  auto search = host->findByAccessibilityLabel("搜索");
  ASSERT_TRUE(search);
  host->tap(*search);
  host->advance(0.7);
  auto panel = std::dynamic_pointer_cast<HVUserSettingsViewController>(top());
  ASSERT_TRUE(panel);
  EXPECT_TRUE(panel->autoLaunchSearch());
  EXPECT_TRUE(panel->txtSearch()->isFirstResponder()) << "the search takes the keyboard once the panel is shown";
  host->tap(*panel->btnCloseSearch());
  host->advance(1.1);

  host->tap(*host->findByText("个人资料"));
  host->advance(0.7);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVProfileDetailViewController>(top()));
  // The back button of the screen on top, where every screen has it.
  host->tap(CGPointMake(35, 42));
  host->advance(0.7);
  host->tap(CGPointMake(35, 42));
  host->advance(0.7);
  // Two back taps, from the profile and then the panel, leave two controllers on the stack.
  EXPECT_EQ(nav->viewControllers().size(), 2u);

  // The settings button opens the panel without autoLaunchSearch, so the keyboard stays down.
  host->tap(*host->findByAccessibilityLabel("设置"));
  host->advance(0.7);
  panel = std::dynamic_pointer_cast<HVUserSettingsViewController>(top());
  ASSERT_TRUE(panel);
  EXPECT_FALSE(panel->autoLaunchSearch());
  EXPECT_FALSE(panel->txtSearch()->isFirstResponder());
}

TEST_F(SettingsPanelTest, OnSystemSixTheContentSitsTwentyPointsHigher) {
  // The system version is set before the panel is created, and set back to 7.0 at the end; the
  // EXPECT before that is non-fatal, so the reset always runs.
  UIDevice::currentDevice().setSystemVersion("6.1");
  auto panel = openPanel();
  EXPECT_EQ(panel->contentView()->frame().origin.y, -20);
  UIDevice::currentDevice().setSystemVersion("7.0");
}

TEST_F(SettingsPanelTest, ScreenshotsMatchTheStoredReferences) {
  logIn();
  auto panel = openPanel();
  expectMatchesReference("settings");
  typeSearch(*panel, "安全");
  host->advance(1.2);
  // The pictures come from the service.
  auto pictured = [&] {
    auto rows = panel->tbvSearchChannel()->visibleCells();
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](auto& c) {
      return std::dynamic_pointer_cast<HVSearchViewCell>(c)->imgChannel()->image() != nullptr;
    });
  };
  // The second reference is taken only after every visible row shows a picture.
  ASSERT_TRUE(waitFor(pictured));
  host->settle();
  expectMatchesReference("settings-search");
}
