// The news screens as they look: the home screen's first and a later page, an article page and
// an article.
#include <gtest/gtest.h>

#include "app/startup/AppContext.h"
#include "tests/app/screens/NewsFixture.h"
#include "ui/grid/PagedGridViewCustomCell.h"

using namespace platform;

namespace app_test {

// Fixture for screenshot comparisons of the news screens against stored references.
class NewsLookTest : public NewsTest {
 protected:
  // Reads all local Channels records and returns the first one with the given name, or nullptr if
  // none matches.
  std::shared_ptr<ObjectElement> channelNamed(const std::string& name) {
    Outcome o = run([&](auto s, auto f) {
      DataManager::sharedInstance().allRecordsFromLocalDatabaseWithSchema(std::string("Channels"), s, f);
    });
    for (auto& c : o.array()->values())
      if (text(c, "name") == name) return c->asObjectElement();
    return nullptr;
  }
  // Every channel tile and the big tile show their covers (wider than the loading picture).
  bool picturesIn() {
    for (auto& tile : host->findAll<PagedGridViewCustomCell>()) {
      if (tile->isEPaySlip() || tile->isToDoListUser()) continue;
      auto image = tile->backgroundImg()->image();
      if (!image || image->size().width < 100) return false;
    }
    return true;
  }
};

// Logs in with a fixed display name so the greeting in the reference stays the same, then captures
// the first page and, after an upward pan, the second.
TEST_F(NewsLookTest, HomeScreenPages) {
  logInAs("u1");
  defaults().setObject(Value(std::string("张伟")), "loggedInUserName");
  auto home = showHome();
  auto first = std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->viewController());
  ASSERT_TRUE(first);
  ASSERT_TRUE(loadsEnd([&] { return picturesIn() && first->summaryChannelImage()->image(); }));
  // Waits 1.5 s so the pulsing icon is at rest when the screenshot is taken.
  host->advance(1.5);  // the pulsing icon's spring comes to rest
  expectMatchesReference("news-home-first");
  host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
  host->advance(1.0);
  // The pan must have turned to page index 1 before the later page is compared.
  ASSERT_EQ(home->previousIndex(), 1);
  ASSERT_TRUE(loadsEnd([&] { return picturesIn(); }));
  expectMatchesReference("news-home-later");
}

// Captures the article list page of one channel, then pushes the detail of that page's article and
// captures it once every inline picture has loaded.
TEST_F(NewsLookTest, ArticlePageAndArticle) {
  auto list = HVFlipArticleListViewController::initWithOrientation(1, channelNamed("行业动态"));
  showOnStack(list);
  auto page = std::dynamic_pointer_cast<HVArticleListViewController>(list->viewController());
  ASSERT_TRUE(page);
  ASSERT_TRUE(loadsEnd([&] { return page->imgArticle()->image() != nullptr; }));
  expectMatchesReference("news-article-page");

  auto detail = HVDetailArticleViewController::create();
  detail->setArticle(page->article());
  push(detail);
  ASSERT_TRUE(loadsEnd([&] {
    for (auto& v : detail->viewArray())
      if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v); i && i->isLoading()) return false;
    return true;
  }));
  host->advance(0.3);
  expectMatchesReference("news-article");
}

}  // namespace app_test

namespace app_test {

// Sets each article-count choice for u1 in turn and captures the resulting list page; a nonzero
// modeView names the reference by its number, otherwise it is called "scroll".
TEST_F(NewsLookTest, GridPagesInTwoModesAndTheScrollingPage) {
  logInAs("u1");
  for (const char* choice : {"4", "2", "滚动浏览"}) {
    SCOPED_TRACE(choice);
    AppContext::setArticleNumber(choice, "u1");
    auto list = HVFlipActicleListModeViewController::initWithOrientation(1, channelNamed("行业动态"));
    showOnStack(list);
    auto page = std::dynamic_pointer_cast<ActicleListModeViewController>(list->viewController());
    ASSERT_TRUE(page);
    ASSERT_TRUE(loadsEnd([&] {
      for (auto& tile : page->subViewArray())
        if (!tile->imgArticle()->image()) return false;
      return true;
    }));
    expectMatchesReference(std::string("news-grid-") +
                           (list->modeView() ? std::to_string(list->modeView()) : "scroll"));
    // The host and navigation controller are dropped after each choice.
    host.reset();
    nav.reset();
  }
}

}  // namespace app_test
