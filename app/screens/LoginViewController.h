#pragma once

// The login screen: the root of the app's navigation stack for the whole process. The staff
// member types a staff number and a password, may have the password remembered, and logs in;
// on success the credentials and session markers are stored and the home screen is pushed.
// Each time the screen is set up, and at every "animationLoginView", its parts fly in.

#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/Timer.h"
#include "platform/uikit/UIActivityIndicatorView.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UIViewController.h"

// User-defaults keys of the screen ("password" and "secretPassword" live in the keychain
// stand-in, see AppSecrets.h).
inline constexpr char kLoginUserNameKey[] = "userName";
inline constexpr char kRememberPasswordKey[] = "rememberPassword";
inline constexpr char kRememberPasswordValue[] = "TRUE";

// Texts of the screen.
inline constexpr char kLoginAlertTitle[] = "Tollivance";
inline constexpr char kLoginNoNetworkMessage[] = "设备未连接到互联网";
inline constexpr char kLoginRefusedMessage[] = "员工号不存在或密码错误";
inline constexpr char kUserNamePlaceholder[] = "厂牌号";
inline constexpr char kPasswordPlaceholder[] = "预充值系统密码*";

class LoginViewController : public platform::UIViewController, public platform::UITextFieldDelegate {
 public:
  // When the entry animation's rows start sliding in, after the logo began to rise.
  static constexpr double kAppNameDelay = 0.7, kUserDelay = 0.9, kPasswordDelay = 1.1, kOptionDelay = 1.3;
  static constexpr double kSlideDuration = 0.8;
  static constexpr double kLogoRise = 170;
  static constexpr double kKeyboardLiftDuration = 0.3;

  LoginViewController();
  ~LoginViewController() override;

  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  std::string className() const override { return "LoginViewController"; }

  // Layout-file actions.
  void rememberPassPress();
  void loginPress();

  // Text-field delegate.
  void textFieldDidBeginEditing(platform::UITextField& textField) override;
  bool textFieldShouldReturn(platform::UITextField& textField) override;

  // "animationLoginView".
  void refreshView();
  // The entry animation and its steps.
  void initAnimationView();
  void animationAppNameView();
  void animationUserView();
  void animationPasswordView();
  void animationOptionView();
  // The spring fade of the loading cover ("fadeIn" to 0.5, "fadeOut" back to 0).
  void animateInLoadingView();
  void animateOutLoadingView();

  // Outlets.
  const std::shared_ptr<platform::UIImageView>& imgLogo() const { return imgLogo_; }
  const std::shared_ptr<platform::UIView>& appNameView() const { return appNameView_; }
  const std::shared_ptr<platform::UIView>& inputUserNameView() const { return inputUserNameView_; }
  const std::shared_ptr<platform::UIView>& inputPasswordView() const { return inputPasswordView_; }
  const std::shared_ptr<platform::UIView>& optionView() const { return optionView_; }
  const std::shared_ptr<platform::UITextField>& txtUserName() const { return txtUserName_; }
  const std::shared_ptr<platform::UITextField>& txtPassword() const { return txtPassword_; }
  const std::shared_ptr<platform::UIImageView>& imgRemPassCheckBox() const { return imgRemPassCheckBox_; }
  const std::shared_ptr<platform::UIView>& loadingView() const { return loadingView_; }
  const std::shared_ptr<platform::UIActivityIndicatorView>& indicator() const { return indicator_; }
  const std::shared_ptr<platform::UILabel>& versionLabel() const { return versionLabel_; }

 private:
  void moveViewCenterTo(platform::CGPoint center);
  void recentreView();
  void slideIn(const std::shared_ptr<platform::UIView>& view);
  // `object`: what the login answered (an error value when it failed).
  void loginFinished(bool success, const std::string& userName, const std::string& password,
                     const platform::Value& object);

  std::shared_ptr<platform::UIImageView> imgLogo_;
  std::shared_ptr<platform::UIView> appNameView_;
  std::shared_ptr<platform::UIView> inputUserNameView_;
  std::shared_ptr<platform::UIView> inputPasswordView_;
  std::shared_ptr<platform::UIView> optionView_;
  std::shared_ptr<platform::UITextField> txtUserName_;
  std::shared_ptr<platform::UITextField> txtPassword_;
  std::shared_ptr<platform::UIImageView> imgRemPassCheckBox_;
  std::shared_ptr<platform::UIView> loadingView_;
  std::shared_ptr<platform::UIActivityIndicatorView> indicator_;
  std::shared_ptr<platform::UILabel> versionLabel_;
  std::vector<std::shared_ptr<platform::Timer>> entryTimers_;
  bool observing_ = false;
};
