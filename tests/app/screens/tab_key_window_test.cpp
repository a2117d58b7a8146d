// Tab and Shift+Tab in the app's forms in a desktop window, as a new user meets them: the app
// launched through its own entry and shown in a window on a virtual display, driven by the
// desktop's own events. At the login Tab goes from 厂牌号 on to the password, as that field's
// return key does; in the certificate form and the settings' search it ends the typing; a tab is
// never typed into a field.
#include <gtest/gtest.h>

#include <SDL.h>

#include <memory>
#include <string>
#include <vector>

#include "app/hr/requests/ToDoListAddViewController.h"
#include "app/hr/requests/ToDoListViewController.h"
#include "app/screens/HVUserSettingsViewController.h"
#include "app/screens/LoginViewController.h"
#include "app/screens/NewsScreens.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIResponder.h"
#include "tests/app/LoginSteps.h"
#include "tests/app/screens/AppWindowFixture.h"
#include "tests/support/SdlEvents.h"

using namespace platform;
using namespace tollivance_test;

namespace {

class TabKeyWindowTest : public AppWindowTest {
 protected:
  static std::shared_ptr<UIResponder> typingInto() { return UIResponder::currentFirstResponder(); }
};

// A new user clicks 厂牌号, types the number, presses Tab and types the password: the password goes
// into the password field (hidden), 厂牌号 holds only the number, and 登录 logs in. Shift+Tab goes
// back to 厂牌号 on the way.
TEST_F(TabKeyWindowTest, AtTheLoginTabGoesFromTheStaffNumberToThePasswordAndTheLoginSucceeds) {
  launchToLoginScreen();
  ASSERT_NO_FATAL_FAILURE(openWindow());
  auto login = std::dynamic_pointer_cast<LoginViewController>(top());
  ASSERT_TRUE(login);
  host->advance(2.2);  // the rows have flown in
  click(*login->txtUserName());
  ASSERT_EQ(typingInto(), login->txtUserName());
  pushText("u1");
  pushKey(SDLK_TAB);
  pushText("tollivance");
  pushKey(SDLK_TAB, KMOD_LSHIFT);
  pump();
  EXPECT_EQ(login->txtPassword()->text(), "tollivance");
  EXPECT_EQ(typingInto(), login->txtUserName()) << "Shift+Tab did not go back to 厂牌号";
  pushKey(SDLK_TAB);
  pushText("-u1");
  pump();
  EXPECT_EQ(login->txtUserName()->text(), "u1");
  EXPECT_EQ(login->txtPassword()->text(), "tollivance-u1");
  EXPECT_EQ(typingInto(), login->txtPassword());
  keepFrame("login-after-tab");

  click(*named("登录"));
  ASSERT_TRUE(until([&] { return top() != login || UIAlertView::visibleAlerts().size() > 0; }));
  ASSERT_TRUE(UIAlertView::visibleAlerts().empty()) << UIAlertView::visibleAlerts().back()->message();
  host->advance(1.0);
  EXPECT_TRUE(std::dynamic_pointer_cast<HVFlipChannelsViewController>(top())) << "the login did not succeed";
}

// Enter in the password field ends the typing and starts no login: only 登录 does. A login that
// Enter started would reach the service before the one the button starts afterwards, so the
// service's token requests are looked at once the button's login has ended: one, carrying the
// password as the button sent it, not the shorter one that was in the field when Enter was pressed.
TEST_F(TabKeyWindowTest, EnterInThePasswordFieldStartsNoLoginTheButtonDoes) {
  launchToLoginScreen();
  ASSERT_NO_FATAL_FAILURE(openWindow());
  auto login = std::dynamic_pointer_cast<LoginViewController>(top());
  ASSERT_TRUE(login);
  host->advance(2.2);  // the rows have flown in
  auto tokenRequests = [&] {
    std::vector<std::string> bodies;
    for (auto& r : service->receivedRequests())
      if (r.path.find("oauth") != std::string::npos) bodies.push_back(r.body);
    return bodies;
  };
  const auto before = tokenRequests().size();
  click(*login->txtUserName());
  pushText("u1");
  pushKey(SDLK_RETURN);
  pushText("tollivance-u");
  pushKey(SDLK_RETURN);
  pump();
  EXPECT_EQ(typingInto(), nullptr) << "Enter did not end the typing";
  EXPECT_EQ(login->txtPassword()->text(), "tollivance-u");
  host->advance(1.0);
  EXPECT_TRUE(UIAlertView::visibleAlerts().empty()) << UIAlertView::visibleAlerts().back()->message();

  // The rest of the password, and 登录.
  click(*login->txtPassword());
  pushText("1");
  pump();
  EXPECT_EQ(login->txtPassword()->text(), "tollivance-u1");
  click(*named("登录"));
  ASSERT_TRUE(until([&] { return top() != login || UIAlertView::visibleAlerts().size() > 0; }));
  ASSERT_TRUE(UIAlertView::visibleAlerts().empty()) << UIAlertView::visibleAlerts().back()->message();
  const auto bodies = tokenRequests();
  ASSERT_EQ(bodies.size(), before + 1) << "a login other than the button's reached the service";
  EXPECT_NE(bodies.back().find("password=tollivance-u1"), std::string::npos) << bodies.back();
}

// In the certificate form Tab ends the typing in 联系电话 and 备注 and keeps what was typed, with no
// tab in it; Shift+Tab goes from 备注 back to 联系电话. The form stays.
TEST_F(TabKeyWindowTest, InTheCertificateFormTabEndsTheTypingAndShiftTabGoesBack) {
  launchToLoginScreen();
  ASSERT_NO_FATAL_FAILURE(openWindow());
  ASSERT_TRUE(logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  ASSERT_TRUE(openCertificateRequests());
  auto form = openNewRequestForm();
  ASSERT_TRUE(form);
  for (const auto& field : {form->tf_phone(), form->tf_remark()}) {
    click(*field);
    host->advance(0.4);
    ASSERT_EQ(typingInto(), field);
    pushText("139");
    pushKey(SDLK_TAB);
    pushText("\t");
    pump();
    host->advance(0.8);
    EXPECT_EQ(typingInto(), nullptr) << "still typing";
    EXPECT_EQ(field->text(), "139");
    EXPECT_TRUE(top() == form) << "the form went";
  }
  click(*form->tf_remark());
  host->advance(0.4);
  pushKey(SDLK_TAB, KMOD_LSHIFT);
  pushText("0");
  pump();
  EXPECT_EQ(typingInto(), form->tf_phone());
  EXPECT_EQ(form->tf_phone()->text(), "1390");
  EXPECT_EQ(form->tf_remark()->text(), "139");
}

// In the settings' search Tab ends the typing: what was typed stays, with no tab, and the results
// it found still show.
TEST_F(TabKeyWindowTest, InTheSettingsSearchTabEndsTheTyping) {
  launchToLoginScreen();
  ASSERT_NO_FATAL_FAILURE(openWindow());
  ASSERT_TRUE(logInThroughLoginScreen(*host, *delegate->nav(), "u1", "tollivance-u1"));
  click(*named("设置"));
  host->advance(0.7);
  auto settings = std::dynamic_pointer_cast<HVUserSettingsViewController>(top());
  ASSERT_TRUE(settings);
  click(*settings->txtSearch());
  pushText("安全");
  pump();
  ASSERT_TRUE(until([&] { return settings->tbvSearchChannel()->numberOfRowsInSection(0) > 0; }));
  pushKey(SDLK_TAB);
  pushText("\t");
  pump();
  host->advance(1.0);
  EXPECT_EQ(typingInto(), nullptr) << "still typing";
  EXPECT_EQ(settings->txtSearch()->text(), "安全");
  EXPECT_TRUE(settings->isShowedSearch());
  EXPECT_TRUE(top() == settings);
}

}  // namespace
