// The one-article-per-page list: paging, covers fetched ahead, relative dates, the page layout
// and the like counts fetched for the page on screen.
#include <gtest/gtest.h>

#include "Datastore/Elements/JsonObjectElement.h"
#include "app/services/UserManager.h"
#include "app/startup/AppContext.h"
#include "network/images/ImgCache.h"
#include "network/images/ImgManager.h"
#include "service/ServiceImages.h"
#include "platform/text/StringDrawing.h"
#include "tests/support/server/TestServer.h"
#include "tests/app/screens/NewsFixture.h"

using namespace platform;
using namespace news;

namespace app_test {

class ArticleListTest : public NewsTest {
 protected:
  // A channel row of the content database by its name.
  std::shared_ptr<ObjectElement> channelNamed(const std::string& name) {
    Outcome o = run([&](auto s, auto f) {
      DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(std::string("Channels"), s, f);
    });
    for (auto& c : o.array()->values())
      if (text(c, "name") == name) return c->asObjectElement();
    return nullptr;
  }
  std::shared_ptr<HVFlipArticleListViewController> showList(const std::string& channel) {
    auto list = HVFlipArticleListViewController::initWithOrientation(1, channelNamed(channel));
    showOnStack(list);
    return list;
  }
  std::shared_ptr<HVArticleListViewController> page(const std::shared_ptr<HVFlipArticleListViewController>& list) {
    return std::dynamic_pointer_cast<HVArticleListViewController>(list->viewController());
  }
  void logIn() {
    bool done = false;
    UserManager::sharedInstance().loginWithUsername("u1", "tollivance-u1", [&](bool, const Value&) { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    defaults().setObject(Value(std::string("loginSuccess")), "checkLogin");
  }
  std::vector<std::string> localLikeRows(const std::string& articleId) {
    std::vector<std::string> counts;
    sqlite3* db = nullptr;
    sqlite3_open(databasePath.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT like_count FROM likes WHERE article_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, articleId.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) counts.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return counts;
  }
  std::size_t likeQueries() {
    std::size_t n = 0;
    for (auto& r : apiRequests())
      if (r.path.find("/likes") != std::string::npos && r.method == "GET") ++n;
    return n;
  }
};

TEST(RelativeDate, CountsTheLargestWholeUnitAndNeverANegativeOne) {
  const Date now{1800000000};
  struct Case {
    std::optional<double> ago;
    const char* text;
  } cases[] = {{0.0, "0 seconds ago"},      {1.0, "1 second ago"},           {59.9, "59 seconds ago"},
               {60.0, "1 minute ago"},      {3599.0, "59 minutes ago"},      {3600.0, "1 hour ago"},
               {3 * 3600.0, "3 hours ago"}, {86400.0, "yesterday"},          {2 * 86400.0, "2 days ago"},
               {7 * 86400.0, "a week ago"}, {13 * 86400.0, "a week ago"},    {14 * 86400.0, "2 weeks ago"},
               {-5.5, "0 seconds ago"},     {-3 * 86400.0, "0 seconds ago"}, {std::nullopt, "0 seconds ago"}};
  for (const auto& c : cases) {
    std::optional<Date> date;
    if (c.ago) date = now.dateByAddingTimeInterval(-*c.ago);
    EXPECT_EQ(differenceStringWithDate(date, now), c.text) << (c.ago ? *c.ago : -1);
  }
  EXPECT_FALSE(parseArticleDate(std::string("yesterday")));
  auto parsed = parseArticleDate(std::string("2026-04-29 10:51:00"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(differenceStringWithDate(parsed, parsed->dateByAddingTimeInterval(2 * 3600 + 5)), "2 hours ago");
}

TEST_F(ArticleListTest, PagesFlipNewestFirstAndFetchCoversTwoPagesAhead) {
  auto list = showList("公司新闻");
  ASSERT_EQ(list->arrayArticle()->count(), 8u);
  EXPECT_EQ(column(list->arrayArticle(), "article/articleId"),
            (std::vector<std::string>{"57", "49", "41", "33", "25", "17", "9", "1"}));
  // The first page, and covers of pages 0 to 2 under way.
  auto first = page(list);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lblTitle()->text(), "公司新闻");
  EXPECT_EQ(first->lblArtTitle()->text(), "Green finishing wins an award");
  EXPECT_EQ(first->lblcurrentPage()->text(), "文章 1/8");
  EXPECT_EQ(first->lblAuthor()->text(), "Communications");
  EXPECT_NE(first->lblArtDate()->text().find("ago"), std::string::npos);
  EXPECT_EQ(first->descArticle()->text().rfind("Green finishing wins an award.", 0), 0u);
  auto manager = ImgManager::sharedManager();
  auto cover = [&](const std::string& id) {
    return manager->cachedImageExistsForURL(Url::URLWithString(service->origin() + "/images/articles/" + id + ".png"));
  };
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0 && first->imgLoading()->isHidden(); }));
  for (const char* id : {"57", "49", "41"}) EXPECT_TRUE(cover(id)) << id;
  EXPECT_FALSE(cover("33"));
  EXPECT_TRUE(first->imgArticle()->image());

