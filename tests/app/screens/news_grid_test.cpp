// The grid-mode article list: pages by the articles-per-page choice, tiles by mode, taps, and
// the rule that picks the list for a channel.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/services/UserManager.h"
#include "app/startup/AppContext.h"
#include "platform/graphics/UIGraphics.h"
#include "tests/app/screens/NewsFixture.h"

using namespace platform;
using namespace news;

namespace app_test {

class GridListTest : public NewsTest {
 protected:
  // Ten articles are what the page counts below are built on: ten at four per page gives pages of
  // 4, 4 and 2, and ten at three per page gives 3, 3, 3 and 1. The query keeps only the rows of
  // channel 7 whose article is among that channel's ten latest by article_date.
  void SetUp() override {
    NewsTest::SetUp();
    // Vantor Global keeps its ten newest articles.
    sql("DELETE FROM channel_articles WHERE channel_id = 7 AND article_id NOT IN (SELECT ca.article_id FROM "
        "channel_articles ca JOIN articles a ON a.id = ca.article_id WHERE ca.channel_id = 7 "
        "ORDER BY a.article_date DESC LIMIT 10)");
  }
  // Loads every Channels record through the data manager, then returns the first whose name
  // matches exactly, or nullptr if none does.
  std::shared_ptr<ObjectElement> channelNamed(const std::string& name) {
    Outcome o = run([&](auto s, auto f) {
      DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(std::string("Channels"), s, f);
    });
    for (auto& c : o.array()->values())
      if (text(c, "name") == name) return c->asObjectElement();
    return nullptr;
  }
  // Logs u1 in first, then stores the articles-per-page choice under u1.
  void choose(const std::string& choice) {
    logInAs("u1");
    AppContext::setArticleNumber(choice, "u1");
  }
  // The choice is stored before the list is created with orientation 1 and pushed, so the new list
  // sees the choice when it is built.
  std::shared_ptr<HVFlipActicleListModeViewController> showGrid(const std::string& choice) {
    choose(choice);
    auto list = HVFlipActicleListModeViewController::initWithOrientation(1, channelNamed("Vantor Global"));
    showOnStack(list);
    return list;
  }
  // Article ids in the order given, so the ids on a page can be compared with the list's order.
  static std::vector<std::string> ids(const std::vector<DataElementPtr>& articles) {
    std::vector<std::string> out;
    for (auto& a : articles) out.push_back(text(a, "articleId"));
    return out;
  }
};

// For each choice, pages hold up to mode articles and the number of pages is ten divided by mode,
// rounded up. "滚动浏览" is mode 0 and puts all ten on one page as ten rows of one column.
TEST_F(GridListTest, PagesAndTilesForEachChoice) {
  struct Case {
    std::string choice;
    int mode;
    int pages;
    std::vector<std::size_t> perPage;
    const char* nib;
    long rows, cols;
  } cases[] = {{"滚动浏览", 0, 1, {10}, "FiveDisplayedRowView", 10, 1},
               {"2", 2, 5, {2, 2, 2, 2, 2}, "TwoDisplayedView", 2, 1},
               {"3", 3, 4, {3, 3, 3, 1}, "ThreeDisplayedRowView", 3, 1},
               {"4", 4, 3, {4, 4, 2}, "FourDisplayedRowView", 2, 2},
               {"5", 5, 2, {5, 5}, "FiveDisplayedRowView", 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    auto list = showGrid(c.choice);
    EXPECT_EQ(list->modeView(), c.mode);
    EXPECT_EQ(list->totalPage(), c.pages);
    EXPECT_EQ(list->getNameNibByModeView(), c.nib);
    std::vector<std::string> all;
    for (int p = 0; p < c.pages; ++p) {
      auto page = list->contentViewWithIndex(p);
      // Asking for the view loads the page, and only a loaded page has its tiles.
      page->view();
      EXPECT_EQ(page->arrayArticle().size(), c.perPage[p]) << "page " << p;
      EXPECT_EQ(page->subViewArray().size(), c.perPage[p]) << "tiles of page " << p;
      EXPECT_EQ(page->rows(), c.rows);
      EXPECT_EQ(page->cols(), c.cols);
      for (auto& id : ids(page->arrayArticle())) all.push_back(id);
      for (std::size_t i = 0; i < page->subViewArray().size(); ++i) {
        // A tile's index counts across the whole list. For example, with "3" the first tile of
        // page 3 has index 0 + 3 * 3 = 9. With mode 0 there is only page 0, so the index is just
        // i.
        EXPECT_EQ(page->subViewArray()[i]->viewIndex(), static_cast<long>(i) + c.mode * p);
        EXPECT_EQ(page->subViewArray()[i]->lblTitle()->text(), text(page->arrayArticle()[i], "title"));
      }
      // Only the scrolling page has a scroll view; the paged modes have none.
      EXPECT_EQ(page->scrollMainView() != nullptr, c.mode == 0);
    }
    // The pages, read in order, give exactly the list's articles: none missing, none repeated.
    EXPECT_EQ(all, column(list->arrayArticle(), "article/articleId"));
    // No page comes before the first one.
    EXPECT_FALSE(list->flipViewControllerViewControllerBeforeViewController(*list, list->viewController()));
    // Dropping the host and the nav makes the next case's showGrid start from an empty screen.
    host.reset();
    nav.reset();
  }
  // Modes that have no layout of their own (1, 6 and 7) use the three-row layout.
  for (int mode : {1, 6, 7})
    EXPECT_EQ(HVFlipActicleListModeViewController::nibNameForMode(mode), "ThreeDisplayedRowView");
}

TEST_F(GridListTest, TheThirdTileOfTheSecondPageOpensArticleSeven) {
  auto list = showGrid("5");
  // A drag up flips from page 0 to page 1. At five per page, tile 2 of page 1 is article 5 + 2 =
  // 7.
  host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
  host->advance(1.0);
  ASSERT_EQ(list->previousIndex(), 1);
  auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(list->viewController());
  ASSERT_TRUE(page);
  auto tile = page->subViewArray()[2];
  EXPECT_EQ(tile->viewIndex(), 7);
  host->tap(*tile);
  host->advance(0.8);
  auto detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
  ASSERT_TRUE(detail);
  EXPECT_EQ(text(detail->article(), "articleId"), text(list->arrayArticle()->valueAtIndex(7), "article/articleId"));
  // Ten articles at five per page make two pages, so no page follows page 1.
  EXPECT_FALSE(list->flipViewControllerViewControllerAfterViewController(*list, list->viewController()));
}

TEST_F(GridListTest, TheChoicePicksTheListWhereverAChannelIsOpened) {
  auto channel = channelNamed("Vantor Global");
  // With no user logged in, no list is made for the channel.
  EXPECT_FALSE(makeArticleListForChannel(channel));  // nobody logged in
  struct Case {
    const char* choice;
    const char* list;
  } cases[] = {{"1", "HVFlipArticleListViewController"},
               {"2", "HVFlipActicleListModeViewController"},
               {"5", "HVFlipActicleListModeViewController"},
               {"滚动浏览", "HVFlipActicleListModeViewController"}};
  // Choice "1" gets the single-article list. Every other choice, including the scrolling one, gets
  // the grid list.
  for (const auto& c : cases) {
    choose(c.choice);
    auto list = makeArticleListForChannel(channel);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->className(), c.list) << c.choice;
  }
  // From the home screen's tile.
  choose("4");
  showHome();
  host->tap(*host->findByText("员工风采"));
  host->advance(0.8);
  auto grid = std::dynamic_pointer_cast<HVFlipActicleListModeViewController>(top());
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->modeView(), 4);
  // Without a stored user the grid list reads the choice as "1".
  defaults().removeObjectForKey("userName");
  EXPECT_EQ(HVFlipActicleListModeViewController::getModeViewArticle(), 1);
}

