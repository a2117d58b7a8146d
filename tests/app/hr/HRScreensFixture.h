#pragma once
// The HR screens on a navigation stack in a TestHost, over the local service; pay slips either
// from the service or from JSON text, and a pictures folder of the test's own.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Datastore/JSON/JSONCodec.h"
#include "Datastore/Elements/JsonObjectElement.h"
#include "Datastore/Elements/PrimitiveElement.h"
#include "Datastore/Store/RestStore.h"
#include "app/hr/HRScreens.h"
#include "app/services/UserManager.h"
#include "platform/foundation/Sandbox.h"
#include "tests/app/hr/HRTestSupport.h"
#include "tests/app/screens/ScreensFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

namespace hr_test {

class HRScreensTest : public app_test::ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    referenceFolder = "tests/app/hr/reference";
    // Pictures go to a folder of this test, as the desktop's user-dirs.dirs names it.
    const std::string config = platform::Sandbox::root() + "/config";
    pictures = platform::Sandbox::root() + "/Pictures of the test";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "# written by the test\nXDG_PICTURES_DIR=\"" << pictures << "\"\n";
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) savedConfigHome = old;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override {
    if (savedConfigHome) ::setenv("XDG_CONFIG_HOME", savedConfigHome->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    ScreensTest::TearDown();
  }

  // A stack of a root screen only (the HR screens are pushed on it).
  void showStack() { ScreensTest::showStack(false); }
  void push(const std::shared_ptr<platform::UIViewController>& screen) {
    nav->pushViewController(screen);
    host->advance(1.5);
  }
  bool until(const std::function<bool()>& predicate) { return untilAdvancing(*host, predicate); }

  // Signs in through the session service, as the login screen does.
  bool login(const std::string& user, const std::string& password) {
    bool done = false, ok = false;
    UserManager::sharedInstance().loginWithUsername(user, password, [&](bool granted, const platform::Value&) {
      done = true;
      ok = granted;
    });
    EXPECT_TRUE(waitFor([&] { return done; }));
    if (ok) defaults().setObject(platform::Value(user), "userName");
    return ok;
  }

  static std::shared_ptr<ArrayElement> slipsFromJSON(const std::string& json) {
    auto value = JSONFragmentValue(json);
    EXPECT_TRUE(value && value->asArray()) << json;
    return std::dynamic_pointer_cast<ArrayElement>(RestStore::elementFromJSON(value ? *value : platform::Value()));
  }

  void tap(const std::shared_ptr<platform::UIView>& view, double settle = 0.7) {
    ASSERT_TRUE(view);
    host->tap(*view);
    host->advance(settle);
  }
  void tapText(const std::string& text, double settle = 0.7) { tap(host->findByText(text), settle); }
  // The front-most view of that accessibility label (screens below the top keep theirs).
  void tapLabel(const std::string& label, double settle = 0.7) {
    std::shared_ptr<platform::UIView> found;
    for (auto& view : host->allViews())
      if (view->accessibilityLabel() == label) found = view;
    tap(found, settle);
  }

  std::string pictures;
  std::optional<std::string> savedConfigHome;
};

}  // namespace hr_test
