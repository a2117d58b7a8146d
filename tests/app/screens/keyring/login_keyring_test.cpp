// A login on the login screen with the desktop's keyring: the password goes into the Secret
// Service (a private gnome-keyring, see tests/support/with-keyring) and nowhere on disk in the
// clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/screens/LoginViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/startup/AppSecrets.h"
#include "platform/crypto/Keychain.h"
#include "platform/crypto/SecretService.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIButton.h"
#include "tests/app/screens/ScreensFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;
using tollivance_test::TestHost;

namespace {

// A password distinct enough that finding its bytes in any file means it was stored in the clear.
constexpr char kUser[] = "u1";
constexpr char kPassword[] = "tollivance-u1";

// Reads every regular file below the folder in full and searches it for the bytes; a missing
// folder gives false, and the error_code overloads end or skip the walk on an unreadable entry
// instead of throwing.
bool anyFileHolds(const std::string& folder, const std::string& bytes) {
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return false;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(bytes) != std::string::npos) return true;
  }
  return false;
}

class LoginWithTheKeyring : public app_test::ScreensTest {
 protected:
  void SetUp() override {
    // The skip happens before the base setup runs whenever no Secret Service answers.
    if (secret_service::unreachableReason()) GTEST_SKIP() << "no Secret Service: run under tests/support/with-keyring";
    ScreensTest::SetUp();
  }
  void typeInto(const std::shared_ptr<UITextField>& field, const std::string& text) {
    host->tap(*field);
    host->advance(0.35);
    host->type(text);
  }
};

TEST_F(LoginWithTheKeyring, TheRememberedPasswordIsInTheKeyringAndNowhereOnDisk) {
  // Builds the login screen inside the flip navigation controller by hand, then lets its
  // 2.2-second entry animation play out before the form is touched.
  host = std::make_unique<TestHost>();
  auto login = std::make_shared<LoginViewController>();
  nav = std::make_shared<FlipCustomNavigationController>(login);
  host->setRootViewController(nav);
  host->advance(2.2);
  host->tap(*host->findByAccessibilityLabel("记住密码"));
  typeInto(login->txtUserName(), kUser);
  typeInto(login->txtPassword(), kPassword);
  host->tap(*std::dynamic_pointer_cast<UIButton>(host->findByText("登录")));
  // Passes once the home screen's slide starts or the stack already holds two controllers; the 1.5
  // seconds after it let the slide end.
  ASSERT_TRUE(waitFor([&] { return nav->isAnimationInProgress() || nav->viewControllers().size() == 2; }));
  host->advance(1.5);
  ASSERT_EQ(nav->viewControllers().size(), 2u) << "the home screen is shown";

  EXPECT_EQ(Keychain::shared().backend(), Keychain::Backend::SecretService);
  std::map<std::string, std::string> items;
  std::string error;
  // Reads the items stored under the app's service name in the keychain's directory; both password
  // keys must hold the password because the box was ticked.
  ASSERT_TRUE(secret_service::loadAll("com.vantor.tollivance", Keychain::shared().directory(), items, error)) << error;
  EXPECT_EQ(items[kSecretPasswordKey], kPassword);
  EXPECT_EQ(items[kPasswordSecretKey], kPassword);
  // Synchronizing first puts the defaults on disk so the file scan sees them.
  defaults().synchronize();
  EXPECT_FALSE(anyFileHolds(Sandbox::root(), kPassword)) << "not in the app's files (defaults, databases, caches)";
  EXPECT_FALSE(std::filesystem::exists(Keychain::shared().dataFilePath())) << "no keychain file beside the keyring";
  const char* keyringHome = std::getenv("TOLLIVANCE_KEYRING_HOME");
  ASSERT_NE(keyringHome, nullptr);
  EXPECT_FALSE(anyFileHolds(keyringHome, kPassword)) << "the keyring's own files are encrypted";

  // A new start reads it back for the login form.
  Keychain::shared().dropCache();
  EXPECT_EQ(AppSecrets::secretForKey(kPasswordSecretKey), std::optional<std::string>(kPassword));
  host.reset();
}

}  // namespace
