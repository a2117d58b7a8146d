// The home screen: its entries and pages on both device profiles, the tiles, and where each tap
// leads.
#include <gtest/gtest.h>

#include "Datastore/Store/RestStore.h"
#include "app/screens/HVRegionalBUViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "platform/graphics/UIImage.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/URLError.h"
#include "ui/hud/ProgressOverlay.h"
#include "tests/app/screens/NewsFixture.h"

using namespace platform;
using namespace news;

namespace app_test {
namespace {

std::vector<std::string> names(const std::shared_ptr<ArrayElement>& entries) {
  std::vector<std::string> out;
  if (!entries) return out;
  for (const auto& e : entries->values()) out.push_back(e && e->asObjectElement() ? text(e, "name") : "\"\"");
  return out;
}

// Records which delegate method a page sent.
class TapRecorder : public HVSubscribedChannelsViewDelegate {
 public:
  std::vector<std::string> calls;
  void channelListViewDidSelectChannel(UIView*, const std::shared_ptr<ObjectElement>& c) override {
    calls.push_back("channel " + text(c, "name"));
  }
  void channelePaySlipDidSelectChannel(UIView*) override { calls.push_back("payslip"); }
  void channelToDoListUsersViewDidSelectChannel(UIView*) override { calls.push_back("certificates"); }
  void channelListViewDidTapBtnUpdate(UIButton*) override { calls.push_back("update"); }
  void channelListViewDidTapBtnNeedRefresh(UIButton*) override { calls.push_back("refresh"); }
};

}  // namespace

class HomeScreenTest : public NewsTest {};

// Channel names of the seed by sequence: 公司新闻, 行业动态, 员工风采, 培训学习, 安全生产, 质量管理,
// Vantor Global, 公益活动.
TEST_F(HomeScreenTest, EntriesAndPagesForBothProfiles) {
  struct Case {
    double height;
    int channels;
    int pages;
    std::vector<std::vector<std::string>> pageEntries;
  };
  const Case cases[] = {
      {480, 0, 1, {{}}},
      {480, 1, 1, {{"公司新闻", "\"\""}}},
      {480, 2, 2, {{"公司新闻", "\"\""}, {"行业动态"}}},
      {480,
       7,
       2,
       {{"公司新闻", "\"\""}, {"行业动态", "员工风采", "培训学习", "安全生产", "质量管理", "Vantor Global"}}},
      {480,
       8,
       3,
       {{"公司新闻", "\"\""},
        {"行业动态", "员工风采", "培训学习", "安全生产", "质量管理", "Vantor Global"},
        {"公益活动"}}},
      {568, 1, 1, {{"公司新闻", "\"\""}}},
      {568, 3, 1, {{"公司新闻", "\"\"", "行业动态", "员工风采"}}},
      {568, 4, 2, {{"公司新闻", "\"\"", "行业动态", "员工风采"}, {"培训学习"}}},
      // Only a screen exactly 568 points high has the larger first page.
      {667, 3, 2, {{"公司新闻", "\"\""}, {"行业动态", "员工风采"}}},
      {736, 1, 1, {{"公司新闻", "\"\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.height)) + " points, " + std::to_string(c.channels) + " channels");
    UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, c.height));
    sql("DROP TABLE IF EXISTS kept; CREATE TABLE kept AS SELECT * FROM channels;");
    sql("DELETE FROM channels WHERE sequence > " + std::to_string(c.channels));
    auto home = showHome();
    EXPECT_EQ(home->numberChannel(), c.channels ? c.channels + 1 : 0);
    EXPECT_EQ(home->numberPage(), c.pages);
    for (int p = 0; p < c.pages; ++p) {
      auto page = std::dynamic_pointer_cast<HVSubscribedChannelsViewController>(home->contentViewWithIndex(p));
      ASSERT_TRUE(page);
      page->view()->layoutIfNeeded();  // the grid builds its tiles when it lays out
      EXPECT_EQ(names(page->channels()), c.pageEntries[p]) << "page " << p;
      EXPECT_EQ(page->gridView()->cells().size(), c.pageEntries[p].size()) << "tiles of page " << p;
    }
    // Past the last page: an empty page.
    EXPECT_FALSE(std::dynamic_pointer_cast<HVSubscribedChannelsViewController>(home->contentViewWithIndex(c.pages)));
    auto first = std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->contentViewWithIndex(0));
    EXPECT_EQ(first->lblTitleBigGrid()->text(), c.channels ? "公司新闻" : "");
    host.reset();
    nav.reset();
    sql("DELETE FROM channels; INSERT INTO channels SELECT * FROM kept; DROP TABLE kept;");
  }
}

TEST_F(HomeScreenTest, ChannelsWithoutCategoryOrArticlesAreLeftOut) {
  sql("DELETE FROM category_channels WHERE channel_id = 1");  // first by sequence, no category
  sql("DELETE FROM channel_articles WHERE channel_id = 3");   // no articles
  auto home = showHome();
  std::vector<std::string> shown = names(home->channels());
  EXPECT_EQ(shown, (std::vector<std::string>{"行业动态", "\"\"", "培训学习", "安全生产", "质量管理", "Vantor Global",
                                             "公益活动"}));
  // A reload after the content database changed shows the new content.
  sql("DELETE FROM channel_articles WHERE channel_id = 8");
  NotificationCenter::defaultCenter().post(kDataChangedNotification);
  host->advance(0.7);
  EXPECT_EQ(home->numberChannel(), 6);
}

// A channel's cover is its first article's picture, also when that is its only article: on the big
// tile (公司新闻) and on a grid tile (行业动态).
TEST_F(HomeScreenTest, AChannelWithOneArticleShowsItsCover) {
  sql("DELETE FROM channel_articles WHERE channel_id IN (1, 2) AND id NOT IN "
      "(SELECT MIN(id) FROM channel_articles WHERE channel_id IN (1, 2) GROUP BY channel_id)");
  auto home = showHome();
  auto first = std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->contentViewWithIndex(0));
  ASSERT_TRUE(first);
  first->view()->layoutIfNeeded();
  std::shared_ptr<PagedGridViewCustomCell> industry;
  for (auto& tile : first->gridView()->cells())
    if (auto t = std::dynamic_pointer_cast<PagedGridViewCustomCell>(tile); t && t->textLabel()->text() == "行业动态")
      industry = t;
  ASSERT_TRUE(industry);
  EXPECT_EQ(industry->textNumberItem()->text(), "1");
  // The loading picture is far narrower than a cover.
  auto covered = [](const std::shared_ptr<UIImageView>& view) {
    return view->image() && view->image()->size().width >= 100;
  };
  EXPECT_TRUE(loadsEnd([&] { return covered(first->summaryChannelImage()) && covered(industry->backgroundImg()); }))
      << "the big tile's cover: " << covered(first->summaryChannelImage())
      << ", 行业动态's: " << covered(industry->backgroundImg());
}

