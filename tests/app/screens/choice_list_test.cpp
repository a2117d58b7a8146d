/*
 * Drives the region/business and articles-per-page choice list, HVRegionalBUViewController, on the
 * screens fixture. open pushes a configured list, tapEntry taps a row by its text and lets the
 * clock run, and checked reads which visible rows show a check mark. The tests switch staff
 * numbers to show four things: the business area is kept per staff number in the defaults, the
 * per-user article number is written only when the list goes away, nothing is stored without a
 * login, and reused rows show their own entry. countBackHome must come before the tap it counts.
 */
#include <gtest/gtest.h>

#include "app/screens/HVRegionalBUViewController.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppDelegate.h"
#include "platform/foundation/NotificationCenter.h"
#include "tests/app/screens/ScreensFixture.h"

using namespace platform;

namespace {

// The six articles-per-page choices; the last is text and is stored as that text, as the second
// test shows through setArticleNumber.
const std::vector<std::string> kLayoutEntries = {"1", "2", "3", "4", "5", "滚动浏览"};

}  // namespace

class ChoiceListTest : public app_test::ScreensTest {
 protected:
  void TearDown() override {
    // Only a test that called countBackHome registered this fixture as an observer, so only then
    // is there one to remove before the base teardown.
    if (observing) NotificationCenter::defaultCenter().removeObserver(this);
    ScreensTest::TearDown();
  }

  // The layout flag picks both the title and the selecting mode; the entries are moved into the
  // list, which is pushed onto the fixture's stack before being returned.
  std::shared_ptr<HVRegionalBUViewController> open(bool layout, std::vector<std::string> entries) {
    auto list = HVRegionalBUViewController::create();
    list->setTitleView(layout ? "每页显示的文章数目" : "区域/业务");
    list->setDataSelection(std::move(entries));
    list->setIsSelectingLayout(layout);
    push(list);
    return list;
  }

  // The entries whose check mark shows.
  std::vector<std::string> checked(const HVRegionalBUViewController& list) {
    std::vector<std::string> out;
    // Only visible cells are read, so a checked row scrolled out of view is not reported;
    // ReusedRowsShowTheirOwnEntry relies on this.
    for (auto& c : list.tbvListContent()->visibleCells()) {
      auto cell = std::dynamic_pointer_cast<HVRegionalBUViewCell>(c);
      if (cell && !cell->imgIconCheck()->isHidden()) out.push_back(cell->lblTitle()->text());
    }
    return out;
  }

  // A failed ASSERT ends only this helper, not the calling test; the 0.7 seconds let a pop started
  // by the tap finish before the caller looks at the stack.
  void tapEntry(const std::string& entry) {
    auto label = host->findByText(entry);
    ASSERT_TRUE(label) << entry;
    host->tap(*label);
    host->advance(0.7);
  }

  // Counts each back-to-home notification from this point on; the observer stays until TearDown.
  void countBackHome() {
    NotificationCenter::defaultCenter().addObserver(
        this, [this](const Notification&) { ++backHome; }, kMessageTouchBackMainViewNotification);
    observing = true;
  }

  int backHome = 0;
  bool observing = false;
};

TEST_F(ChoiceListTest, TheBusinessAreaIsStoredPerStaffNumberAndReadBack) {
  showStack();
  const std::vector<std::string> areas = {"中国", "香港", "越南"};
  logInAs("u1");
  auto list = open(false, areas);
  // The key is the staff number followed by SELECTION_BUSINESS_AREA, so u1 and u2 below get
  // separate entries.
  EXPECT_EQ(*defaults().stringForKey("u1SELECTION_BUSINESS_AREA"), "中国") << "the first opening stores the default";
  EXPECT_EQ(list->lblTitle()->text(), "区域/业务");
  EXPECT_EQ(list->tbvListContent()->visibleCells().size(), 3u);
  EXPECT_EQ(checked(*list), std::vector<std::string>{"中国"});
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/choice-list.png"));
  }
  tapEntry("香港");
  EXPECT_EQ(nav->viewControllers().size(), 2u) << "a business-area tap pops the list";
  EXPECT_EQ(*defaults().stringForKey("u1SELECTION_BUSINESS_AREA"), "香港");

  // Another staff member keeps a choice of their own.
  logInAs("u2");
  // u2 has no stored choice yet, so the first entry is checked again while u1 keeps 香港.
  list = open(false, areas);
  EXPECT_EQ(checked(*list), std::vector<std::string>{"中国"});
  tapEntry("越南");
  EXPECT_EQ(*defaults().stringForKey("u2SELECTION_BUSINESS_AREA"), "越南");
  EXPECT_EQ(*defaults().stringForKey("u1SELECTION_BUSINESS_AREA"), "香港");

  logInAs("u1");
  list = open(false, areas);
  EXPECT_EQ(checked(*list), std::vector<std::string>{"香港"});
  // Leaving by the back button pops the list without writing a new choice.
  host->tap(*host->findByAccessibilityLabel("返回"));
  host->advance(0.7);
  EXPECT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_EQ(*defaults().stringForKey("u1SELECTION_BUSINESS_AREA"), "香港") << "going back keeps the choice";
}