  // Page 6 of 8 fetches 6 and 7 only, one download per article at a time.
  list->contentViewWithIndex(6);
  EXPECT_LE(list->runningCoverDownloads(), 2u);
  list->contentViewWithIndex(6);
  EXPECT_LE(list->runningCoverDownloads(), 2u);
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0; }));
  EXPECT_TRUE(cover("9"));
  EXPECT_TRUE(cover("1"));
  EXPECT_FALSE(cover("17"));
  EXPECT_FALSE(list->flipViewControllerViewControllerBeforeViewController(*list, list->viewController()));

  // Flip forward twice: the third article.
  for (int i = 0; i < 2; ++i) {
    host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
    host->advance(1.0);
  }
  EXPECT_EQ(list->previousIndex(), 2);
  EXPECT_EQ(page(list)->lblcurrentPage()->text(), "文章 3/8");
  EXPECT_EQ(text(list->article(), "articleId"), "41");
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0; }));
}

// A flip forward from a channel's last article turns no page: the last one stays, with its article.
TEST_F(ArticleListTest, AFlipForwardFromTheLastArticleStaysOnIt) {
  auto list = showList("公司新闻");
  ASSERT_EQ(list->arrayArticle()->count(), 8u);
  auto flipForward = [&] {
    host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
    host->advance(1.0);
  };
  for (int i = 0; i < 7; ++i) flipForward();
  ASSERT_EQ(page(list)->lblcurrentPage()->text(), "文章 8/8");
  const auto last = page(list);
  flipForward();
  EXPECT_EQ(page(list), last);
  EXPECT_EQ(list->previousIndex(), 7);
  EXPECT_EQ(page(list)->lblcurrentPage()->text(), "文章 8/8");
  EXPECT_EQ(text(list->article(), "articleId"), "1");
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0; }));
}

TEST_F(ArticleListTest, CoversFetchedAheadAreKept320PointsWide) {
  // Covers of other sizes than the service's own, from a server of the test.
  struct Cover {
    const char* id;
    unsigned width, height;
  } covers[] = {{"49", 640, 400}, {"41", 200, 300}};
  tollivance_test::TestServer pictures;
  for (const Cover& c : covers) {
    const std::string png = service::drawPicture(c.width, c.height, 5);
    pictures.on("GET", std::string("/") + c.id + ".png",
                [png](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
    sql("UPDATE articles SET image = '" + pictures.url(std::string("/") + c.id + ".png") + "' WHERE id = '" + c.id +
        "'");
  }
  auto list = showList("公司新闻");
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0; }));
  auto manager = ImgManager::sharedManager();
  for (const Cover& c : covers) {
    SCOPED_TRACE(c.id);
    const auto url = Url::URLWithString(pictures.url(std::string("/") + c.id + ".png"));
    ASSERT_TRUE(manager->cachedImageExistsForURL(url));
    auto kept = manager->imageCache()->imageFromMemoryCacheForKey(manager->cacheKeyForURL(url));
    ASSERT_TRUE(kept);
    EXPECT_NEAR(kept->size().width, 320, 0.5);  // whole pixels at the screen's scale
    EXPECT_NEAR(kept->size().height, 320.0 * c.height / c.width, 0.5);
  }
}