TEST_F(HomeScreenTest, MasksFallBackToThePurpleAndBlackOnes) {
  struct Case {
    std::optional<std::string> filter;
    const char* tile;
    const char* header;
  } cases[] = {{std::nullopt, "mask_widecover_8800FF.png", "mask_header_000000.png"},
               {std::string("nosuchcolour"), "mask_widecover_8800FF.png", "mask_header_000000.png"},
               {std::string("news"), "mask_widecover_NEWS", "mask_header_NEWS"},
               {std::string("culture"), "mask_widecover_CULTURE", "mask_header_CULTURE"}};
  for (const auto& c : cases) {
    EXPECT_EQ(HVSubscribedChannelsViewController::maskImageNameForColor(c.filter), c.tile);
    EXPECT_EQ(HVSubscribedChannelsViewController::headerMaskImageNameForFilter(c.filter), c.header);
  }
  // On the home screen: 公司新闻 (category "news") and 质量管理 (a category without filter name).
  auto home = showHome();
  auto first = std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->contentViewWithIndex(0));
  EXPECT_TRUE(sameImage(first->imgMaskHeader()->image(), UIImage::imageNamed("mask_header_NEWS")));
  auto later = std::dynamic_pointer_cast<HVSubscribedChannelsViewController>(home->contentViewWithIndex(1));
  later->view()->layoutIfNeeded();
  auto tiles = later->gridView()->cells();
  ASSERT_EQ(tiles.size(), 5u);
  auto quality = std::dynamic_pointer_cast<PagedGridViewCustomCell>(tiles[2]);
  EXPECT_EQ(quality->textLabel()->text(), "质量管理");
  EXPECT_TRUE(sameImage(quality->maskImg()->image(), UIImage::imageNamed("mask_widecover_8800FF.png")));
  EXPECT_EQ(quality->textNumberItem()->text(), "7");
  auto news = std::dynamic_pointer_cast<PagedGridViewCustomCell>(tiles[4]);  // 公益活动, category "culture"
  EXPECT_TRUE(sameImage(news->maskImg()->image(), UIImage::imageNamed("mask_widecover_CULTURE")));
}

