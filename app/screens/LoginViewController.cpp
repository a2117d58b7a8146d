/*
 * Runs the login screen. On load it fills in the saved user name, the remember-password checkbox
 * and white placeholders, then plays an entry animation: the logo rises and the input rows slide
 * in from the right on timers, replayed whenever a notification arrives. Editing lifts the view
 * above an on-screen keyboard. A login press hides the keyboard, shows the loading cover, checks
 * the network and calls UserManager asynchronously. loginFinished then either alerts or stores the
 * credentials and pushes the home screen. The destructor cancels pending timers and the observer.
 */
#include "app/screens/LoginViewController.h"

#include "app/screens/LoadingCover.h"

#include "Datastore/Store/RestStore.h"

#include "app/services/UserManager.h"
#include "app/startup/AppContext.h"
#include "app/startup/AppDelegate.h"
#include "app/startup/AppLog.h"
#include "app/startup/AppSecrets.h"
#include "app/startup/Util.h"
#include "app/screens/NewsScreens.h"
#include "kinetic/KinAnimator.h"
#include "kinetic/KinSpringAnimation.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/text/AttributedString.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIKeyboard.h"
#include "ui/navigation/SlidingNavigationController.h"

using namespace platform;

namespace {

UserDefaults& loginDefaults() { return UserDefaults::standardUserDefaults(); }

// Only the key's presence counts: rememberPassPress stores kRememberPasswordValue to turn it on
// and removes the key to turn it off, and the stored value is never read.
bool rememberPassword() { return !loginDefaults().objectForKey(kRememberPasswordKey).isNull(); }

// Opaque white text, plus the field's own font when it has one; with no font the placeholder keeps
// the default font.
std::shared_ptr<NSAttributedString> whitePlaceholder(const std::string& text, const std::shared_ptr<UIFont>& font) {
  Attributes attributes;
  attributes.set(kCTForegroundColorAttributeName, Value(CGColorObject::create(CGColor{1, 1, 1, 1})));
  if (font) attributes.set(kCTFontAttributeName, Value(std::static_pointer_cast<Object>(font)));
  return std::make_shared<NSAttributedString>(text, attributes);
}

// Fire-and-forget alert whose only button is OK.
void showAlert(const std::string& message) { UIAlertView::create(kLoginAlertTitle, message, {}, "OK")->show(); }

}  // namespace

// Only registers layout outlets and actions; an outlet can stay null if the layout lacks it, which
// is why every use below checks it first.
LoginViewController::LoginViewController() {
  auto& b = nibBindings();
  b.outlet("imgLogo", imgLogo_);
  b.outlet("appNameView", appNameView_);
  b.outlet("inputUserNameView", inputUserNameView_);
  b.outlet("inputPasswordView", inputPasswordView_);
  b.outlet("optionView", optionView_);
  b.outlet("txtUserName", txtUserName_);
  b.outlet("txtPassword", txtPassword_);
  b.outlet("imgRemPassCheckBox", imgRemPassCheckBox_);
  b.outlet("loadingView", loadingView_);
  b.outlet("indicator", indicator_);
  b.outlet("versionLabel", versionLabel_);
  b.action("rememberPassPress:", [this](const std::shared_ptr<Object>&) { rememberPassPress(); });
  b.action("loginPress:", [this](const std::shared_ptr<Object>&) { loginPress(); });
}

// Invalidating the timers stops pending entry steps; the observer is removed only if viewDidLoad
// added it.
LoginViewController::~LoginViewController() {
  for (auto& t : entryTimers_) t->invalidate();
  if (observing_) NotificationCenter::defaultCenter().removeObserver(this);
}

void LoginViewController::viewDidLoad() {
  // A weak capture keeps the notification block from holding the controller alive;
  // shared_from_this requires that the controller already be owned by a shared_ptr.
  std::weak_ptr<LoginViewController> weak = std::static_pointer_cast<LoginViewController>(shared_from_this());
  NotificationCenter::defaultCenter().addObserver(
      this,
      [weak](const Notification&) {
        if (auto self = weak.lock()) self->refreshView();
      },
      kAnimationLoginViewNotification);
  observing_ = true;

  if (txtUserName_)
    if (auto name = loginDefaults().stringForKey(kLoginUserNameKey)) txtUserName_->setText(*name);
  // Alpha 1.0 means checked and 0.3 unchecked, the same values rememberPassPress toggles between.
  if (imgRemPassCheckBox_) imgRemPassCheckBox_->setAlpha(rememberPassword() ? 1.0 : 0.3);
  initAnimationView();
  if (txtUserName_)
    txtUserName_->setAttributedPlaceholder(whitePlaceholder(kUserNamePlaceholder, txtUserName_->font()));
  if (txtPassword_)
    txtPassword_->setAttributedPlaceholder(whitePlaceholder(kPasswordPlaceholder, txtPassword_->font()));
}

