// The app as a staff member meets it: launched, logged in, settings, search, profile, logout.
#include <gtest/gtest.h>

#include "app/screens/HVProfileDetailViewController.h"
#include "app/screens/HVRegionalBUViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/LoginViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/startup/AppContext.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/startup/AppRoadFixture.h"
#include "tests/app/LoginSteps.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using namespace startup_test;

class NewUserTest : public AppRoadTest {
 protected:
  void tapText(const std::string& text) {
    auto view = host->findByText(text);
    ASSERT_TRUE(view) << text;
    host->tap(*view);
  }
  void tapLabel(const std::string& label) {
    auto view = host->findByAccessibilityLabel(label);
    ASSERT_TRUE(view) << label;
    host->tap(*view);
  }
  // The back button at the top left of the screen on top.
  void back() {
    host->tap(CGPointMake(35, 42));
    host->advance(0.7);
  }
};

TEST_F(NewUserTest, LogInOpenSettingsSearchOpenTheProfileChooseAndLogOut) {
  launchToLoginScreen();
  auto login = std::dynamic_pointer_cast<LoginViewController>(top());
  ASSERT_TRUE(login);
  ASSERT_TRUE(tollivance_test::logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  ASSERT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));

  // The settings panel from the home screen's menu button.
  tapLabel("设置");
  host->advance(0.7);
  auto panel = std::dynamic_pointer_cast<HVUserSettingsViewController>(top());
  ASSERT_TRUE(panel);
  EXPECT_NE(panel->lblUserName()->text(), "Unknown");
  EXPECT_EQ(panel->tbvCategories()->numberOfRowsInSection(0), 3);

  // Search a word of an article and open it.
  host->tap(*panel->txtSearch());
  host->type("安全");
  host->advance(1.1);
  auto rows = panel->tbvSearchChannel()->visibleCells();
  ASSERT_FALSE(rows.empty());
  host->tap(*rows.front());
  ASSERT_TRUE(waitFor([&] { return depth() == 4 || delegate->nav()->isAnimationInProgress(); }));
  host->advance(0.7);
  ASSERT_TRUE(std::dynamic_pointer_cast<HVDetailArticleViewController>(top()));
  // The article screen has no back button yet: the back drag returns.
  host->pan(CGPointMake(20, 300), CGPointMake(300, 300), 0.3);
  host->advance(0.7);
  ASSERT_EQ(top(), panel);
  host->tap(*panel->btnCloseSearch());
  host->advance(1.1);

  // The profile, and an articles-per-page choice that goes straight back home.
  tapText("个人资料");
  host->advance(0.7);
  auto profile = std::dynamic_pointer_cast<HVProfileDetailViewController>(top());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->displayedNumber()->text(), "1");
  tapLabel("每页显示的文章数目");
  host->advance(0.7);
  auto list = std::dynamic_pointer_cast<HVRegionalBUViewController>(top());
  ASSERT_TRUE(list);
  auto entry = list->tbvListContent()->cellForRowAtIndexPath(NSIndexPath::indexPathForRow(2, 0));
  ASSERT_TRUE(entry);
  host->tap(*entry);
  host->advance(1.0);
  ASSERT_EQ(depth(), 2u) << "past the profile and the settings panel";
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top()));
  EXPECT_EQ(AppContext::getArticleNumberWithUser("u1"), "3");

  // Log out from a new panel.
  tapLabel("设置");
  host->advance(0.7);
  panel = std::dynamic_pointer_cast<HVUserSettingsViewController>(top());
  ASSERT_TRUE(panel);
  tapText("登出");
  ASSERT_TRUE(host->answerAlert(1));
  host->advance(1.5);
  EXPECT_EQ(depth(), 1u);
  EXPECT_EQ(top(), login);
  EXPECT_EQ(defaults().stringForKey("checkLogin").value_or(""), "loginFail");
  host->advance(2.2);
  EXPECT_TRUE(host->findByText("登录"));
}