TEST_F(HomeScreenTest, TilesReportTheirTapsAndTheHomeScreenPushes) {
  logInAs("u1");
  auto home = showHome();
  // The tiles of both page kinds, each reported once.
  auto recorder = std::make_shared<TapRecorder>();
  auto first = std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->contentViewWithIndex(0));
  auto later = std::dynamic_pointer_cast<HVSubscribedChannelsViewController>(home->contentViewWithIndex(1));
  for (auto& page : {std::static_pointer_cast<HVSubscribedChannelsViewController>(first), later}) {
    page->setDelegate(recorder);
    page->view()->layoutIfNeeded();
    for (unsigned i = 0; i < page->gridView()->cells().size(); ++i)
      page->gridViewDidSelectCellAtIndex(*page->gridView(), *page->gridView()->cells()[i], i);
  }
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                 "payslip", "certificates", "channel 行业动态", "channel 员工风采", "channel 培训学习",
                                 "channel 安全生产", "channel 质量管理", "channel Vantor Global", "channel 公益活动"}));
  // The update button opens a waiting database instead of checking for one.
  recorder->calls.clear();
  first->btnUpdatePress(first->btnNeedUpdate().get());
  EXPECT_TRUE(first->btnNeedUpdate()->isHidden());
  first->btnNeedRefresh()->setHidden(false);
  first->btnUpdatePress(first->btnNeedUpdate().get());
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"update", "refresh"}));
  EXPECT_TRUE(first->btnNeedRefresh()->isHidden());

  // Where the home screen goes: a tap on a tile of the page on screen, the big tile, the menus.
  struct Case {
    std::function<void()> act;
    std::string pushed;
  } cases[] = {
      {[&] { host->tap(*host->findByText("员工风采")); }, "HVFlipArticleListViewController"},
      {[&] { host->tap(*host->findByAccessibilityLabel("头条频道")); }, "HVFlipArticleListViewController"},
      {[&] { host->tap(*host->findByAccessibilityLabel("设置")); }, "HVUserSettingsViewController"},
      {[&] { host->tap(*host->findByAccessibilityLabel("更改布局")); }, "HVRegionalBUViewController"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pushed);
    while (nav->viewControllers().size() > 2) {
      nav->popViewController();
      host->advance(0.7);
    }
    c.act();
    host->advance(0.7);
    EXPECT_EQ(top()->className(), c.pushed);
  }
  auto list = std::dynamic_pointer_cast<HVFlipArticleListViewController>(nav->viewControllers()[2]);
  (void)list;

  // The bottom button asks for the slips as the pay-slip tile does: without a stored pay-slip
  // password there are none to show, and home stays.
  while (nav->viewControllers().size() > 2) {
    nav->popViewController();
    host->advance(0.7);
  }
  host->tap(*host->findByText("我的工资单"));
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  EXPECT_EQ(host->visibleAlert()->message(), kNoPaySlipMessage);
  host->answerAlert(0);
  host->advance(0.7);
  EXPECT_EQ(top(), home);
}

TEST_F(HomeScreenTest, ChannelTapWithoutStoredUserOpensNothing) {
  auto home = showHome();
  host->tap(*host->findByText("员工风采"));
  host->advance(0.7);
  EXPECT_EQ(top(), home);
}

TEST_F(HomeScreenTest, TheBigTileOpensTheFirstChannel) {
  logInAs("u1");
  auto home = showHome();
  host->tap(*host->findByAccessibilityLabel("头条频道"));
  host->advance(0.7);
  auto list = std::dynamic_pointer_cast<HVFlipArticleListViewController>(top());
  ASSERT_TRUE(list);
  EXPECT_EQ(text(list->channel(), "name"), "公司新闻");
}