TEST_F(ArticleListTest, AChannelWithoutArticlesShowsOneEmptyPage) {
  sql("DELETE FROM channel_articles WHERE channel_id = 1");
  auto list = showList("公司新闻");
  auto only = page(list);
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->article());
  EXPECT_EQ(only->lblTitle()->text(), "公司新闻");
  EXPECT_EQ(only->lblCountLike()->text(), "0");
  EXPECT_EQ(only->lblcurrentPage()->text(), "");
  EXPECT_FALSE(list->flipViewControllerViewControllerAfterViewController(*list, list->viewController()));
  // Made without a channel, as the profile screen does.
  auto plain = std::make_shared<HVFlipArticleListViewController>();
  showOnStack(plain);
  EXPECT_FALSE(page(plain)->article());
}

TEST_F(ArticleListTest, TheLikeBadgeFollowsTheTitleAndALongTitleHidesTheSummary) {
  sql("UPDATE articles SET title = 'Short' WHERE id = '57'");
  sql("UPDATE articles SET title = '" + std::string(40, 'W') + " " + std::string(300, 'x') + " end' WHERE id = '49'");
  auto list = showList("公司新闻");
  auto shortTitle = page(list);
  const CGRect r = HVArticleListViewController::rectOfLastCharacter(*shortTitle->lblArtTitle());
  const CGRect badge = shortTitle->likeView()->frame();
  EXPECT_NEAR(badge.origin.x, r.origin.x + HVArticleListViewController::widthOfTitleContent("t") + 7, 0.01);
  EXPECT_NEAR(badge.origin.y, r.origin.y + shortTitle->lblArtTitle()->frame().origin.y, 0.01);
  EXPECT_FALSE(shortTitle->descArticle()->isHidden());
  EXPECT_LT(badge.origin.x, 200);

  auto longTitle = list->contentViewWithIndex(1);
  longTitle->view();
  EXPECT_GT(HVArticleListViewController::rectOfLastCharacter(*longTitle->lblArtTitle()).origin.y, 170);
  EXPECT_TRUE(longTitle->descArticle()->isHidden());
  EXPECT_EQ(longTitle->likeView()->frame().origin.x, 260);
  EXPECT_LE(longTitle->lblArtTitle()->frame().size.height, longTitle->btnNative()->frame().size.height);
}

TEST_F(ArticleListTest, ATwoLineTitleShowsBothLinesWithTheBadgeAfterTheLastWord) {
  sql("UPDATE articles SET title = '纺纱车间效率再创新高，全年产量提升百分之二十' WHERE id = '57'");
  auto list = showList("公司新闻");
  auto p = page(list);
  ASSERT_TRUE(p);
  host->advance(0.3);
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/news-article-page-two-lines.png"));
  }
  auto title = p->lblArtTitle();
  // Every line of the title fits the text view (its text sits 8 points in from each edge).
  TextBlock block = measureLines(title->text(), *title->font(), CGSizeMake(title->bounds().size.width - 16, 0),
                                 NSLineBreakMode::WordWrapping);
  ASSERT_EQ(block.lines.size(), 2u);
  EXPECT_LE(8 + block.size.height + 8, title->bounds().size.height + 0.5) << "the second line is cut";
  // The badge sits behind the last character, on the second line, inside the title's area.
  const CGRect r = HVArticleListViewController::rectOfLastCharacter(*title);
  const CGRect badge = p->likeView()->frame();
  EXPECT_NEAR(badge.origin.y, r.origin.y + title->frame().origin.y, 0.5);
  EXPECT_GT(badge.origin.x, r.origin.x);
  EXPECT_LE(CGRectGetMaxY(badge), CGRectGetMaxY(title->frame()) + 0.5);
  // The summary starts below the title.
  if (!p->descArticle()->isHidden()) {
    EXPECT_GE(p->descArticle()->frame().origin.y, CGRectGetMaxY(badge) - 0.5);
  }
}