TEST_F(ChoiceListTest, ArticlesPerPageAreWrittenWhenTheListDisappears) {
  countBackHome();
  showStack();
  logInAs("u1");
  auto list = open(true, kLayoutEntries);
  EXPECT_EQ(checked(*list), std::vector<std::string>{"1"});
  // The mode key is written at the tap, while the per-user article number keeps its default 1
  // until the pop below makes the list disappear.
  tapEntry("3");
  EXPECT_EQ(backHome, 1) << "a layout choice asks to go back to the home screen";
  EXPECT_EQ(*defaults().stringForKey(kModeViewArticleKey), "3");
  EXPECT_EQ(AppContext::getArticleNumberWithUser("u1"), "1") << "not before the list goes away";
  nav->popViewController();
  host->advance(0.7);
  EXPECT_EQ(AppContext::getArticleNumberWithUser("u1"), "3");

  // Back without a tap writes the value read at appearing; the other staff member is untouched.
  logInAs("u2");
  // u2 starts with 滚动浏览, so the list reads it on appearing and writes it back unchanged when left
  // by the back button; backHome stays at 1 because no row was tapped.
  AppContext::setArticleNumber("滚动浏览", "u2");
  list = open(true, kLayoutEntries);
  EXPECT_EQ(checked(*list), std::vector<std::string>{"滚动浏览"});
  host->tap(*host->findByAccessibilityLabel("返回"));
  host->advance(0.7);
  EXPECT_EQ(AppContext::getArticleNumberWithUser("u2"), "滚动浏览");
  EXPECT_EQ(AppContext::getArticleNumberWithUser("u1"), "3");
  EXPECT_EQ(backHome, 1);
}

TEST_F(ChoiceListTest, WithoutAStaffNumberNothingIsStored) {
  showStack();
  auto list = open(false, {"中国", "1", "香港"});
  // Without a login the list still checks 1, the second entry, and none of the keys listed below
  // is written.
  EXPECT_EQ(checked(*list), std::vector<std::string>{"1"});
  tapEntry("香港");
  host->advance(0.7);
  EXPECT_EQ(nav->viewControllers().size(), 2u);
  for (const char* key : {"SELECTION_BUSINESS_AREA", "articleNumberInList", "modeViewArticle"})
    EXPECT_TRUE(defaults().objectForKey(key).isNull()) << key;
}

TEST_F(ChoiceListTest, ReusedRowsShowTheirOwnEntry) {
  showStack();
  logInAs("u1");
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("区域 " + std::to_string(i));
  many[30] = "中国";
  auto list = open(false, many);
  EXPECT_TRUE(checked(*list).empty());
  // Scrolls to 1075 points (43 × 25), far enough that the visible rows include index 30, 中国, which
  // the first screen did not show.
  list->tbvListContent()->setContentOffset(CGPointMake(0, 43 * 25));
  host->settle();
  EXPECT_EQ(checked(*list), std::vector<std::string>{"中国"});
  // Each visible cell's title must match the entry at its own index path row, so a reused cell
  // cannot keep an earlier row's text.
  for (auto& c : list->tbvListContent()->visibleCells()) {
    auto ip = list->tbvListContent()->indexPathForCell(*c);
    ASSERT_TRUE(ip);
    EXPECT_EQ(std::dynamic_pointer_cast<HVRegionalBUViewCell>(c)->lblTitle()->text(), many[ip->row]);
  }
}