void LoginViewController::viewWillAppear(bool) {
  // Refilled each time the screen appears, from the secret saved when remember-password was on; an
  // empty field when nothing is stored.
  if (txtPassword_) txtPassword_->setText(AppSecrets::secretForKey(kPasswordSecretKey).value_or(""));
}

void LoginViewController::refreshView() { initAnimationView(); }

// --- entry animation ---------------------------------------------------------------------------

void LoginViewController::initAnimationView() {
  // Without a logo outlet the whole entry animation is skipped, and the rows stay where the layout
  // put them.
  if (!imgLogo_) return;
  const CGFloat screenWidth = UIScreen::mainScreen().bounds().size.width;
  CGRect logo = imgLogo_->frame();
  // The logo starts at (77, 234), fully transparent, and the animation below lifts it by kLogoRise
  // while it fades to opaque.
  imgLogo_->setFrame(CGRectMake(77, 234, logo.size.width, logo.size.height));
  imgLogo_->setAlpha(0);
  for (auto& row : {inputUserNameView_, inputPasswordView_, optionView_, appNameView_}) {
    if (!row) continue;
    row->setAlpha(0);
    CGRect f = row->frame();
    // Each row is parked at x = screen width, just past the right edge and invisible; slideIn
    // later brings x back to 0.
    row->setFrame(CGRectMake(screenWidth, f.origin.y, f.size.width, f.size.height));
  }
  auto logoView = imgLogo_;
  UIView::animateWithDuration(kSlideDuration, [logoView] {
    CGRect f = logoView->frame();
    logoView->setFrame(CGRectMake(f.origin.x, f.origin.y - kLogoRise, f.size.width, f.size.height));
    logoView->setAlpha(1);
  });
  // A replay starts the rows again from the right.
  for (auto& t : entryTimers_) t->invalidate();
  entryTimers_.clear();
  std::weak_ptr<LoginViewController> weak = std::static_pointer_cast<LoginViewController>(shared_from_this());
  // Captures by reference only entryTimers_ and weak, both alive for this call; each timer calls
  // its action only if the controller still exists, and is kept so a replay or the destructor can
  // invalidate it.
  auto step = [&](double delay, void (LoginViewController::*action)()) {
    entryTimers_.push_back(Timer::scheduledTimer(delay, false, [weak, action](Timer&) {
      if (auto self = weak.lock()) ((*self).*action)();
    }));
  };
  // Each delay counts from this call, so the rows appear in the order of their delay constants,
  // not of these lines.
  step(kAppNameDelay, &LoginViewController::animationAppNameView);
  step(kUserDelay, &LoginViewController::animationUserView);
  step(kPasswordDelay, &LoginViewController::animationPasswordView);
  step(kOptionDelay, &LoginViewController::animationOptionView);
}

void LoginViewController::slideIn(const std::shared_ptr<UIView>& view) {
  if (!view) return;
  UIView::animateWithDuration(kSlideDuration, [view] {
    CGRect f = view->frame();
    view->setFrame(CGRectMake(0, f.origin.y, f.size.width, f.size.height));
    view->setAlpha(1);
  });
}

void LoginViewController::animationAppNameView() { slideIn(appNameView_); }
void LoginViewController::animationUserView() { slideIn(inputUserNameView_); }
void LoginViewController::animationPasswordView() { slideIn(inputPasswordView_); }
void LoginViewController::animationOptionView() { slideIn(optionView_); }

// --- loading cover -----------------------------------------------------------------------------

void LoginViewController::animateInLoadingView() { fadeInLoadingCover(loadingView_); }

void LoginViewController::animateOutLoadingView() { fadeOutLoadingCover(loadingView_); }

// --- remember password -------------------------------------------------------------------------

void LoginViewController::rememberPassPress() {
  // Toggles both the checkbox's alpha and the stored flag, keeping the two in step.
  if (rememberPassword()) {
    if (imgRemPassCheckBox_) imgRemPassCheckBox_->setAlpha(0.3);
    loginDefaults().removeObjectForKey(kRememberPasswordKey);
  } else {
    if (imgRemPassCheckBox_) imgRemPassCheckBox_->setAlpha(1.0);
    loginDefaults().setObject(Value(std::string(kRememberPasswordValue)), kRememberPasswordKey);
  }
}