TEST_F(HomeScreenTest, FlipsMoveThroughThePagesAndStopAtTheEnds) {
  auto home = showHome();
  ASSERT_EQ(home->numberPage(), 2);
  EXPECT_FALSE(home->flipViewControllerViewControllerBeforeViewController(*home, home->viewController()));
  host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
  host->advance(1.0);
  EXPECT_EQ(home->previousIndex(), 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVListSubcribedViewController>(home->viewController()));
  EXPECT_FALSE(home->flipViewControllerViewControllerAfterViewController(*home, home->viewController()));
  EXPECT_EQ(home->tentativeIndex(), 1);
  host->pan(CGPointMake(160, 60), CGPointMake(160, 450), 0.3);
  host->advance(1.0);
  EXPECT_EQ(home->previousIndex(), 0);
}

// The page label at the foot of each page, as a reader flipping through three pages sees it (on
// the smaller profile the seed's channels fill three).
TEST_F(HomeScreenTest, EachPageSaysWhichItIsOfHowMany) {
  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 480));
  auto home = showHome();
  ASSERT_EQ(home->numberPage(), 3);
  host->advance(1.0);
  auto flip = [&](bool forward) {
    const CGPoint low = CGPointMake(160, 400), high = CGPointMake(160, 60);
    host->pan(forward ? low : high, forward ? high : low, 0.3);
    host->advance(1.0);
  };
  // The texts of the page labels a reader sees now.
  auto pageLabels = [&] {
    std::vector<std::string> shown;
    for (auto& label : host->findAll<UILabel>())
      if (label->text().rfind("Page ", 0) == 0 && host->findByText(label->text()) == label)
        shown.push_back(label->text());
    return shown;
  };
  EXPECT_EQ(pageLabels(), std::vector<std::string>{"Page 1 of 3"});
  flip(true);
  EXPECT_EQ(pageLabels(), std::vector<std::string>{"Page 2 of 3"});
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/home-page-2-of-3.png"));
  flip(true);
  EXPECT_EQ(pageLabels(), std::vector<std::string>{"Page 3 of 3"});
  flip(false);
  EXPECT_EQ(pageLabels(), std::vector<std::string>{"Page 2 of 3"});
}