TEST_F(GridListTest, ATileWithoutLikeShowsZeroAndFetchedCountsRefillThePage) {
  // Moving article 3 into channel 7 and giving it the latest date puts it on the first tile of
  // page 0.
  sql("UPDATE channel_articles SET channel_id = 7 WHERE article_id = 3");
  sql("UPDATE articles SET article_date = '2026-06-01 08:00:00' WHERE id = '3'");
  bool done = false;
  // A real service login, not the fixture's logInAs, is used so the like counts can be fetched.
  // The test waits for the login callback.
  UserManager::sharedInstance().loginWithUsername("u1", "tollivance-u1", [&](bool, const Value&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  auto list = showGrid("4");
  auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(list->viewController());
  ASSERT_TRUE(page);
  ASSERT_EQ(text(page->arrayArticle()[0], "articleId"), "3");
  // The second tile starts at "0" because no like is known for it. The wait then sees the first
  // tile take the fetched count.
  EXPECT_EQ(page->subViewArray()[1]->lblCountLike()->text(), "0");
  ASSERT_TRUE(waitFor([&] { return page->subViewArray()[0]->lblCountLike()->text() == "2"; }));
}

TEST_F(GridListTest, TheLikeAnswerGoesToThePageItWasAskedFor) {
  // Article 3 (liked twice on the service) is the newest of the channel: the first tile of page 0.
  sql("UPDATE channel_articles SET channel_id = 7 WHERE article_id = 3");
  sql("UPDATE articles SET article_date = '2026-06-01 08:00:00' WHERE id = '3'");
  bool done = false;
  UserManager::sharedInstance().loginWithUsername("u1", "tollivance-u1", [&](bool, const Value&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  auto list = showGrid("4");
  // The test waits until the list holds like counts, so the first fetch is over before the page is
  // set up again.
  ASSERT_TRUE(waitFor([&] { return list->arrayArticleLikes() != nullptr; }));
  host->advance(0.2);
  sql("DELETE FROM likes");  // the first page's counts as the list stored them: gone again
  auto asked = std::dynamic_pointer_cast<ActicleListModeViewController>(list->contentViewWithIndex(0));
  // The first page is put back on screen; with the likes deleted, its first tile now shows "0".
  list->setViewController(asked, 0, false, nullptr);
  host->advance(0.2);
  ASSERT_EQ(text(asked->arrayArticle()[0], "articleId"), "3");
  ASSERT_EQ(asked->subViewArray()[0]->lblCountLike()->text(), "0");
  // Another page is shown before the answer arrives.
  list->updateLikeForPage();
  auto other = std::dynamic_pointer_cast<ActicleListModeViewController>(list->contentViewWithIndex(1));
  list->setViewController(other, 0, false, nullptr);
  ASSERT_TRUE(waitFor([&] { return asked->subViewArray()[0]->lblCountLike()->text() == "2"; }));
  host->advance(0.2);
  std::vector<std::string> otherIds = ids(other->arrayArticle());
  EXPECT_EQ(std::find(otherIds.begin(), otherIds.end(), "3"), otherIds.end());
  for (auto& like : other->likeArray()) EXPECT_NE(text(like, "articleId"), "3");
}

TEST_F(GridListTest, NoTileDrawsItsAuthorOrDateOverItsCover) {
  // For each grid mode, every tile on the first page keeps its author and date labels clear of its
  // cover frame.
  for (const char* choice : {"滚动浏览", "5", "4", "3", "2"}) {
    SCOPED_TRACE(choice);
    auto list = showGrid(choice);
    auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(list->viewController());
    ASSERT_TRUE(page);
    ASSERT_FALSE(page->subViewArray().empty());
    for (auto& tile : page->subViewArray()) {
      ASSERT_TRUE(tile->imgArticle() && tile->lblAuthor() && tile->lblArtDate());
      const CGRect cover = tile->imgArticle()->frame();
      EXPECT_FALSE(CGRectIntersectsRect(cover, tile->lblAuthor()->frame()));
      EXPECT_FALSE(CGRectIntersectsRect(cover, tile->lblArtDate()->frame()));
    }
    host.reset();
    nav.reset();
  }
}

TEST_F(GridListTest, TheScrollingPageLogsWhichWayTheFingerLeftIt) {
  auto list = showGrid("滚动浏览");
  auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(list->viewController());
  ASSERT_TRUE(page && page->scrollMainView());
  const CGRect area = page->scrollMainView()->convertRectToView(page->scrollMainView()->bounds(), nullptr);
  // Both ends of each drag sit 30 points inside the scroll area, on its vertical middle line, so
  // every drag starts and ends on the scrolling page.
  const CGFloat x = CGRectGetMidX(area), low = CGRectGetMaxY(area) - 30, high = area.origin.y + 30;
  auto count = [&](const std::string& line) {
    auto all = logs();
    return std::count(all.begin(), all.end(), line);
  };
  struct Case {
    CGFloat from, to;
    const char* logged;
  } cases[] = {{low, high, "going up"}, {high, low, "going down"}, {low, high, "going up"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const auto up = count("going up"), down = count("going down");
    host->pan(CGPointMake(x, c.from), CGPointMake(x, c.to), 0.2);
    // Counting before and after each drag checks that exactly one line is logged per drag, and
    // only for its own direction.
    EXPECT_EQ(count("going up") - up, std::string(c.logged) == "going up" ? 1 : 0);
    EXPECT_EQ(count("going down") - down, std::string(c.logged) == "going down" ? 1 : 0);
    // The wait lets the scroll settle before the next drag.
    host->advance(2);
  }
}

// Covers are scaled once per picture and width: the same picture again gets the kept scaling,
// another picture (even of the same size) or another width a scaling of its own.
TEST_F(GridListTest, ACoverIsScaledOncePerPictureAndWidth) {
  auto picture = [](double red) {
    // Each picture is 40 by 20 at scale 1 and opaque, filled with one colour whose red part tells
    // the two pictures apart.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(40, 20), true, 1);
    UIGraphicsGetCurrentContext()->setFillColor({red, 0.5, 0.2, 1});
    UIGraphicsGetCurrentContext()->fillRect(CGRectMake(0, 0, 40, 20));
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
  };
  auto first = picture(0.9), second = picture(0.1);
  auto scaled = coverScaledToWidth(first, 30);
  ASSERT_TRUE(scaled);
  // Scaling keeps the 2:1 shape: width 30 gives height 15.
  EXPECT_EQ(scaled->size(), CGSizeMake(30, 15));
  // The same picture at the same width returns the very same image object, not a copy.
  EXPECT_EQ(coverScaledToWidth(first, 30), scaled);
  auto other = coverScaledToWidth(second, 30);
  ASSERT_TRUE(other);
  EXPECT_NE(other, scaled);
  // The red parts 0.1 and 0.9 are about 25 and 230 on a 0 to 255 scale, so each scaled picture
  // keeps its own colour.
  EXPECT_LT(other->CGImage()->pixelAt(5, 5).r, 60);
  EXPECT_GT(scaled->CGImage()->pixelAt(5, 5).r, 200);
  auto wider = coverScaledToWidth(first, 36);
  ASSERT_TRUE(wider);
  // Width 36 gives height 18, a new scaling of the same picture.
  EXPECT_EQ(wider->size(), CGSizeMake(36, 18));
  // With no picture there is no cover.
  EXPECT_FALSE(coverScaledToWidth(nullptr, 30));
}

}  // namespace app_test
