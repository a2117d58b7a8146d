// The news reader's main road as a staff member takes it: launched, logged in, a channel opened,
// flipped to its third article, read and liked; the like reaches the service, and once the
// service has stopped an unlike is refused with a note.
#include <gtest/gtest.h>

#include <algorithm>

#include "Datastore/Elements/JsonObjectElement.h"
#include "app/screens/NewsScreens.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/UserManager.h"
#include "app/startup/AppContext.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/app/LoginSteps.h"
#include "tests/support/TestHost.h"
#include "ui/hud/ProgressOverlay.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using namespace news;
using namespace startup_test;

class NewsRoadTest : public AppRoadTest {
 protected:
  // The like count of an article as the service answers it now.
  long serviceLikeCount(const std::string& articleId) {
    long count = -1;
    bool done = false;
    UserManager::sharedInstance().getLikeForArticleFromServer(
        JsonObjectElement::elementWithDictionary(Dictionary{{"articleId", Value(articleId)}}),
        [&](const DataElementPtr& result, const std::string&) {
          auto likes = result ? result->asArrayElement() : nullptr;
          count = 0;
          if (likes && likes->count())
            if (auto n = newsNumber(likes->valueAtIndex(0), "like_count")) count = n->longLongValue();
          done = true;
        },
        [&](const std::optional<Error>&, const std::string&) { done = true; });
    EXPECT_TRUE(waitFor([&] { return done; }));
    return count;
  }
};

TEST_F(NewsRoadTest, LogInOpenAChannelFlipToTheThirdArticleReadAndLikeIt) {
  launchToLoginScreen();
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  auto home = std::dynamic_pointer_cast<HVFlipChannelsViewController>(top());
  ASSERT_TRUE(home);

  // The channels of the content database, the first in the big tile.
  auto first = std::dynamic_pointer_cast<HVTopSubscribedViewController>(home->viewController());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->lblTitleBigGrid()->text(), "公司新闻");
  for (const char* name : {"行业动态", "员工风采", "工资自助查询", "自助办理证明"})
    EXPECT_TRUE(host->findByText(name)) << name;
  EXPECT_EQ(home->numberChannel(), 9);

  // Open 员工风采, flip to its third article.
  host->tap(*host->findByText("员工风采"));
  host->advance(0.8);
  auto list = std::dynamic_pointer_cast<HVFlipArticleListViewController>(top());
  ASSERT_TRUE(list);
  for (int i = 0; i < 2; ++i) {
    host->pan(CGPointMake(160, 450), CGPointMake(160, 60), 0.3);
    host->advance(1.0);
  }
  auto page = std::dynamic_pointer_cast<HVArticleListViewController>(list->viewController());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->lblcurrentPage()->text(), "文章 3/8");
  const std::string articleId = newsText(page->article(), "articleId").value_or("");
  const long before = serviceLikeCount(articleId);
  ASSERT_GE(before, 0);

  // Read it and like it.
  host->tap(*page->touchView());
  host->advance(0.8);
  auto detail = std::dynamic_pointer_cast<HVDetailArticleViewController>(top());
  ASSERT_TRUE(detail);
  EXPECT_EQ(newsText(detail->article(), "articleId"), articleId);
  EXPECT_FALSE(detail->viewArray().empty());
  host->tap(*host->findByAccessibilityLabel("赞"));
  ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
  EXPECT_EQ(UIImagePNGRepresentation(*detail->iconLike()->image()),
            UIImagePNGRepresentation(*UIImage::imageNamed("like_on.png")));
  EXPECT_EQ(serviceLikeCount(articleId), before + 1);

  // The service stops (nothing listens on its port): the unlike is refused, the heart keeps the
  // like the service confirmed and a short note says why.
  service->stop();
  host->tap(*host->findByAccessibilityLabel("赞"));
  ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
  host->advance(0.3);
  EXPECT_EQ(UIImagePNGRepresentation(*detail->iconLike()->image()),
            UIImagePNGRepresentation(*UIImage::imageNamed("like_on.png")));
  auto note = ProgressOverlay::HUDForView(detail->view());
  ASSERT_TRUE(note) << "a refused unlike says so";
  EXPECT_EQ(note->labelText(), kUnlikeFailedTitle);
  EXPECT_EQ(note->detailsLabelText(), kServiceFailedMessage);
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/article-unlike-refused.png"));
  }
  host->advance(kBriefNoteSeconds + 1);
  EXPECT_FALSE(ProgressOverlay::HUDForView(detail->view()));

  // Back to the list with the article's back button.
  host->tap(*host->findByAccessibilityLabel("返回"));
  host->advance(0.8);
  EXPECT_EQ(top(), list);
}

// The content server refuses while the service the network check probes answers: a pull-down on
// the home screen still says why nothing new comes, and says it once.
TEST_F(NewsRoadTest, APullDownOnHomeWhoseContentCheckIsRefusedSaysSo) {
  answerConfig(R"({"configurations": {"resourceEndpoint": ")" + service->resourceURL() +
               R"(", "authorizationEndpoint": ")" + service->authorizationURL() + R"(", "revocationEndpoint": ")" +
               service->revocationURL() + R"(", "contentResourceEndpoint": "http://127.0.0.1:1/"}, "messages": []})");
  launchToLoginScreen([](RecordingDelegate& d) { d.checksContent = true; });
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  auto home = std::dynamic_pointer_cast<HVFlipChannelsViewController>(top());
  ASSERT_TRUE(home);
  host->advance(1.0);
  auto notes = [&] {
    std::vector<std::shared_ptr<ProgressOverlay>> shown;
    for (auto& hud : ProgressOverlay::allHUDsForView(home->view()))
      if (hud->superview()) shown.push_back(hud);
    return shown;
  };
  ASSERT_TRUE(notes().empty());

  int checksEnded = 0;
  auto& center = NotificationCenter::defaultCenter();
  auto ended = center.addObserverForName(kDataNotChangedNotification, Value(), nullptr,
                                         [&](const Notification&) { ++checksEnded; });
  struct Pull {
    const char* what;
    bool serviceDown;
  } pulls[] = {{"only the content server refuses", false}, {"the service is down as well", true}};
  for (const Pull& pull : pulls) {
    SCOPED_TRACE(pull.what);
    if (pull.serviceDown) service->stop();
    const int before = checksEnded;
    host->pan(CGPointMake(160, 80), CGPointMake(160, 540), 1.5, 30);
    host->advance(0.8);  // the header springs back, then the check starts
    ASSERT_TRUE(waitFor([&] { return checksEnded > before; }));
    host->advance(0.3);
    ASSERT_EQ(notes().size(), 1u) << "one note a pull";
    EXPECT_EQ(notes()[0]->labelText(), kServiceFailedMessage);
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
      EXPECT_TRUE(host->screenshot(std::string(keep) + "/home-pull-down-content-refused.png"));
    }
    host->advance(kBriefNoteSeconds + 1);
    EXPECT_TRUE(notes().empty());
  }
  center.removeObserver(ended);
}
