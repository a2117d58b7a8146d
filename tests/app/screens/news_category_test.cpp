// The channels of a category: large rows for the first three, the rest under "更多", channels
// without articles left out before the table loads, and taps routed by the articles-per-page choice.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/startup/AppContext.h"
#include "tests/app/screens/HeldResizes.h"
#include "tests/app/screens/NewsFixture.h"

using namespace platform;

namespace app_test {

class CategoryListTest : public NewsTest {
 protected:
  DataElementPtr category(const std::string& name) {
    Outcome o = run([&](auto s, auto f) {
      DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(std::string("Categories"), s, f);
    });
    for (auto& c : o.array()->values())
      if (text(c, "name") == name) return c;
    return nullptr;
  }
  std::shared_ptr<HVAvailableChannelViewController> showCategory(const std::string& name) {
    auto screen = std::make_shared<HVAvailableChannelViewController>();
    screen->setCategoryElement(category(name));
    showOnStack(screen);
    return screen;
  }
  // The rows under "更多" on screen: a channel's name and its cover.
  struct IconRow {
    std::shared_ptr<UITableViewCell> cell;
    std::string name;
    std::shared_ptr<UIImageView> icon;
    // Redrawn for the icon (up to a pixel's rounding), not the loaded cover itself.
    bool redrawn() const {
      auto cover = icon->image();
      return cover && cover->size().height <= icon->bounds().size.height + 1;
    }
  };
  static std::vector<IconRow> iconRows(HVAvailableChannelViewController& screen) {
    std::vector<IconRow> rows;
    for (auto& cell : screen.tableView()->visibleCells()) {
      auto icon = std::dynamic_pointer_cast<UIImageView>(cell->contentView()->viewWithTag(10));
      auto name = std::dynamic_pointer_cast<UILabel>(cell->contentView()->viewWithTag(20));
      if (icon && name) rows.push_back({cell, name->text(), icon});
    }
    return rows;
  }
  // Section by section, the channel names of the rows.
  static std::vector<std::vector<std::string>> rows(HVAvailableChannelViewController& screen) {
    std::vector<std::vector<std::string>> out;
    auto& table = *screen.tableView();
    for (long s = 0; s < screen.numberOfSectionsInTableView(table); ++s) {
      out.emplace_back();
      for (long r = 0; r < screen.tableViewNumberOfRowsInSection(table, s); ++r) {
        auto cell = screen.tableViewCellForRowAtIndexPath(table, NSIndexPath::indexPathForRow(r, s));
        if (auto big = std::dynamic_pointer_cast<HVBigGridViewCell>(cell))
          out.back().push_back(big->lblTitle()->text());
        else if (auto name = std::dynamic_pointer_cast<UILabel>(cell->contentView()->viewWithTag(20)))
          out.back().push_back(name->text());
      }
    }
    return out;
  }
};

TEST_F(CategoryListTest, SectionsAndRowsForOneToFiveChannels) {
  const std::vector<std::string> names = {"公司新闻", "行业动态", "员工风采", "培训学习", "安全生产"};
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    sql("DELETE FROM category_channels WHERE category_id = 2");
    for (int i = 1; i <= n; ++i)
      sql("INSERT INTO category_channels VALUES (" + std::to_string(100 + i) + ", 0, " + std::to_string(1000 - i) +
          ", 2, " + std::to_string(i) + ")");
    auto screen = showCategory("企业文化");
    EXPECT_EQ(screen->lblTitle()->text(), "企业文化");
    auto shown = rows(*screen);
    std::vector<std::vector<std::string>> expected(1);
    for (int i = 0; i < n; ++i) {
      if (i == 3) expected.emplace_back();
      expected.back().push_back(names[i]);
    }
    EXPECT_EQ(shown.size(), expected.size());
    for (auto& section : shown) std::sort(section.begin(), section.end());
    for (auto& section : expected) std::sort(section.begin(), section.end());
    EXPECT_EQ(shown, expected);
    auto& table = *screen->tableView();
    EXPECT_EQ(screen->tableViewHeightForRowAtIndexPath(table, NSIndexPath::indexPathForRow(0, 0)), 148);
    EXPECT_EQ(screen->tableViewHeightForHeaderInSection(table, 0), 10);
    if (n >= 4) {
      EXPECT_EQ(screen->tableViewHeightForRowAtIndexPath(table, NSIndexPath::indexPathForRow(0, 1)), 50);
      EXPECT_EQ(screen->tableViewHeightForHeaderInSection(table, 1), 40);
      auto header = screen->tableViewViewForHeaderInSection(table, 1);
      bool more = false;
      for (auto& v : header->subviews())
        if (auto l = std::dynamic_pointer_cast<UILabel>(v)) more = more || l->text() == "更多";
      EXPECT_TRUE(more);
    }
    host.reset();
    nav.reset();
  }
}