TEST_F(ArticleListTest, FetchedCountsAreKeptAsOneRowPerArticleAndShown) {
  logIn();
  // Article 3 (liked by two users on the service, 12 in the seed's local table) first in the channel,
  // with two more local rows an older table left behind.
  sql("UPDATE channel_articles SET channel_id = 1 WHERE article_id = 3");
  sql("UPDATE articles SET article_date = '2026-06-01 08:00:00' WHERE id = '3'");
  sql("INSERT INTO likes (like_count, article_id) VALUES (9, '3'), (11, '3')");
  auto list = showList("公司新闻");
  auto first = page(list);
  ASSERT_EQ(text(first->article(), "articleId"), "3");
  ASSERT_TRUE(waitFor([&] { return first->lblCountLike()->text() == "2"; }));
  EXPECT_EQ(text(first->articleLike(), "likeCount"), "2");
  EXPECT_EQ(localLikeRows("3"), (std::vector<std::string>{"2", "9", "11"}));
  EXPECT_EQ(text(UserManager::sharedInstance().getLikeCountFromLocalDbForArticle(first->article()), "likeCount"), "2");
  // Fetching again updates the same row instead of adding one; the next article, not on the
  // page, keeps its local count.
  const auto queries = likeQueries();
  list->updateLikeForPage();
  ASSERT_TRUE(waitFor([&] { return likeQueries() > queries; }));
  host->advance(0.3);
  EXPECT_EQ(localLikeRows("3"), (std::vector<std::string>{"2", "9", "11"}));
  EXPECT_EQ(localLikeRows("57"), (std::vector<std::string>{"8"}));
}

TEST_F(ArticleListTest, TheAnswerGoesToThePageItWasAskedFor) {
  logIn();
  sql("UPDATE channel_articles SET channel_id = 1 WHERE article_id IN (2, 3)");  // articles u2 and u3 liked
  auto list = showList("公司新闻");
  ASSERT_TRUE(waitFor([&] { return list->arrayArticleLikes() != nullptr; }));
  host->advance(0.2);
  // Ask for the page of article 3 (liked twice on the service), then show another page before the answer.
  int index = -1;
  for (std::size_t i = 0; i < list->arrayArticle()->count(); ++i)
    if (text(list->arrayArticle()->valueAtIndex(i), "article/articleId") == "3") index = static_cast<int>(i);
  ASSERT_GE(index, 0);
  auto asked = list->contentViewWithIndex(index);
  list->setViewController(asked, 0, false, nullptr);
  const auto queries = likeQueries();
  list->updateLikeForPage();
  auto other = list->contentViewWithIndex(0);
  list->setViewController(other, 0, false, nullptr);
  ASSERT_TRUE(waitFor([&] { return likeQueries() > queries; }));
  ASSERT_TRUE(waitFor([&] { return asked->lblCountLike()->text() == "2"; }));
  host->advance(0.2);
  EXPECT_EQ(text(asked->articleLike(), "articleId"), "3");
  EXPECT_NE(text(other->articleLike(), "articleId"), "3");
  EXPECT_EQ(localLikeRows("3"), (std::vector<std::string>{"2"}));
}

