#pragma once
// Logging in as a staff member does it, for the tests that start the whole app: on the login
// screen on top of the app's stack, the user name, return, the password and the login button;
// the clock moves on in frames while the service answers, until the home screen is pushed or an
// alert shows.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/screens/LoginViewController.h"
#include "platform/dispatch/RunMain.h"
#include "platform/uikit/UIAlertView.h"
#include "tests/support/TestHost.h"
#include "ui/navigation/FlipCustomNavigationController.h"

namespace tollivance_test {

// Fails (with the alert's message, if one shows) unless the login screen is on top and the home
// screen is on top of it afterwards, its push ended.
inline ::testing::AssertionResult logInThroughLoginScreen(TestHost& host, FlipCustomNavigationController& nav,
                                                          const std::string& user, const std::string& password) {
  auto login = std::dynamic_pointer_cast<LoginViewController>(nav.viewControllers().back());
  if (!login) return ::testing::AssertionFailure() << "the login screen is not on top";
  const std::size_t depth = nav.viewControllers().size();
  host.tap(*login->txtUserName());
  host.advance(0.35);
  host.type(user + "\n");
  host.advance(0.35);
  host.type(password);
  auto button = host.findByText("登录");
  if (!button) return ::testing::AssertionFailure() << "no login button";
  host.tap(*button);
  auto answered = [&] { return nav.viewControllers().size() > depth || host.visibleAlert() != nullptr; };
  for (int frame = 0; frame < 1200 && !answered(); ++frame) {
    host.advance(1.0 / 60);
    platform::runMainUntil(answered, 0.03);
  }
  if (auto alert = host.visibleAlert()) return ::testing::AssertionFailure() << "alert: " << alert->message();
  if (nav.viewControllers().size() <= depth) return ::testing::AssertionFailure() << "no answer to the login";
  host.advance(0.7);
  return ::testing::AssertionSuccess();
}

}  // namespace tollivance_test