// --- keyboard ----------------------------------------------------------------------------------

void LoginViewController::moveViewCenterTo(CGPoint center) {
  // Moves the whole root view, fields included, by animating its centre.
  auto v = view();
  UIView::animateWithDuration(kKeyboardLiftDuration, [v, center] { v->setCenter(center); });
}

void LoginViewController::recentreView() {
  CGRect screen = UIScreen::mainScreen().bounds();
  moveViewCenterTo(CGPointMake(screen.size.width / 2, screen.size.height / 2));
}

void LoginViewController::textFieldDidBeginEditing(UITextField&) {
  // A desktop types on its own keyboard: nothing covers the fields, so the screen stays put.
  if (!UIKeyboard::hasOnScreenKeyboard()) return;
  CGRect screen = UIScreen::mainScreen().bounds();
  // The centre's y comes from two tests, an exact screen height of 568.0 and a system major
  // version of at least 7; e.g. a tall, modern screen gets y = 220, lifting the view 64 points
  // from its normal centre of 284.
  bool tall = screen.size.height == 568.0;
  bool modern = systemMajorVersion(UIDevice::currentDevice().systemVersion()) >= 7;
  CGFloat y = modern ? (tall ? 220 : 120) : (tall ? 190 : 90);
  moveViewCenterTo(CGPointMake(screen.size.width / 2, y));
}

bool LoginViewController::textFieldShouldReturn(UITextField& textField) {
  // Return in the user name field moves focus to the password; in any other field it hides the
  // keyboard and puts the view back in the middle.
  if (&textField == txtUserName_.get()) {
    if (txtPassword_) txtPassword_->becomeFirstResponder();
  } else {
    textField.resignFirstResponder();
    recentreView();
  }
  return false;  // the return key never logs in
}

// --- login -------------------------------------------------------------------------------------

void LoginViewController::loginPress() {
  if (txtUserName_) txtUserName_->resignFirstResponder();
  if (txtPassword_) txtPassword_->resignFirstResponder();
  recentreView();
  animateInLoadingView();
  // Offline, the cover fades in and straight back out, relying on the fade-out stopping the
  // fade-in.
  if (!Util::connectedNetwork()) {
    animateOutLoadingView();
    showAlert(kLoginNoNetworkMessage);
    return;
  }
  // Read before the asynchronous call; a missing field sends an empty string.
  std::string userName = txtUserName_ ? txtUserName_->text() : "";
  std::string password = txtPassword_ ? txtPassword_->text() : "";
  std::weak_ptr<LoginViewController> weak = std::static_pointer_cast<LoginViewController>(shared_from_this());
  // The callback holds copies of name and password and only a weak controller pointer, so a result
  // arriving after the screen is gone is dropped.
  UserManager::sharedInstance().loginWithUsername(userName, password,
                                                  [weak, userName, password](bool ok, const Value& object) {
                                                    if (auto self = weak.lock())
                                                      self->loginFinished(ok, userName, password, object);
                                                  });
}

void LoginViewController::loginFinished(bool success, const std::string& userName, const std::string& password,
                                        const Value& object) {
  // The cover is hidden first, whatever the outcome.
  animateOutLoadingView();
  if (!success) {
    // The credentials were right when the service refused only the device's clock.
    showAlert(isTimeRefusedError(errorFromValue(object)) ? kDeviceClockDiffersMessage : kLoginRefusedMessage);
    return;
  }
  // Passwords go to the keychain stand-in only, never into the defaults file.
  if (rememberPassword()) AppSecrets::setSecret(password, kPasswordSecretKey);
  else AppSecrets::removeSecret(kPasswordSecretKey);
  // Stored under this second key on every successful login, whatever the remember setting.
  AppSecrets::setSecret(password, kSecretPasswordKey);
  loginDefaults().setObject(Value(userName), kLoginUserNameKey);
  loginDefaults().setObject(Value(std::string(kLoginSuccess)), kCheckLoginKey);
  // Flushes the name and login flag to the defaults before the screen changes.
  loginDefaults().synchronize();
  AppContext::setArticleNumber("1", userName);
  // Without a sliding navigation controller the failure is only logged, and the screen stays on
  // the login form with the cover faded out.
  if (auto nav = slidingNavigationController(*this))
    nav->pushViewController(HVFlipChannelsViewController::initWithOrientation(1));
  else AppLog("LoginViewController: no navigation stack to push the home screen on");
}