// Liked and then unliked in the article, the article shows the service's count on either list
// on the way back: 1, then 0 (the service keeps no record of an article nobody likes), also in
// the list opened afresh.
TEST_F(ArticleListTest, ALikeAndAnUnlikeInTheArticleShowOnTheListDownToZero) {
  logIn();
  logInAs("u1");
  auto channel = channelNamed("公司新闻");
  using Page = std::shared_ptr<UIViewController>;
  struct Kind {
    const char* choice;
    // The first article's count on the page, and what a finger taps to read the article.
    std::function<std::string(const Page&)> count;
    std::function<std::shared_ptr<UIView>(const Page&)> article;
  } kinds[] = {
      {"1",
       [](const Page& p) { return std::dynamic_pointer_cast<HVArticleListViewController>(p)->lblCountLike()->text(); },
       [](const Page& p) -> std::shared_ptr<UIView> {
         return std::dynamic_pointer_cast<HVArticleListViewController>(p)->touchView();
       }},
      {"4",
       [](const Page& p) {
         return std::dynamic_pointer_cast<ActicleListModeViewController>(p)->subViewArray()[0]->lblCountLike()->text();
       },
       [](const Page& p) -> std::shared_ptr<UIView> {
         return std::dynamic_pointer_cast<ActicleListModeViewController>(p)->subViewArray()[0];
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(std::string("articles per page: ") + kind.choice);
    AppContext::setArticleNumber(kind.choice, "u1");
    auto list = std::dynamic_pointer_cast<HVRefreshFlipViewController>(makeArticleListForChannel(channel));
    ASSERT_TRUE(list);
    showOnStack(list);
    auto shown = [&] { return kind.count(list->viewController()); };
    // The newest article has a local count but no like on the service.
    ASSERT_TRUE(waitFor([&] { return shown() == "0"; })) << shown();
    std::string articleId;
    for (const char* after : {"1", "0"}) {
      SCOPED_TRACE(std::string("the list then shows ") + after);
      host->tap(*kind.article(list->viewController()));
      host->advance(0.8);
      auto detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
      ASSERT_TRUE(detail);
      if (articleId.empty()) articleId = text(detail->article(), "articleId");
      ASSERT_EQ(text(detail->article(), "articleId"), articleId);
      host->tap(*host->findByAccessibilityLabel("赞"));
      ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
      EXPECT_TRUE(sameImage(detail->iconLike()->image(),
                            UIImage::imageNamed(std::string(after) == "1" ? "like_on.png" : "like_off.png")));
      host->tap(*host->findByAccessibilityLabel("返回"));
      host->advance(0.8);
      ASSERT_EQ(top(), list);
      EXPECT_TRUE(waitFor([&] { return shown() == after; })) << shown();
      if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
        EXPECT_TRUE(host->screenshot(std::string(keep) + "/article-list-" + kind.choice + "-likes-" + after + ".png"));
      }
      EXPECT_EQ(localLikeRows(articleId), (std::vector<std::string>{after}));
    }
    // The channel opened again: the stored count at once, and the same after its own fetch.
    const auto queries = likeQueries();
    auto again = std::dynamic_pointer_cast<HVRefreshFlipViewController>(makeArticleListForChannel(channel));
    push(again);
    EXPECT_EQ(kind.count(again->viewController()), "0");
    ASSERT_TRUE(waitFor([&] { return likeQueries() > queries; }));
    host->advance(0.3);
    EXPECT_EQ(kind.count(again->viewController()), "0");
  }
}

TEST_F(ArticleListTest, NoLikeRequestAfterTheSessionEnded) {
  logIn();
  defaults().setObject(Value(std::string("loginFail")), "checkLogin");
  auto list = showList("公司新闻");
  host->advance(0.5);
  list->updateLikeForPage();
  host->advance(0.5);
  EXPECT_EQ(likeQueries(), 0u);
  EXPECT_FALSE(list->arrayArticleLikes());
  EXPECT_EQ(page(list)->lblCountLike()->text(), "8");  // the local count
}

}  // namespace app_test

