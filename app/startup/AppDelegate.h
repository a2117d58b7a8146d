#pragma once

// The application delegate: the launch (endpoint fallbacks, the REST store, the local content
// store, the window with the root navigation stack, the login screen and, for a remembered
// session, the home screen), the configuration road, the return to the foreground, the
// session-expiry alert and the pop-back helpers. It is also the AppContext the data and
// session services read their stores from.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup/AppContext.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"

class AppMessage;
class ContentRefresh;
class FlipCustomNavigationController;
class HVFlipChannelsViewController;

// User-defaults keys read or written here.
inline constexpr char kResourceEndpointKey[] = "resourceEndpoint";
inline constexpr char kAuthorizationEndpointKey[] = "authorizationEndpoint";
inline constexpr char kRevocationEndpointKey[] = "revocationEndpoint";
inline constexpr char kContentResourceEndpointKey[] = "contentResourceEndpoint";
inline constexpr char kNewDbNameKey[] = "newDbName";
inline constexpr char kCurrentDbNameKey[] = "currentDbName";
inline constexpr char kCheckLoginKey[] = "checkLogin";
inline constexpr char kLoginSuccess[] = "loginSuccess";
inline constexpr char kLoginFail[] = "loginFail";
// The name the seed database is copied under on a first launch.
inline constexpr char kSeedDatabaseFileName[] = "tollivance.db";

// Notifications.
inline constexpr char kAnimationLoginViewNotification[] = "animationLoginView";
inline constexpr char kMessageTouchBackMainViewNotification[] = "didReceivedMessageTouchBackMainView";

// Alert tags.
inline constexpr long kDatabaseDownloadFailedAlertTag = 1999;
inline constexpr long kSessionExpiredAlertTag = 54321;
inline constexpr char kAppDelegateAlertTitle[] = "Vantor";
inline constexpr char kSessionExpiredMessage[] = "登入已逾期，请重新登入";
// A request refused for the time it was signed at: the device's clock, not the login.
inline constexpr long kDeviceClockAlertTag = 54322;
inline constexpr char kDeviceClockDiffersMessage[] = "设备的日期和时间与服务器不一致，请校正后再试";

class AppDelegate : public platform::UIApplicationDelegate,
                    public AppContext,
                    public platform::UIAlertViewDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
 public:
  using Continuation = std::function<void(bool delivered)>;

  static std::shared_ptr<AppDelegate> create() { return std::make_shared<AppDelegate>(); }
  AppDelegate();
  ~AppDelegate() override;

  // The delegate of the running application, or nullptr.
  static std::shared_ptr<AppDelegate> shared();

  // ---- life cycle ----------------------------------------------------------------------------
  bool applicationDidFinishLaunchingWithOptions(platform::UIApplication& application,
                                                const platform::Dictionary& options) override;
  void applicationWillEnterForeground(platform::UIApplication& application) override;

  // ---- stores and configuration --------------------------------------------------------------
  // A new REST store on the endpoints of the configuration document, each one it lacks from
  // the user default of the same name (the registered bundle fallback unless one is stored).
  void setupRestStore();
  // Swaps in a waiting document, fetches the document again, and runs the continuation on the
  // main queue once the fetch has ended (with whether a document was delivered and stored).
  virtual void downloadConfigWithBlock(Continuation continuation);
  // Opens `name` in Documents as the content store (copying the seed there when no file of
  // that name exists) and makes its likes table. False, logged, with no store when it cannot.
  bool openContentDatabase(const std::string& name);
  bool firstLoad() const { return firstLoad_; }
  void setFirstLoad(bool firstLoad) { firstLoad_ = firstLoad; }

  // ---- content database (refresh) and start-up messages --------------------------------------
  virtual void requestDatabase();
  virtual void refreshDatabase();
  // The refresh that requestDatabase and refreshDatabase run (made on first use).
  std::shared_ptr<ContentRefresh> contentRefresh();
  virtual void messageUpgrade();
  // Answers to the start-up message alerts (any tag but the two of this class).
  void messageAlertClickedButtonAtIndex(platform::UIAlertView& alertView, long buttonIndex);
  // The analytics client.
  void startAnalytics();
  // The start-up message chain (AppDelegate+Messages.cpp): the applicable messages of the
  // configuration document in "createddate" order, shown one at a time.
  void showMessageAtIndex(int index);
  static platform::Array sortMessageArray(const platform::Array& messages);
  std::vector<std::shared_ptr<AppMessage>> messageArray() const;
  int indexMessageShowed() const;

  // ---- navigation ------------------------------------------------------------------------------
  const std::shared_ptr<FlipCustomNavigationController>& nav() const { return nav_; }
  void setNav(std::shared_ptr<FlipCustomNavigationController> nav) { nav_ = std::move(nav); }
  const std::shared_ptr<HVFlipChannelsViewController>& HVSubscribedChannelViewController() const {
    return subscribedChannelViewController_;
  }
  void setHVSubscribedChannelViewController(std::shared_ptr<HVFlipChannelsViewController> controller) {
    subscribedChannelViewController_ = std::move(controller);
  }

  // Back to the nearest home screen below the top one; false when there is none.
  bool runMainApp();
  // Back to the nearest settings screen below the top one; false when there is none (the
  // caller then pushes a new one).
  bool popToUseSetting();
  // Back to the nearest screen below the top (not the root) that matches; false when none does.
  bool popBackTo(const std::function<bool(const platform::UIViewController&)>& matches);

  // ---- notifications and alerts ----------------------------------------------------------------
  // The REST store can no longer renew the session: one alert, whatever number of reports
  // arrive while it is shown. Any thread.
  void didReceiveRevokeTokenFailedNotification();
  // The service refused a request for the device's date and time: one alert saying so, whatever
  // number of reports arrive while it is shown; the login and the screens stay. On the login
  // screen the screen says it itself. Any thread.
  void didReceiveRequestTimeRefusedNotification();
  void didReceivedMessageTouchBackMainView() { runMainApp(); }
  void alertViewClickedButtonAtIndex(platform::UIAlertView& alertView, long buttonIndex) override;
  void alertViewDidDismissWithButtonIndex(platform::UIAlertView& alertView, long buttonIndex) override;

 protected:
  // The seed database of the bundle (tests point it elsewhere).
  virtual std::string seedDatabasePath() const;

 private:
  void registerEndpointFallbacks();
  void showSessionExpiredAlert();

  std::shared_ptr<FlipCustomNavigationController> nav_;
  std::shared_ptr<HVFlipChannelsViewController> subscribedChannelViewController_;
  bool firstLoad_ = false;
  std::mutex expiryLock_;
  std::shared_ptr<platform::UIAlertView> sessionExpiredAlert_;
  std::shared_ptr<platform::UIAlertView> deviceClockAlert_;
  bool observing_ = false;
  std::shared_ptr<ContentRefresh> contentRefresh_;
  // The message chain and the message whose alert is on screen.
  mutable std::mutex messageLock_;
  std::vector<std::shared_ptr<AppMessage>> messageArray_;
  int indexMessageShowed_ = 0;
  std::weak_ptr<platform::UIAlertView> shownMessageAlert_;
  std::shared_ptr<AppMessage> shownMessage_;
  int shownMessageIndex_ = 0;
};
