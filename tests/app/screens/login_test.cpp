/*
 * Drives the login screen inside a FlipCustomNavigationController on a TestHost, checking where
 * each step leaves the views, the defaults and the keychain. showLogin builds a new host and stack
 * for each run, typeInto taps a field and waits for the lift before typing, and logIn reuses a
 * staff number already in the field. The tests cover the timed entry animation, a screenshot
 * compared with a stored reference, the keyboard lift, the remember check box, and successful,
 * refused and offline logins. tokenRequests counts oauth requests at the service, so it shows
 * whether a login was attempted.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/screens/LoginViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppSecrets.h"
#include "app/startup/Util.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/uikit/UIKeyboard.h"
#include "platform/foundation/Sandbox.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIButton.h"
#include "tests/app/screens/ScreensFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

constexpr char kUser[] = "u1";
constexpr char kPassword[] = "tollivance-u1";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file below the folder, concatenated.
std::string allFilesBelow(const std::string& folder) {
  std::string out;
  // A missing folder gives an empty string; unlike the keyring test's scan, filesystem errors here
  // throw.
  if (!std::filesystem::exists(folder)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out += readFile(e.path().string());
  return out;
}

}  // namespace

class LoginScreenTest : public app_test::ScreensTest {
 protected:
  // The login screen as the root of the app's stack, its entry animation played out.
  void showLogin(bool settle = true) {
    // Each call replaces any earlier host, screen and stack; passing false leaves the entry
    // animation at its start for tests that time it.
    host = std::make_unique<TestHost>();
    login = std::make_shared<LoginViewController>();
    nav = std::make_shared<FlipCustomNavigationController>(login);
    host->setRootViewController(nav);
    if (settle) host->advance(2.2);
  }

  void typeInto(const std::shared_ptr<UITextField>& field, const std::string& text) {
    host->tap(*field);
    host->advance(0.35);  // the form lifts over the keyboard; touches wait for it
    host->type(text);
  }

  std::shared_ptr<UIButton> loginButton() { return std::dynamic_pointer_cast<UIButton>(host->findByText("登录")); }

  void logIn(const std::string& user, const std::string& password) {
    // The staff number of the last login is filled in already.
    if (login->txtUserName()->text() != user) typeInto(login->txtUserName(), user);
    typeInto(login->txtPassword(), password);
    // The login result arrives later, so callers wait on the stack or an alert after this tap.
    host->tap(*loginButton());
  }

  // True only when the stack is exactly the login screen plus an HVFlipChannelsViewController on
  // top.
  bool homePushed() const {
    auto& stack = nav->viewControllers();
    return stack.size() == 2 && std::dynamic_pointer_cast<HVFlipChannelsViewController>(stack.back());
  }

  // Counts requests received by the service whose path contains oauth, used as the sign that a
  // login was attempted.
  int tokenRequests() {
    int n = 0;
    for (auto& r : service->receivedRequests())
      if (r.path.find("oauth") != std::string::npos) ++n;
    return n;
  }

  std::shared_ptr<LoginViewController> login;
};

TEST_F(LoginScreenTest, AFirstStartShowsEmptyFieldsAndTheRowsFlyInOneAfterAnother) {
  showLogin(false);
  EXPECT_EQ(login->txtUserName()->text(), "");
  EXPECT_EQ(login->txtPassword()->text(), "");
  EXPECT_DOUBLE_EQ(login->imgRemPassCheckBox()->alpha(), 0.3);
  EXPECT_EQ(login->txtUserName()->placeholder(), "厂牌号");
  EXPECT_EQ(login->txtPassword()->placeholder(), "预充值系统密码*");
  ASSERT_TRUE(login->txtUserName()->attributedPlaceholder());
  EXPECT_TRUE(login->txtPassword()->isSecureTextEntry());

  struct Row {
    const char* name;
    std::shared_ptr<UIView> view;
    double delay;
  };
  // Each row's delay is when its slide starts, 0.2 seconds after the row before.
  const Row rows[] = {{"app name", login->appNameView(), 0.7},
                      {"staff number", login->inputUserNameView(), 0.9},
                      {"password", login->inputPasswordView(), 1.1},
                      {"options", login->optionView(), 1.3}};
  // elapsed tracks host time already advanced, so each step lands 0.02 seconds before the next
  // delay: 0.68 first, 0.04 more to 0.72, then 0.9 − 0.02 − 0.72 = 0.16 to reach 0.88.
  double elapsed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host->advance(row.delay - 0.02 - elapsed);
    EXPECT_EQ(row.view->frame().origin.x, 320) << "waits beyond the right edge";
    EXPECT_EQ(row.view->alpha(), 0);
    host->advance(0.04);
    elapsed = row.delay + 0.02;
    // The model frame takes its final x at once while the presentation frame is still between the
    // right edge and 0.
    EXPECT_EQ(row.view->frame().origin.x, 0) << "its slide has begun";
    EXPECT_GT(row.view->presentationFrame().origin.x, 0);
    EXPECT_LT(row.view->presentationFrame().origin.x, 320);
  }
  EXPECT_EQ(login->imgLogo()->frame().origin.y, 234 - 170);
  EXPECT_EQ(login->imgLogo()->frame().origin.x, 77);
  // After the last check at 1.32 seconds, one more second lets every slide and the options fade
  // finish.
  host->advance(1.0);
  for (const auto& row : rows) EXPECT_EQ(row.view->presentationFrame().origin.x, 0) << row.name;
  EXPECT_EQ(login->optionView()->presentationAlpha(), 1);
}

TEST_F(LoginScreenTest, AScreenshotMatchesTheStoredReference) {
  showLogin();
  std::string shot = platform::Sandbox::tmp() + "/login.png";  // goes with the test's sandbox
  ASSERT_TRUE(host->screenshot(shot));
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(shot, std::string(keep) + "/login.png",
                               std::filesystem::copy_options::overwrite_existing);
  std::string reference = tollivance_test::sourceDir() + "/tests/app/screens/reference/login.png";
  // With the update variable set, the shot overwrites the reference before the comparison, which
  // then matches itself.
  if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
    std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
  std::string why;
  // The tolerances 24 and 0.002 are passed to comparePNG, which fills why when the images differ.
  EXPECT_TRUE(tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) << why;
}

TEST_F(LoginScreenTest, TheKeyboardLiftsTheFormAndTheReturnKeyNeverLogsIn) {
  struct Case {
    double screenHeight;
    const char* version;
    double liftedY;
  };
  // Each case pairs a screen height and system version with the lifted center y; at rest the
  // center is half the height, so 568 gives 284 and the 7.0 case lifts it to 220.
  const Case cases[] = {{568, "7.0", 220}, {480, "7.0", 120}, {568, "6.1", 190}, {480, "6.1", 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.screenHeight)) + " " + c.version);
    UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, c.screenHeight));
    UIDevice::currentDevice().setSystemVersion(c.version);
    showLogin();
    host->tap(*login->txtUserName());
    EXPECT_TRUE(login->txtUserName()->isFirstResponder());
    host->advance(0.35);
    EXPECT_EQ(login->view()->center().y, c.liftedY);
    EXPECT_EQ(login->view()->center().x, 160);
    // The newline acts as the return key on the staff-number field.
    host->type("u1\n");
    EXPECT_TRUE(login->txtPassword()->isFirstResponder()) << "return on the staff number goes to the password";
    host->advance(0.35);
    EXPECT_EQ(login->view()->center().y, c.liftedY);
    // Return on the password field only dismisses the keyboard.
    host->type("secret\n");
    EXPECT_FALSE(login->txtPassword()->isFirstResponder());
    host->advance(0.35);
    EXPECT_EQ(login->view()->center().y, c.screenHeight / 2) << "back in the middle";
    EXPECT_EQ(tokenRequests(), 0) << "the return key never logs in";
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    // Resetting the host lets the next case's showLogin start from a fresh screen with the new
    // bounds.
    host.reset();
  }
  // Screen bounds and system version are process-wide, so they go back to 320×568 and 7.0 for
  // later tests.
  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 568));
  UIDevice::currentDevice().setSystemVersion("7.0");
}

TEST_F(LoginScreenTest, OnADesktopKeyboardTheFormStaysWhereItIs) {
  UIKeyboard::setOnScreenKeyboard(false);  // what the desktop window's host sets
  showLogin();
  host->tap(*login->txtUserName());
  EXPECT_TRUE(login->txtUserName()->isFirstResponder());
  host->advance(0.35);
  // 568 / 2 = 284, the unlifted center of the default screen.
  EXPECT_EQ(login->view()->center().y, 568 / 2);
  // Restored so later tests get the on-screen keyboard again; the checks above are non-fatal, so
  // this line runs even when they fail.
  UIKeyboard::setOnScreenKeyboard(true);
}

TEST_F(LoginScreenTest, TheCheckBoxTogglesTheRememberedFlag) {
  showLogin();
  auto box = host->findByAccessibilityLabel("记住密码");
  ASSERT_TRUE(box);
  host->tap(*box);
  // Ticked shows at full alpha and unticked at 0.3; unticking removes the defaults key rather than
  // writing a false value.
  EXPECT_DOUBLE_EQ(login->imgRemPassCheckBox()->alpha(), 1.0);
  EXPECT_EQ(*defaults().stringForKey(kRememberPasswordKey), "TRUE");
  host->tap(*box);
  EXPECT_DOUBLE_EQ(login->imgRemPassCheckBox()->alpha(), 0.3);
  EXPECT_TRUE(defaults().objectForKey(kRememberPasswordKey).isNull());
}

TEST_F(LoginScreenTest, ALoginAgainstTheServicePushesTheHomeScreenAndKeepsPasswordsOnlyInTheKeychain) {
  struct Case {
    bool remember;
  };
  // Both cases run in one test, each with its own host, reset at the end of the loop body.
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.remember ? "remembered" : "not remembered");
    showLogin();
    if (c.remember) host->tap(*host->findByAccessibilityLabel("记住密码"));
    logIn(kUser, kPassword);
    host->advance(0.1);
    // 0.1 seconds in, the loading cover is part-way faded in.
    EXPECT_GT(login->loadingView()->alpha(), 0.2) << "the cover fades in while the login runs";
    // The answer starts the home screen's slide; the stack holds it once the slide has ended.
    ASSERT_TRUE(waitFor([&] { return nav->isAnimationInProgress() || homePushed(); }));
    host->advance(1.5);
    ASSERT_TRUE(homePushed());
    EXPECT_EQ(login->loadingView()->alpha(), 0) << "and out again";

    EXPECT_EQ(*defaults().stringForKey(kLoginUserNameKey), kUser);
    EXPECT_EQ(*defaults().stringForKey(kCheckLoginKey), "loginSuccess");
    EXPECT_EQ(AppContext::getArticleNumberWithUser(kUser), "1");
    // kSecretPasswordKey holds the password after each successful login, kPasswordSecretKey only
    // when the box was ticked.
    EXPECT_EQ(AppSecrets::secretForKey(kSecretPasswordKey), std::optional<std::string>(kPassword));
    EXPECT_EQ(AppSecrets::secretForKey(kPasswordSecretKey).has_value(), c.remember);
    EXPECT_TRUE(defaults().objectForKey("password").isNull());
    EXPECT_TRUE(defaults().objectForKey("secretPassword").isNull());
    // Synchronizing writes the defaults to disk before the preferences folder is searched.
    defaults().synchronize();
    EXPECT_EQ(allFilesBelow(Sandbox::preferences()).find(kPassword), std::string::npos)
        << "no password in the defaults file";
    std::string keychain = allFilesBelow(Sandbox::library() + "/Keychain");
    // The keychain folder must hold something, so not finding the password there cannot come from
    // an empty folder.
    EXPECT_FALSE(keychain.empty());
    EXPECT_EQ(keychain.find(kPassword), std::string::npos) << "the keychain file holds no clear text";

    // Logout or an expired session brings the login screen back.
    nav->popToRootViewControllerWithCompletion(
        [] { NotificationCenter::defaultCenter().post(kAnimationLoginViewNotification); });
    // The completion posts the notification that replays the entry animation, so 0.6 seconds later
    // the rows are back at x = 320.
    host->advance(0.6);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_EQ(login->appNameView()->frame().origin.x, 320) << "the entry animation replays";
    // The password field is refilled only when it was remembered; the staff number comes back
    // either way.
    EXPECT_EQ(login->txtPassword()->text(), c.remember ? kPassword : "");
    EXPECT_EQ(login->txtUserName()->text(), kUser);
    host.reset();
  }
}

// A password remembered at one login is forgotten at the next one made with the box unticked:
// it is gone from the keychain stand-in and from the field, also for a later start.
TEST_F(LoginScreenTest, UntickingRememberPasswordForgetsTheSavedOneAtTheNextLogin) {
  showLogin();
  auto box = host->findByAccessibilityLabel("记住密码");
  ASSERT_TRUE(box);
  // ASSERTs inside the lambda only return from it, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  auto logInAndOut = [&] {
    ASSERT_TRUE(waitFor([&] { return nav->isAnimationInProgress() || homePushed(); }));
    host->advance(1.5);
    ASSERT_TRUE(homePushed());
    nav->popToRootViewControllerWithCompletion(
        [] { NotificationCenter::defaultCenter().post(kAnimationLoginViewNotification); });
    host->advance(0.6);
    ASSERT_EQ(nav->viewControllers().size(), 1u);
  };
  host->tap(*box);
  logIn(kUser, kPassword);
  ASSERT_NO_FATAL_FAILURE(logInAndOut());
  ASSERT_EQ(login->txtPassword()->text(), kPassword) << "the ticked login remembered the password";
  ASSERT_EQ(AppSecrets::secretForKey(kPasswordSecretKey), std::optional<std::string>(kPassword));

  // Unticked, and in again with the remembered password as it stands in the field.
  host->advance(2.2);
  host->tap(*box);
  EXPECT_DOUBLE_EQ(login->imgRemPassCheckBox()->alpha(), 0.3);
  // The button alone submits the password still standing in the field.
  host->tap(*loginButton());
  ASSERT_NO_FATAL_FAILURE(logInAndOut());
  // After the unticked login the field comes back empty and kPasswordSecretKey is gone, while
  // kSecretPasswordKey still holds the password.
  EXPECT_EQ(login->txtPassword()->text(), "");
  EXPECT_FALSE(AppSecrets::secretForKey(kPasswordSecretKey)) << "the saved password stays";
  EXPECT_EQ(AppSecrets::secretForKey(kSecretPasswordKey), std::optional<std::string>(kPassword));
  host.reset();
  // A fresh host and screen act as a later start of the app.
  showLogin();
  EXPECT_EQ(login->txtPassword()->text(), "") << "a later start shows the saved password";
}

TEST_F(LoginScreenTest, ARefusedLoginShowsItsAlertAndStoresNothing) {
  showLogin();
  logIn(kUser, "wrong-password");
  EXPECT_EQ(login->txtUserName()->text(), kUser);
  // The refusal arrives asynchronously, so the test waits for the alert to appear.
  ASSERT_TRUE(waitFor([&] { return host->visibleAlert() != nullptr; }));
  auto alert = host->visibleAlert();
  EXPECT_EQ(alert->title(), "Tollivance");
  EXPECT_EQ(alert->message(), "员工号不存在或密码错误");
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "OK");
  host->answerAlert(0);
  // After OK the cover fades out; the staff number stays in the field, but no login key and no
  // secret password is written.
  host->advance(1.5);
  EXPECT_EQ(login->loadingView()->alpha(), 0);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_TRUE(defaults().objectForKey(kLoginUserNameKey).isNull());
  EXPECT_TRUE(defaults().objectForKey(kCheckLoginKey).isNull());
  EXPECT_FALSE(AppSecrets::secretForKey(kSecretPasswordKey));
}

TEST_F(LoginScreenTest, WithoutNetworkNoRequestIsSentAndTheAlertSaysSo) {
  showLogin();
  // Stopping the service makes the login find no network.
  service->stop();
  logIn(kUser, kPassword);
  // The alert is checked right after the tap without waiting, and tokenRequests stays 0, so no
  // request went out.
  auto alert = host->visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Tollivance");
  EXPECT_EQ(alert->message(), "设备未连接到互联网");
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
    EXPECT_TRUE(host->screenshot(std::string(keep) + "/login-no-network.png"));
  }
  host->answerAlert(0);
  host->advance(1.5);
  EXPECT_EQ(login->loadingView()->alpha(), 0) << "the cover does not stay over the form";
  EXPECT_EQ(tokenRequests(), 0);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
}
