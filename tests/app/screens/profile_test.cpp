/*
 * Tests for the profile detail screen, run through the ScreensTest fixture. The helpers push a
 * fresh profile onto a shown stack, fetch grid tiles by index, read table row heights and tap the
 * first tile's delete button. The tests cover the tile row's height as tiles are deleted and the
 * table reloads, edit mode begun from the header button or a long press, labels that follow the
 * staff member's stored choices, and which taps push an article list. The last test compares a
 * screenshot with a stored reference.
 */
#include <gtest/gtest.h>

#include "app/screens/HVProfileDetailViewController.h"
#include "app/screens/HVRegionalBUViewController.h"
#include "app/startup/AppContext.h"
#include "tests/app/screens/ScreensFixture.h"
#include "ui/grid/PagedGridViewCustomCell.h"

using namespace platform;

class ProfileScreenTest : public app_test::ScreensTest {
 protected:
  // showStack must come before push, since push needs a stack to go onto. The settle after the
  // push runs before any frame or cell is read.
  std::shared_ptr<HVProfileDetailViewController> openProfile() {
    showStack();
    auto profile = HVProfileDetailViewController::create();
    push(profile);
    host->settle();
    return profile;
  }

  // The cast gives null when the cell at i is not a PagedGridViewCustomCell, and at() throws when
  // i is past the grid's cell count.
  static std::shared_ptr<PagedGridViewCustomCell> tile(const HVProfileDetailViewController& p, std::size_t i) {
    return std::dynamic_pointer_cast<PagedGridViewCustomCell>(p.gridView()->cells().at(i));
  }

  // Returns the height the table gives a row of section 0. On a fresh screen this is 440 for the
  // tile row and 70 for the row below it.
  static double rowHeight(const HVProfileDetailViewController& p, long row) {
    return p.tbvContent()->rectForRowAtIndexPath(NSIndexPath::indexPathForRow(row, 0)).size.height;
  }

  // An ASSERT failing here returns only from this helper, not from the test. The button is visible
  // only in edit mode, so callers must have begun it; the half second lets the deletion play out.
  void deleteFirstTile(const HVProfileDetailViewController& p) {
    auto button = tile(p, 0)->btnDelete();
    ASSERT_TRUE(button);
    ASSERT_FALSE(button->isHidden());
    host->tap(*button);
    host->advance(0.5);
  }
};

TEST_F(ProfileScreenTest, TheTileRowFollowsTheTileCountAndDeletionsSurviveAReload) {
  auto profile = openProfile();
  ASSERT_TRUE(profile->gridView());
  EXPECT_EQ(profile->gridView()->cells().size(), 12u);
  EXPECT_EQ(rowHeight(*profile, 0), 440);
  EXPECT_EQ(rowHeight(*profile, 1), 70);
  // The grid fills its row, so its tiles are full size from the first layout on.
  EXPECT_EQ(profile->gridView()->frame().size.height, 440);
  EXPECT_EQ(profile->gridView()->frame().size.width, 310);
  // Every one of the twelve tiles must be larger than 90 by 90 and end within the 440-point grid.
  // Streaming i names the failing tile.
  for (std::size_t i = 0; i < 12; ++i) {
    CGRect f = tile(*profile, i)->frame();
    EXPECT_GT(f.size.height, 90) << i;
    EXPECT_GT(f.size.width, 90) << i;
    EXPECT_LE(f.origin.y + f.size.height, 440) << i;
  }
  EXPECT_EQ(tile(*profile, 0)->textLabel()->text(), "新闻");
  EXPECT_TRUE(tile(*profile, 0)->backgroundImg()->image()) << "the cover image is in the bundle";
  // Outside edit mode the delete buttons stay hidden.
  EXPECT_TRUE(tile(*profile, 0)->btnDelete()->isHidden());

  // The header button reads 编辑 outside edit mode and 取消 inside it.
  auto edit = host->findByText("编辑");
  ASSERT_TRUE(edit);
  host->tap(*edit);
  host->settle();
  EXPECT_TRUE(profile->isEdit());
  EXPECT_TRUE(host->findByText("取消"));
  EXPECT_FALSE(tile(*profile, 0)->btnDelete()->isHidden()) << "edit mode shows the delete buttons";
  // A screenshot is written only when the variable is set, into the directory it names.
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/profile-edit.png"));
  }

  // Pairs the tile count left after one deletion with the height expected for row 0 and the grid.
  struct Step {
    std::size_t tiles;
    double height;
  };
  // The first tile is deleted three times. At 11 and 10 tiles the height stays 440; at 9 it drops
  // to 330, a 110-point step, so the height follows rows of tiles rather than each tile.
  // SCOPED_TRACE adds the count to any failure.
  for (const Step step : {Step{11, 440}, Step{10, 440}, Step{9, 330}}) {
    SCOPED_TRACE(step.tiles);
    deleteFirstTile(*profile);
    // The image list, the title list and the grid's cells must shrink together.
    EXPECT_EQ(profile->gridImages().size(), step.tiles);
    EXPECT_EQ(profile->gridTitles().size(), step.tiles);
    EXPECT_EQ(profile->gridView()->cells().size(), step.tiles);
    EXPECT_EQ(rowHeight(*profile, 0), step.height);
    EXPECT_EQ(profile->gridView()->frame().size.height, step.height);
  }
  // After three deletions from the front, the first tile shows a different title.
  EXPECT_EQ(tile(*profile, 0)->textLabel()->text(), "标题");
  EXPECT_TRUE(host->findByText("取消")) << "a header made again keeps the edit mode's title";

  // A reload reuses the tile row, which shows the tiles as they are.
  profile->tbvContent()->reloadData();
  host->settle();
  // After the reload there are still nine tiles, not twelve.
  EXPECT_EQ(profile->gridView()->cells().size(), 9u);
  auto row = std::dynamic_pointer_cast<HVImageTableViewCell>(
      profile->tbvContent()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(0, 0)));
  ASSERT_TRUE(row);
  // The reused row holds the very grid view the controller exposes.
  EXPECT_EQ(row->gridView(), profile->gridView());
  EXPECT_EQ(rowHeight(*profile, 0), 330);

  // One tap on 取消 ends edit mode and hides the delete buttons again.
  host->tap(*host->findByText("取消"));
  host->settle();
  EXPECT_FALSE(profile->isEdit());
  EXPECT_TRUE(host->findByText("编辑"));
  EXPECT_TRUE(tile(*profile, 0)->btnDelete()->isHidden());

  // A new profile screen starts again with twelve.
  nav->popViewController();
  host->advance(0.7);
  // Deletions on the popped screen do not carry over to a new one.
  auto again = HVProfileDetailViewController::create();
  push(again);
  EXPECT_EQ(again->gridView()->cells().size(), 12u);
}