TEST_F(CategoryListTest, ChannelsWithoutArticlesAreLeftOutBeforeTheTableLoads) {
  // 企业文化 holds 员工风采, 培训学习, 公益活动 and 行业动态; two of them lose their articles.
  const auto all = rows(*showCategory("企业文化"));
  ASSERT_EQ(all.size(), 2u);
  host.reset();
  nav.reset();
  sql("DELETE FROM channel_articles WHERE channel_id IN (3, 2)");
  auto screen = showCategory("企业文化");
  auto shown = rows(*screen);
  ASSERT_EQ(shown.size(), 1u);
  std::sort(shown[0].begin(), shown[0].end());
  EXPECT_EQ(shown[0], (std::vector<std::string>{"公益活动", "培训学习"}));
  EXPECT_EQ(screen->categoryChannelArray().size(), 2u);
}

TEST_F(CategoryListTest, TapsOpenTheListOfTheChoice) {
  auto screen = showCategory("新闻资讯");
  // Without a stored user nothing opens.
  screen->tableViewDidSelectRowAtIndexPath(*screen->tableView(), NSIndexPath::indexPathForRow(0, 0));
  host->advance(0.8);
  EXPECT_EQ(top(), screen);
  struct Case {
    const char* choice;
    const char* list;
  } cases[] = {{"1", "HVFlipArticleListViewController"}, {"3", "HVFlipActicleListModeViewController"}};
  for (const auto& c : cases) {
    logInAs("u1");
    AppContext::setArticleNumber(c.choice, "u1");
    screen->tableViewDidSelectRowAtIndexPath(*screen->tableView(), NSIndexPath::indexPathForRow(1, 0));
    host->advance(0.8);
    EXPECT_EQ(top()->className(), c.list);
    nav->popViewController();
    host->advance(0.8);
  }
  // A channel that lost its articles since the list loaded answers "No Articles".
  sql("DELETE FROM channel_articles");
  screen->tableViewDidSelectRowAtIndexPath(*screen->tableView(), NSIndexPath::indexPathForRow(0, 0));
  ASSERT_TRUE(host->visibleAlert());
  EXPECT_EQ(host->visibleAlert()->message(), "No Articles");
  EXPECT_EQ(top(), screen);
}