namespace app_test {

// The page after the one shown is made and drawn ahead, over the frames while the reader reads;
// a turn shows that page, with the like count as it is when the turn starts, and then makes
// the next one. Nothing of the covers' prefetching changes by it.
TEST_F(ArticleListTest, TheNextPageIsMadeAheadAndShownWithTheCountOfTheTurn) {
  auto list = showList("公司新闻");
  // The shown page's like count first: storing the answer draws the turn's pictures again.
  ASSERT_TRUE(waitFor([&] { return list->arrayArticleLikes() != nullptr; }));
  host->advance(0.5);
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0 && !list->isPreparing(); }));
  ASSERT_EQ(list->preparedIndex(), 1);
  EXPECT_FALSE(ImgManager::sharedManager()->cachedImageExistsForURL(
      Url::URLWithString(service->origin() + "/images/articles/33.png")));
  EXPECT_EQ(text(list->article(), "articleId"), "57");
  // The count of the next article changes after its page was made.
  sql("DELETE FROM likes WHERE article_id = '49'");
  sql("INSERT INTO likes (like_count, article_id) VALUES (41, '49')");
  auto shown = list->flipViewControllerViewControllerAfterViewController(*list, list->viewController());
  auto second = std::dynamic_pointer_cast<HVArticleListViewController>(shown);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->isViewLoaded());
  EXPECT_EQ(text(second->article(), "articleId"), "49");
  EXPECT_EQ(text(list->article(), "articleId"), "49");
  EXPECT_EQ(second->lblcurrentPage()->text(), "文章 2/8");
  EXPECT_EQ(second->lblCountLike()->text(), "41");
  // Drawn ahead: the summary, author and page label need no drawing in the turn's first frame.
  for (auto label :
       std::vector<std::shared_ptr<UIView>>{second->descArticle(), second->lblAuthor(), second->lblcurrentPage()})
    EXPECT_FALSE(label->layer()->needsDisplay());
  EXPECT_EQ(list->preparedIndex(), 2);
}

}  // namespace app_test

namespace app_test {

// A page made ahead measures and reads its article a frame before its view loads: it comes out
// laid out and filled exactly as a page made at once.
TEST_F(ArticleListTest, APageMadeAheadIsLaidOutAsAPageMadeAtOnce) {
  auto list = showList("公司新闻");
  // The shown page's like count first: storing the answer draws the turn's pictures again.
  ASSERT_TRUE(waitFor([&] { return list->arrayArticleLikes() != nullptr; }));
  host->advance(0.5);
  ASSERT_TRUE(loadsEnd([&] { return list->runningCoverDownloads() == 0 && !list->isPreparing(); }));
  auto ahead = std::dynamic_pointer_cast<HVArticleListViewController>(
      list->flipViewControllerViewControllerAfterViewController(*list, list->viewController()));
  auto direct = HVFlipArticleListViewController::initWithOrientation(1, list->channel())->contentViewWithIndex(1);
  ASSERT_TRUE(ahead && direct);
  direct->view()->setFrame(ahead->view()->frame());
  direct->view()->layoutIfNeeded();
  EXPECT_EQ(text(ahead->article(), "articleId"), text(direct->article(), "articleId"));
  const std::pair<std::shared_ptr<UIView>, std::shared_ptr<UIView>> views[] = {
      {ahead->lblArtTitle(), direct->lblArtTitle()}, {ahead->likeView(), direct->likeView()},
      {ahead->descArticle(), direct->descArticle()}, {ahead->lblAuthor(), direct->lblAuthor()},
      {ahead->lblArtDate(), direct->lblArtDate()},
  };
  for (const auto& [a, d] : views) {
    EXPECT_TRUE(CGRectEqualToRect(a->frame(), d->frame()));
    EXPECT_EQ(a->isHidden(), d->isHidden());
  }
  EXPECT_EQ(ahead->lblArtTitle()->text(), direct->lblArtTitle()->text());
  EXPECT_EQ(ahead->descArticle()->text(), direct->descArticle()->text());
  EXPECT_FALSE(ahead->descArticle()->text().empty());
  EXPECT_EQ(ahead->lblArtDate()->text(), direct->lblArtDate()->text());
}

}  // namespace app_test
