#pragma once
// The news screens over a copy of the seed database, whose pictures (named relative to the service)
// come from the local service the app is pointed at, on a navigation stack in a TestHost.

#include <sqlite3.h>

#include <string>

#include "app/screens/NewsScreens.h"
#include "app/screens/news/NewsSupport.h"
#include "app/services/DataManager.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "tests/app/screens/ScreensFixture.h"

namespace app_test {

// Two images with the same pixels (the bundle makes a new image at every look-up).
inline bool sameImage(const std::shared_ptr<platform::UIImage>& a, const std::shared_ptr<platform::UIImage>& b) {
  if (!a || !b) return a == b;
  return platform::UIImagePNGRepresentation(*a) == platform::UIImagePNGRepresentation(*b);
}

class NewsTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    ::setenv("TOLLIVANCE_URL_CONFIG", service->baseURL().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TOLLIVANCE_URL_CONFIG");
    platform::UIScreen::mainScreen().setBounds(platform::CGRectMake(0, 0, 320, 568));
    ScreensTest::TearDown();
  }

  // A statement on the test's content database.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(databasePath.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << statement;
  }

  // A stack of a root screen and the given screen on top.
  void showOnStack(const std::shared_ptr<platform::UIViewController>& screen) {
    host = std::make_unique<tollivance_test::TestHost>();
    root = std::make_shared<platform::UIViewController>();
    nav = std::make_shared<FlipCustomNavigationController>(root);
    host->setRootViewController(nav);
    host->advance(0.1);
    push(screen);
  }

  std::shared_ptr<HVFlipChannelsViewController> showHome() {
    auto home = HVFlipChannelsViewController::initWithOrientation(1);
    showOnStack(home);
    return home;
  }

  // Runs the main loop until the predicate holds (image loads end on the main queue), then
  // lets the screen draw a few frames.
  bool loadsEnd(const std::function<bool()>& predicate) {
    const bool ok = waitFor(predicate);
    host->advance(0.1);
    return ok;
  }

  static std::string channelName(const DataElementPtr& entry) { return text(entry, "name"); }
};

}  // namespace app_test