TEST_F(HomeScreenTest, FailedQueriesSayWhatFailed) {
  struct Case {
    std::optional<Error> error;
    const char* message;
  } cases[] = {{Error(kURLErrorDomain, kURLErrorNotConnectedToInternet), kNetworkFailedMessage},
               {Error(kURLErrorDomain, kURLErrorTimedOut), kNetworkFailedMessage},
               {Error(kURLErrorDomain, kURLErrorNetworkConnectionLost), kNetworkFailedMessage},
               {Error(kURLErrorDomain, kURLErrorCannotFindHost), kNetworkFailedMessage},
               // The host refused: nothing listens there, the service is down.
               {Error(kURLErrorDomain, kURLErrorCannotConnectToHost), kServiceFailedMessage},
               {Error(kURLErrorDomain, kURLErrorBadServerResponse), kServiceFailedMessage},
               {Error(kJAStoreErrorDomain, kJAStoreErrorNoInternet), kNetworkFailedMessage},
               {Error("NetHTTPErrorDomain", -1011), kServiceFailedMessage},
               {std::nullopt, kServiceFailedMessage}};
  for (const auto& c : cases) EXPECT_EQ(queryFailureMessage(c.error), c.message);

  // Without a stored pay-slip password there is nothing to ask for: no pay records.
  auto home = showHome();
  home->channelePaySlipDidSelectChannel(nullptr);
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  EXPECT_EQ(host->visibleAlert()->message(), kNoPaySlipMessage);
  EXPECT_EQ(host->visibleAlert()->title(), "Tollivance");
  host->answerAlert(0);
  host->advance(0.5);
  // The service refuses the task types outright: the service failed.
  service->failNextRequests(1, service::ForcedFailure::NotAuthorized);
  home->channelToDoListUsersViewDidSelectChannel(nullptr);
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  EXPECT_EQ(host->visibleAlert()->message(), kServiceFailedMessage);
  host->answerAlert(0);
  host->advance(0.5);
  EXPECT_EQ(top(), home);
  // The task types need a session the service accepts; without one the store ends the login, and
  // its notice (the application's expiry alert) says so: the tile adds no alert of its own.
  int expiries = 0;
  auto expiry = NotificationCenter::defaultCenter().addObserverForName(
      kRefreshTokenFailedNotification, Value(), nullptr, [&](const Notification&) { ++expiries; });
  home->channelToDoListUsersViewDidSelectChannel(nullptr);
  const bool noticed = waitFor([&] { return expiries == 1; });
  // It counts into this frame: gone before anything else can post the notice.
  NotificationCenter::defaultCenter().removeObserver(expiry);
  ASSERT_TRUE(noticed);
  host->advance(0.5);
  EXPECT_FALSE(host->visibleAlert());
  EXPECT_EQ(top(), home);

  // The service down on a working network: the tiles say so, not that the device is offline;
  // without a route they say the device is offline.
  service->stop();
  struct Down {
    int reachability;
    const char* message;
  } downs[] = {{kReachabilityFlagsReachable, kServiceFailedMessage}, {0, kNoNetworkMessage}};
  for (const Down& d : downs) {
    SCOPED_TRACE(d.message);
    Reachability::setOverrideFlags(d.reachability);
    for (auto tap : {&HVFlipChannelsViewController::channelePaySlipDidSelectChannel,
                     &HVFlipChannelsViewController::channelToDoListUsersViewDidSelectChannel}) {
      ((*home).*tap)(nullptr);
      ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
      EXPECT_EQ(host->visibleAlert()->message(), d.message);
      host->answerAlert(0);
      host->advance(0.5);
    }
  }
  Reachability::setOverrideFlags(kReachabilityFlagsReachable);

  // A pull-down on the first page says briefly why nothing new comes.
  host->pan(CGPointMake(160, 80), CGPointMake(160, 540), 1.5, 30);
  host->advance(0.8);  // the header springs back, then the check starts
  auto notes = [&] {
    std::vector<std::shared_ptr<ProgressOverlay>> out;
    for (auto& hud : ProgressOverlay::allHUDsForView(home->view()))
      if (hud->labelText() == kServiceFailedMessage && hud->superview()) out.push_back(hud);
    return out;
  };
  EXPECT_EQ(notes().size(), 1u);
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/home-pull-down-service-down.png"));
  }
  host->advance(kBriefNoteSeconds + 1);
  EXPECT_TRUE(notes().empty());
}

// A pull-down inside a channel, in either list kind, says why nothing new comes as home does.
TEST_F(HomeScreenTest, APullDownInAChannelWithTheServiceDownSaysSo) {
  logInAs("u1");
  struct Case {
    const char* articlesPerPage;  // the reader's choice in the settings
    const char* screen;
  } cases[] = {{"1", "HVFlipArticleListViewController"}, {"3", "HVFlipActicleListModeViewController"}};
  service->stop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.screen);
    AppContext::setArticleNumber(c.articlesPerPage, "u1");
    auto home = showHome();
    host->tap(*host->findByAccessibilityLabel("头条频道"));
    host->advance(0.7);
    auto list = top();
    ASSERT_EQ(list->className(), c.screen);
    auto notes = [&] {
      std::size_t n = 0;
      for (auto& hud : ProgressOverlay::allHUDsForView(list->view()))
        if (hud->labelText() == kServiceFailedMessage && hud->superview()) ++n;
      return n;
    };
    host->advance(kBriefNoteSeconds + 1);  // whatever opening the channel had to say is gone
    ASSERT_EQ(notes(), 0u);
    host->pan(CGPointMake(160, 80), CGPointMake(160, 540), 1.5, 30);
    host->advance(0.8);  // the header springs back, then the check starts
    EXPECT_TRUE(waitFor([&] { return notes() == 1; }));
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
      EXPECT_TRUE(host->screenshot(std::string(keep) + "/" + c.screen + "-pull-down-service-down.png"));
    }
    host->advance(kBriefNoteSeconds + 1);
    EXPECT_EQ(notes(), 0u);
  }
}

}  // namespace app_test
