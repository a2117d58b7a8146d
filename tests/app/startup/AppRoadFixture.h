#pragma once
// Shared by the end-to-end tests that use the app as a user would: the app's service addresses
// pointed at the local service (as scripts/run does), the app launched through its own entry
// and shown by a TestHost at its login screen.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "tests/app/startup/StartupFixture.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

namespace startup_test {

class AppRoadTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    ::setenv("TOLLIVANCE_URL_DEV", service->resourceURL().c_str(), 1);
    ::setenv("TOLLIVANCE_URL_DEV_AUTH", service->authorizationURL().c_str(), 1);
    ::setenv("TOLLIVANCE_URL_DEV_REVOKE_TOKEN", service->revocationURL().c_str(), 1);
  }
  void TearDown() override {
    host.reset();
    for (const char* name : {"TOLLIVANCE_URL_DEV", "TOLLIVANCE_URL_DEV_AUTH", "TOLLIVANCE_URL_DEV_REVOKE_TOKEN"})
      ::unsetenv(name);
    StartupTest::TearDown();
  }

  // A launch on the seed content database, shown until the launch animation has ended.
  void launchToLoginScreen(const std::function<void(RecordingDelegate&)>& prepare = {}) {
    defaults().setObject(platform::Value(std::string("tollivance.db")), "currentDbName");
    delegate = launch(prepare);
    host = std::make_unique<tollivance_test::TestHost>();
    host->setRootViewController(delegate->nav());
    host->advance(2.2);
  }

  std::shared_ptr<platform::UIViewController> top() const { return delegate->nav()->viewControllers().back(); }
  std::size_t depth() const { return delegate->nav()->viewControllers().size(); }

  std::shared_ptr<RecordingDelegate> delegate;
  std::unique_ptr<tollivance_test::TestHost> host;
};

}  // namespace startup_test
