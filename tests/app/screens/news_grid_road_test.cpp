// The grid-mode lists as a staff member reaches them: launched, logged in, four articles per page
// chosen in the profile, a channel opened as grids of four; then "滚动浏览" chosen, and the same
// channel opens as one scrolling page.
#include <gtest/gtest.h>

#include "app/screens/HVProfileDetailViewController.h"
#include "app/screens/HVRegionalBUViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/screens/news/NewsSupport.h"
#include "app/startup/AppContext.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/app/LoginSteps.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using namespace startup_test;

class GridRoadTest : public AppRoadTest {
 protected:
  void tapLabel(const std::string& label) {
    auto view = host->findByAccessibilityLabel(label);
    ASSERT_TRUE(view) << label;
    host->tap(*view);
    host->advance(0.7);
  }

  // From the home screen: settings, profile, the articles-per-page list and its row; the choice
  // leads back home.
  void chooseArticlesPerPage(const std::string& choice, const std::string& shownBefore) {
    tapLabel("设置");
    ASSERT_TRUE(std::dynamic_pointer_cast<HVUserSettingsViewController>(top()));
    auto entry = host->findByText("个人资料");
    ASSERT_TRUE(entry);
    host->tap(*entry);
    host->advance(0.7);
    auto profile = std::dynamic_pointer_cast<HVProfileDetailViewController>(top());
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->displayedNumber()->text(), shownBefore);
    tapLabel("每页显示的文章数目");
    auto list = std::dynamic_pointer_cast<HVRegionalBUViewController>(top());
    ASSERT_TRUE(list);
    auto table = list->tbvListContent();
    std::shared_ptr<HVRegionalBUViewCell> row;
    for (long r = 0; r < table->numberOfRowsInSection(0) && !row; ++r) {
      table->scrollToRowAtIndexPath(NSIndexPath::indexPathForRow(r, 0), UITableViewScrollPosition::None, false);
      host->advance(0.1);
      auto cell = std::dynamic_pointer_cast<HVRegionalBUViewCell>(
          table->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(r, 0)));
      if (cell && cell->lblTitle()->text() == choice) row = cell;
    }
    ASSERT_TRUE(row) << choice;
    host->tap(*row);
    host->advance(1.0);
    ASSERT_EQ(depth(), 2u) << "back home";
    ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));
  }

  // Opens 员工风采 from its home tile: the grid list the choice asks for.
  std::shared_ptr<HVFlipActicleListModeViewController> openChannel() {
    auto tile = host->findByText("员工风采");
    EXPECT_TRUE(tile);
    if (!tile) return nullptr;
    host->tap(*tile);
    host->advance(0.8);
    return std::dynamic_pointer_cast<HVFlipActicleListModeViewController>(top());
  }
};

TEST_F(GridRoadTest, FourPerPageThenTheScrollingPage) {
  launchToLoginScreen();
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));

  chooseArticlesPerPage("4", "1");
  EXPECT_EQ(AppContext::getArticleNumberWithUser("u1"), "4");

  // 员工风采's eight articles: two pages of two rows of two tiles, newest first.
  auto grid = openChannel();
  ASSERT_TRUE(grid);
  ASSERT_EQ(grid->arrayArticle()->count(), 8u);
  EXPECT_EQ(grid->modeView(), 4);
  EXPECT_EQ(grid->totalPage(), 2);
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(p);
    auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(grid->viewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->nibNameForSubView(), "FourDisplayedRowView");
    EXPECT_EQ(page->rows(), 2);
    EXPECT_EQ(page->cols(), 2);
    ASSERT_EQ(page->subViewArray().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      auto tile = page->subViewArray()[i];
      const auto article = grid->arrayArticle()->valueAtIndex(4 * p + i);
      EXPECT_EQ(tile->viewIndex(), static_cast<long>(4 * p + i));
      EXPECT_EQ(tile->lblTitle()->text(), news::newsText(article, "article/title").value_or("?"));
      // Each tile in its quarter of the screen, inside the window.
      const CGRect frame = tile->convertRectToView(tile->bounds(), nullptr);
      EXPECT_DOUBLE_EQ(frame.origin.x, i % 2 ? frame.size.width : 0) << i;
      EXPECT_LE(frame.origin.y + frame.size.height, 568) << i;
    }
    if (p == 0) {
      host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
      host->advance(1.0);
      EXPECT_EQ(grid->previousIndex(), 1);
    }
  }

  // Back home, "滚动浏览" in the profile; the channel opens as one page of all eight tiles.
  tapLabel("返回");
  ASSERT_EQ(depth(), 2u);
  chooseArticlesPerPage("滚动浏览", "4");
  auto scrolling = openChannel();
  ASSERT_TRUE(scrolling);
  EXPECT_NE(scrolling, grid);
  EXPECT_EQ(scrolling->modeView(), 0);
  EXPECT_EQ(scrolling->totalPage(), 1);
  auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(scrolling->viewController());
  ASSERT_TRUE(page);
  ASSERT_TRUE(page->scrollMainView());
  ASSERT_EQ(page->subViewArray().size(), 8u);
  const double tileHeight = page->subViewArray()[0]->frame().size.height;
  EXPECT_DOUBLE_EQ(page->scrollMainView()->contentSize().height, 8 * tileHeight);
  EXPECT_GT(page->scrollMainView()->contentSize().height, page->scrollMainView()->bounds().size.height);
  // A drag up scrolls the page (no flip: there is one page).
  host->pan(CGPointMake(160, 450), CGPointMake(160, 150), 0.5);
  host->advance(1.5);
  EXPECT_GT(page->scrollMainView()->contentOffset().y, 0);
  EXPECT_EQ(scrolling->viewController(), page);
}