TEST_F(CategoryListTest, ARowScrolledOntoAnotherChannelNeverShowsTheCoverOnItsWayForTheOldOne) {
  // 生产运营 gets twenty channels of one article each, each with a cover of its own, so that
  // scrolling down gives the rows under "更多" to channels not shown before. Then every third
  // channel's article is one without a picture: that channel has no cover.
  sql("DELETE FROM category_channels WHERE category_id = 3");
  std::vector<std::string> everyThird;
  for (int i = 1; i <= 20; ++i) {
    const std::string id = std::to_string(200 + i), name = "频道" + std::to_string(i);
    sql("INSERT INTO channels VALUES (" + id + ", 0, 0, " + id + ", '" + name + "', NULL, NULL)");
    sql("INSERT INTO channel_articles VALUES (" + id + ", 0, 0, " + std::to_string(10 + i) + ", " + id + ")");
    sql("INSERT INTO category_channels VALUES (" + id + ", 0, 0, 3, " + id + ")");
    if (i % 3 == 0) everyThird.push_back(name);
  }
  for (bool withoutCovers : {false, true}) {
    SCOPED_TRACE(withoutCovers ? "every third channel without a cover" : "every channel with a cover");
    std::set<std::string> coverless;
    if (withoutCovers) {
      coverless = {everyThird.begin(), everyThird.end()};
      for (int i = 3; i <= 20; i += 3) {
        const std::string article = std::to_string(300 + i);
        sql("INSERT INTO articles VALUES ('" + article +
            "', 0, 0, 1, '无图', NULL, NULL, NULL, '2026-01-07 10:00:00', NULL)");
        sql("UPDATE channel_articles SET article_id = " + article + " WHERE id = " + std::to_string(200 + i));
      }
    }
    std::shared_ptr<HVAvailableChannelViewController> screen;
    auto scrollDown = [&] {
      host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
      host->advance(2);
    };
    // Each row as it stands once nothing is on its way: its channel's cover redrawn for it, or none.
    auto settled = [&] {
      auto rows = iconRows(*screen);
      return !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](auto& r) {
        return coverless.count(r.name) ? !r.icon->image() : r.redrawn();
      });
    };

    // Each channel's own cover, as its row shows it once nothing is on its way.
    std::map<std::string, std::optional<Data>> own;
    auto keepCovers = [&] {
      for (auto& row : iconRows(*screen))
        if (!coverless.count(row.name)) own[row.name] = UIImagePNGRepresentation(*row.icon->image());
    };
    const char* unsettled = "a row without its channel's cover redrawn, or with a picture where its channel has none";
    screen = showCategory("生产运营");
    ASSERT_TRUE(waitFor(settled)) << unsettled;
    keepCovers();
    scrollDown();
    ASSERT_TRUE(waitFor(settled)) << unsettled;
    keepCovers();
    host.reset();
    nav.reset();

    HeldResizes held;
    screen = showCategory("生产运营");
    // Loaded, each cover waits for its resize.
    ASSERT_TRUE(waitFor([&] {
      auto rows = iconRows(*screen);
      return !rows.empty() && std::all_of(rows.begin(), rows.end(), [&](auto& r) {
        return coverless.count(r.name) ? !r.icon->image() : r.icon->image() && !r.redrawn();
      });
    }));
    std::map<std::shared_ptr<UITableViewCell>, std::string> before;
    for (auto& row : iconRows(*screen)) before[row.cell] = row.name;
    held.stopHolding();
    scrollDown();
    ASSERT_TRUE(waitFor(settled)) << unsettled;
    const auto rows = iconRows(*screen);
    ASSERT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](auto& r) {
                              return before.count(r.cell) && before[r.cell] != r.name &&
                                     !coverless.count(before[r.cell]) &&
                                     coverless.count(r.name) == (withoutCovers ? 1u : 0u);
                            }))
        << "a row of the first screenful, its cover on its way, stands for another channel "
        << (withoutCovers ? "without a cover" : "with a cover") << " now";

    // The first screenful's covers arrive after their rows were reused.
    held.release();
    host->settle();
    for (auto& row : iconRows(*screen)) {
      SCOPED_TRACE(row.name);
      if (coverless.count(row.name)) {
        EXPECT_FALSE(row.icon->image()) << "a picture on the row of a channel without a cover";
        continue;
      }
      ASSERT_TRUE(own.count(row.name));
      ASSERT_TRUE(row.icon->image());
      EXPECT_TRUE(UIImagePNGRepresentation(*row.icon->image()) == own[row.name]) << "the cover of another channel";
    }
    host.reset();
    nav.reset();
  }
}

TEST_F(CategoryListTest, Looks) {
  auto screen = showCategory("企业文化");
  ASSERT_TRUE(loadsEnd([&] {
    for (auto& cell : host->findAll<HVBigGridViewCell>())
      if (!cell->imgBackground()->image()) return false;
    return true;
  }));
  host->advance(0.3);
  expectMatchesReference("news-category");
}

}  // namespace app_test