// The profile lets its tiles be edited: a long press on a tile begins edit mode (delete buttons
// on every tile) and the header's button, which then reads 取消, ends it with one press, also
// when it had begun edit mode itself; after that a tap opens the tile again.
TEST_F(ProfileScreenTest, ALongPressOnATileBeginsEditModeAndTheHeadersButtonEndsIt) {
  auto profile = openProfile();
  // A tile counts as showing a delete button when either of its two buttons, ButtonDelete or
  // btnDelete, is visible.
  auto anyDeleteShown = [&] {
    for (std::size_t i = 0; i < profile->gridView()->cells().size(); ++i)
      if (!tile(*profile, i)->ButtonDelete()->isHidden() || !tile(*profile, i)->btnDelete()->isHidden()) return true;
    return false;
  };
  // The loop runs twice: once from plain mode, and once after the header button has already begun
  // edit mode. In both runs a single tap on 取消 must end it.
  for (bool buttonFirst : {false, true}) {
    SCOPED_TRACE(buttonFirst ? "after the edit button" : "from the tiles");
    if (buttonFirst) {
      host->tap(*host->findByText("编辑"));
      host->settle();
    }
    // The press lands at the middle of tile 4, converted to window coordinates by passing nullptr
    // as the target view, and is held for 1.2 s.
    const CGRect t = tile(*profile, 4)->bounds();
    host->longPress(tile(*profile, 4)->convertPointToView(CGPointMake(CGRectGetMidX(t), CGRectGetMidY(t)), nullptr),
                    1.2);
    host->advance(0.3);
    EXPECT_TRUE(profile->gridView()->editable());
    EXPECT_FALSE(tile(*profile, 0)->ButtonDelete()->isHidden());
    ASSERT_TRUE(host->findByText("取消"));
    EXPECT_FALSE(host->findByText("编辑"));

    host->tap(*host->findByText("取消"));
    host->advance(0.3);
    EXPECT_FALSE(profile->gridView()->editable());
    EXPECT_FALSE(profile->isEdit());
    EXPECT_FALSE(anyDeleteShown());
    EXPECT_TRUE(host->findByText("编辑"));
  }
  // A delete button of the long press's edit mode removes its tile.
  host->longPress(tile(*profile, 4)->convertPointToView(CGPointMake(20, 20), nullptr), 1.2);
  host->advance(0.3);
  // ButtonDelete, not btnDelete, is the button the long press's edit mode shows, as checked above.
  host->tap(*tile(*profile, 0)->ButtonDelete());
  host->advance(0.5);
  EXPECT_EQ(profile->gridImages().size(), 11u);
  EXPECT_EQ(profile->gridView()->cells().size(), 11u);
  host->tap(*host->findByText("取消"));
  host->advance(0.5);
  // Once edit mode has ended, a tap on a tile pushes an article list again.
  host->tap(*tile(*profile, 1));
  host->advance(0.7);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipArticleListViewController>(top())) << "the tiles open again";
}

