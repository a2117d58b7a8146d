#pragma once

#include <memory>
#include <string>

#include "platform/uikit/UIViewController.h"

// The login screen: the root of the app's navigation stack for the whole process. For now a
// plain screen that shows the app's name.
class LoginViewController : public platform::UIViewController {
 public:
  LoginViewController();

  void viewDidLoad() override;

  std::string className() const override { return "LoginViewController"; }
};
