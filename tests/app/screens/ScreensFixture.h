#pragma once
// The user's own screens on a navigation stack in a TestHost, over the seed database and the
// local service.

#include <filesystem>
#include <memory>
#include <string>

#include "app/screens/NewsScreens.h"
#include "platform/foundation/Sandbox.h"
#include "platform/uikit/UIViewController.h"
#include "tests/app/AppServicesFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

namespace app_test {

class ScreensTest : public AppServicesTest {
 protected:
  void SetUp() override {
    AppServicesTest::SetUp();
    defaults().setObject(Value(service->resourceURL()), "resourceEndpoint");
  }
  void TearDown() override {
    host.reset();
    nav.reset();
    AppServicesTest::TearDown();
  }

  // A stack of a root screen and (unless told otherwise) the home screen, shown.
  void showStack(bool withHome = true) {
    host = std::make_unique<tollivance_test::TestHost>();
    root = std::make_shared<platform::UIViewController>();
    nav = std::make_shared<FlipCustomNavigationController>(root);
    host->setRootViewController(nav);
    host->advance(0.1);
    if (withHome) push(HVFlipChannelsViewController::initWithOrientation(1));
  }

  void push(const std::shared_ptr<platform::UIViewController>& screen) {
    nav->pushViewController(screen);
    host->advance(0.7);
  }

  std::shared_ptr<platform::UIViewController> top() const { return nav->viewControllers().back(); }

  void logInAs(const std::string& user) { defaults().setObject(Value(user), "userName"); }

  // Screenshot compared with the reference of that name (TOLLIVANCE_UPDATE_REFERENCES rewrites it).
  void expectMatchesReference(const std::string& name) {
    // Inside the test's sandbox, which goes with the test; a mismatch is copied out to look at.
    std::string shot = platform::Sandbox::tmp() + "/" + name + ".png";
    ASSERT_TRUE(host->screenshot(shot));
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
      std::filesystem::copy_file(shot, std::string(keep) + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    std::string reference = tollivance_test::sourceDir() + "/" + referenceFolder + "/" + name + ".png";
    if (std::getenv("TOLLIVANCE_UPDATE_REFERENCES"))
      std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
    std::string why;
    if (tollivance_test::comparePNG(shot, reference, 24, 0.002, &why)) return;
    const auto kept = std::filesystem::temp_directory_path() / ("tollivance-" + name);
    std::error_code ec;
    std::filesystem::copy_file(shot, kept.string() + ".png", std::filesystem::copy_options::overwrite_existing, ec);
    std::filesystem::copy_file(shot + ".diff.png", kept.string() + ".diff.png",
                               std::filesystem::copy_options::overwrite_existing, ec);
    ADD_FAILURE() << why << "; kept as " << kept.string() << ".png and .diff.png";
  }

  // Where the reference screenshots of these tests live, below the source folder.
  std::string referenceFolder = "tests/app/screens/reference";
  std::unique_ptr<tollivance_test::TestHost> host;
  std::shared_ptr<platform::UIViewController> root;
  std::shared_ptr<FlipCustomNavigationController> nav;
};

}  // namespace app_test