TEST_F(ProfileScreenTest, TheLabelsShowTheStaffMembersChoices) {
  auto profile = openProfile();
  // With no one logged in, the number label shows "1" and the business area label keeps its layout
  // text.
  EXPECT_EQ(profile->displayedNumber()->text(), "1") << "no staff number";
  EXPECT_EQ(profile->lblBusinessArea()->text(), "未选择") << "keeps its layout text";
  nav->popViewController();
  host->advance(0.7);

  // The stored article number and business area of u1 show on a screen created after they are set.
  logInAs("u1");
  AppContext::setArticleNumber("滚动浏览", "u1");
  defaults().setObject(Value(std::string("香港")), businessAreaKey("u1"));
  profile = HVProfileDetailViewController::create();
  push(profile);
  EXPECT_EQ(profile->displayedNumber()->text(), "滚动浏览");
  EXPECT_EQ(profile->lblBusinessArea()->text(), "香港");

  // Choosing in the list shows the new choice when the profile is back on top.
  host->tap(*host->findByAccessibilityLabel("区域/业务"));
  host->advance(0.7);
  auto list = std::dynamic_pointer_cast<HVRegionalBUViewController>(top());
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->isSelectingLayout());
  EXPECT_EQ(list->dataSelection(), std::vector<std::string>{"中国"});
  EXPECT_EQ(list->lblTitle()->text(), "区域/业务");
  host->tap(*host->findByText("中国"));
  host->advance(0.7);
  EXPECT_EQ(top(), profile);
  EXPECT_EQ(profile->lblBusinessArea()->text(), "中国");

  // The article-count row opens the same controller in layout mode, with the choices 1 to 5 and
  // 滚动浏览.
  host->tap(*host->findByAccessibilityLabel("每页显示的文章数目"));
  host->advance(0.7);
  list = std::dynamic_pointer_cast<HVRegionalBUViewController>(top());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->isSelectingLayout());
  EXPECT_EQ(list->dataSelection(), (std::vector<std::string>{"1", "2", "3", "4", "5", "滚动浏览"}));
  EXPECT_EQ(list->lblTitle()->text(), "每页显示的文章数目");
}

TEST_F(ProfileScreenTest, RowsAndTilesOpenAnArticleListButTheLastRowsButtonOnlyLogs) {
  auto profile = openProfile();
  // The last row is below the tiles: scroll it into view.
  profile->tbvContent()->scrollToRowAtIndexPath(NSIndexPath::indexPathForRow(1, 0), UITableViewScrollPosition::Bottom,
                                                false);
  host->settle();
  // The plus button is found by its accessibility label. Tapping it must push nothing.
  auto plus = host->findByAccessibilityLabel("添加频道");
  ASSERT_TRUE(plus);
  host->tap(*plus);
  host->advance(0.7);
  EXPECT_EQ(top(), profile) << "the row's own button opens nothing";

  // A tap on the row's text does push an article list.
  host->tap(*host->findByText("更多频道"));
  host->advance(0.7);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipArticleListViewController>(top()));
  nav->popViewController();
  host->advance(0.7);

  // Scrolling back to the top brings the tile row into view before the tile is tapped.
  profile->tbvContent()->setContentOffset(CGPointMake(0, 0));
  host->settle();
  // The stack size is taken before the tap, so a tap that also triggered the row's own action
  // would push two screens and fail.
  const std::size_t before = nav->viewControllers().size();
  host->tap(*tile(*profile, 1));
  host->advance(0.7);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipArticleListViewController>(top()));
  EXPECT_EQ(nav->viewControllers().size(), before + 1) << "one tap on a tile opens one screen, not the row's as well";
}

TEST_F(ProfileScreenTest, AScreenshotMatchesTheStoredReference) {
  // The stored choices are set before the screen opens, so the labels in the screenshot are fixed.
  logInAs("u1");
  AppContext::setArticleNumber("3", "u1");
  defaults().setObject(Value(std::string("中国")), businessAreaKey("u1"));
  openProfile();
  expectMatchesReference("profile");
}
