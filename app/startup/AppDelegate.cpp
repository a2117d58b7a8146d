#include "app/startup/AppDelegate.h"

#include <filesystem>

#include "Datastore/Store/RestStore.h"
#include "Datastore/Store/SQLiteStore.h"
#include "app/models/AppModels.h"
#include "app/screens/LoginViewController.h"
#include "app/screens/NewsScreens.h"
#include "app/startup/AppLog.h"
#include "app/startup/AppSettings.h"
#include "app/startup/Configuration.h"
#include "app/startup/ContentRefresh.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIColor.h"
#include "ui/navigation/FlipCustomNavigationController.h"

using namespace platform;

namespace {

UserDefaults& delegateDefaults() { return UserDefaults::standardUserDefaults(); }

std::optional<std::string> storedName(const char* key) {
  auto name = delegateDefaults().stringForKey(key);
  if (name && name->empty()) return std::nullopt;
  return name;
}

// An endpoint that is missing or no URL leaves the store without a usable address: its
// requests fail as unreachable instead of going somewhere unintended.
Url endpointURL(const std::string& text) {
  if (auto url = Url::URLWithString(text)) return *url;
  AppLog("error: the endpoint \"" + text + "\" is not a URL");
  return *Url::URLWithString("about:blank");
}

}  // namespace

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() {
  if (observing_) NotificationCenter::defaultCenter().removeObserver(this);
}

std::shared_ptr<AppDelegate> AppDelegate::shared() {
  return std::dynamic_pointer_cast<AppDelegate>(UIApplication::sharedApplication()->delegate());
}

std::string AppDelegate::seedDatabasePath() const { return AppSettings::seedDatabasePath(); }

// ---- launch ------------------------------------------------------------------------------------

namespace {

// The database a stored name points at, when it is one the reader can use: a reserved name, or a
// file there that is not a database with the reader's tables, is passed over and forgotten with
// its stamp (so a fresh download comes). A missing file is left to the seed copy.
std::optional<std::string> usableContentDatabase(const char* nameKey, const char* stampKey) {
  auto name = storedName(nameKey);
  if (!name) return std::nullopt;
  std::optional<std::string> problem;
  bool isDirectory = false;
  if (ContentRefresh::isReservedName(*name) || name->find('/') != std::string::npos)
    problem = "the name is not a content database's";
  else if (const std::string path = Sandbox::documents() + "/" + *name;
           FileManager::defaultManager().fileExistsAtPath(path, &isDirectory) && !isDirectory)
    problem = ContentRefresh::checkDatabase(path, false);
  if (!problem) return name;
  AppLog("error: " + std::string(nameKey) + " " + *name + " is not opened: " + *problem);
  delegateDefaults().removeObjectForKey(nameKey);
  delegateDefaults().removeObjectForKey(stampKey);
  delegateDefaults().synchronize();
  return std::nullopt;
}

}  // namespace

bool AppDelegate::applicationDidFinishLaunchingWithOptions(UIApplication& application, const Dictionary&) {
  (void)application;
  // The stores find record classes by name: without this every local query answers nothing.
  registerAppModels();
  AppContext::setShared(shared_from_this());
  registerEndpointFallbacks();
  setupRestStore();

  // The content database: the waiting download, else the current one. A first launch has
  // neither and starts from a fresh copy of the seed under a fixed name.
  std::optional<std::string> name = usableContentDatabase(kNewDbNameKey, kNewDbLastModdateKey);
  if (!name) name = usableContentDatabase(kCurrentDbNameKey, kLastModdateKey);
  firstLoad_ = !name;
  bool opened = false;
  if (name) {
    opened = openContentDatabase(*name);
  } else {
    const std::string path = Sandbox::documents() + "/" + kSeedDatabaseFileName;
    // Nothing names a file left there: it is not ours to trust.
    if (FileManager::defaultManager().fileExistsAtPath(path)) FileManager::defaultManager().removeItemAtPath(path);
    opened = openContentDatabase(kSeedDatabaseFileName);
    if (opened) {
      delegateDefaults().setObject(Value(std::string(kSeedDatabaseFileName)), kCurrentDbNameKey);
      delegateDefaults().synchronize();
    }
  }
  // Without a local store the first downloaded database is switched to at once.
  if (!opened) firstLoad_ = true;
  // What an interrupted refresh left, now that the names are settled.
  ContentRefresh::removeLeftovers();

  auto window = UIWindow::create(UIScreen::mainScreen().bounds());
  window->setBackgroundColor(UIColor::blackColor());
  setWindow(window);
  delegateDefaults().synchronize();

  nav_ = std::make_shared<FlipCustomNavigationController>(std::make_shared<LoginViewController>());
  auto checkLogin = delegateDefaults().stringForKey(kCheckLoginKey);
  if (checkLogin && *checkLogin != kLoginFail) {
    subscribedChannelViewController_ = HVFlipChannelsViewController::initWithOrientation(1);
    nav_->pushViewController(subscribedChannelViewController_);
  }

  std::weak_ptr<AppDelegate> weak = shared_from_this();
  // Fetched once the launch has returned and the first frame is drawn: its answer cannot come
  // sooner, and the first transfer loads the network library.
  DispatchQueue::main().async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->downloadConfigWithBlock([weak](bool) {
      if (auto self = weak.lock()) {
        self->setupRestStore();
        self->messageUpgrade();
        self->requestDatabase();
      }
    });
  });

  auto& center = NotificationCenter::defaultCenter();
  center.addObserver(
      this,
      [weak](const Notification&) {
        if (auto self = weak.lock()) self->didReceiveRevokeTokenFailedNotification();
      },
      kRefreshTokenFailedNotification);
  center.addObserver(
      this,
      [weak](const Notification&) {
        if (auto self = weak.lock()) self->didReceiveRequestTimeRefusedNotification();
      },
      kRequestTimeRefusedNotification);
  center.addObserver(
      this,
      [weak](const Notification&) {
        if (auto self = weak.lock()) self->didReceivedMessageTouchBackMainView();
      },
      kMessageTouchBackMainViewNotification);
  observing_ = true;

  window->setRootViewController(nav_);
  window->makeKeyAndVisible();
  startAnalytics();
  return true;
}

void AppDelegate::registerEndpointFallbacks() {
  Dictionary fallbacks;
  const std::pair<const char*, std::string> endpoints[] = {
      {kResourceEndpointKey, AppSettings::resourceURL()},
      {kAuthorizationEndpointKey, AppSettings::authorizationURL()},
      {kRevocationEndpointKey, AppSettings::revocationURL()},
  };
  for (const auto& [key, value] : endpoints)
    if (!value.empty()) fallbacks.set(key, Value(value));
  delegateDefaults().registerDefaults(fallbacks);
}

void AppDelegate::setupRestStore() {
  Value configurations;
  if (auto config = HVConfiguration::sharedConfig()) configurations = config->configForKey("configurations");
  const Dictionary* fromDocument = configurations.asDictionary();
  auto endpoint = [&](const char* key) -> std::string {
    if (fromDocument)
      if (const std::string* text = fromDocument->get(key).asString(); text && !text->empty())
        return AppSettings::serviceAddress(*text);
    return delegateDefaults().stringForKey(key).value_or("");
  };
  const std::string resource = endpoint(kResourceEndpointKey);
  const std::string authorization = endpoint(kAuthorizationEndpointKey);
  const std::string revocation = endpoint(kRevocationEndpointKey);
  AppLog("revove token : " + revocation);
  setRestStore(RestStore::create(endpointURL(resource), endpointURL(authorization), endpointURL(revocation),
                                 AppSettings::oauthClientId(), AppSettings::oauthClientSecret()));
}

bool AppDelegate::openContentDatabase(const std::string& name) {
  auto& files = FileManager::defaultManager();
  const std::string path = Sandbox::documents() + "/" + name;
  bool isDirectory = false;
  if (files.fileExistsAtPath(path, &isDirectory)) {
    if (isDirectory) {
      AppLog("error: content database " + name + " is a folder; no local store");
      setSqliteStore(nullptr);
      return false;
    }
  } else {
    const std::string seed = seedDatabasePath();
    Error error;
    if (seed.empty() || !files.copyItemAtPath(seed, path, &error)) {
      AppLog("error: cannot copy the seed database to " + name + ": " +
             (seed.empty() ? std::string("no seed database in the bundle") : error.localizedDescription()));
      setSqliteStore(nullptr);
      return false;
    }
    // The copy takes the bundle's mode, which may be read-only or readable by all: the content
    // store writes its likes, and what the user reads is the user's alone.
    std::error_code ignored;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
  auto store = SQLiteStore::create(Url::fileURLWithPath(path), 8);
  store->createTableForSchema("Likes");
  setSqliteStore(store);
  return true;
}

// ---- configuration -----------------------------------------------------------------------------

void AppDelegate::downloadConfigWithBlock(Continuation continuation) {
  HVConfiguration::sharedConfig()->refreshConfig();
  auto firstDocument = std::make_shared<bool>(false);
  // The answer comes on another queue; the continuation and the first document's refresh run on
  // the main queue, where the stores and the message list are written.
  *firstDocument = HVConfiguration::downloadConfigFileWithSuccessBlock(
      [firstDocument, continuation = std::move(continuation)](bool delivered) {
        DispatchQueue::main().async([firstDocument, continuation, delivered] {
          if (delivered && *firstDocument) HVConfiguration::sharedConfig()->refreshConfig();
          if (continuation) continuation(delivered);
        });
      });
}

// ---- foreground ----------------------------------------------------------------------------------

void AppDelegate::applicationWillEnterForeground(UIApplication&) {
  requestDatabase();
  NotificationCenter::defaultCenter().post(kAnimationLoginViewNotification);
  std::weak_ptr<AppDelegate> weak = shared_from_this();
  downloadConfigWithBlock([weak](bool) {
    if (auto self = weak.lock()) {
      self->setupRestStore();
      self->messageUpgrade();
    }
  });
}

// ---- session expiry and alerts -----------------------------------------------------------------

void AppDelegate::didReceiveRevokeTokenFailedNotification() {
  // The stack and the alert belong to the main thread.
  if (!RunLoop::main()->isCurrent()) {
    std::weak_ptr<AppDelegate> weak = shared_from_this();
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->didReceiveRevokeTokenFailedNotification();
    });
    return;
  }
  showSessionExpiredAlert();
}

void AppDelegate::showSessionExpiredAlert() {
  std::lock_guard guard(expiryLock_);
  if (!nav_ || nav_->viewControllers().size() < 2) return;
  // One alert answers every report that arrives while it is shown: a second one would pop a
  // second time.
  if (sessionExpiredAlert_) return;
  delegateDefaults().setObject(Value(std::string(kLoginFail)), kCheckLoginKey);
  delegateDefaults().synchronize();
  auto alert = UIAlertView::create(kAppDelegateAlertTitle, kSessionExpiredMessage,
                                   std::weak_ptr<UIAlertViewDelegate>(shared_from_this()), "OK");
  alert->setTag(kSessionExpiredAlertTag);
  sessionExpiredAlert_ = alert;
  alert->show();
}

void AppDelegate::didReceiveRequestTimeRefusedNotification() {
  if (!RunLoop::main()->isCurrent()) {
    std::weak_ptr<AppDelegate> weak = shared_from_this();
    DispatchQueue::main().async([weak] {
      if (auto self = weak.lock()) self->didReceiveRequestTimeRefusedNotification();
    });
    return;
  }
  std::shared_ptr<UIAlertView> alert;
  {
    std::lock_guard guard(expiryLock_);
    if (!nav_ || nav_->viewControllers().size() < 2) return;
    // An expiry alert already asks for a new login; one clock alert answers every refusal while
    // it is shown.
    if (sessionExpiredAlert_ || deviceClockAlert_) return;
    alert = UIAlertView::create(kAppDelegateAlertTitle, kDeviceClockDiffersMessage,
                                std::weak_ptr<UIAlertViewDelegate>(shared_from_this()), "OK");
    alert->setTag(kDeviceClockAlertTag);
    deviceClockAlert_ = alert;
  }
  alert->show();
}

void AppDelegate::alertViewClickedButtonAtIndex(UIAlertView& alertView, long buttonIndex) {
  switch (alertView.tag()) {
    case kDatabaseDownloadFailedAlertTag: requestDatabase(); break;
    case kDeviceClockAlertTag: {
      std::lock_guard guard(expiryLock_);
      if (deviceClockAlert_.get() == &alertView) deviceClockAlert_.reset();
      break;
    }
    case kSessionExpiredAlertTag: {
      {
        std::lock_guard guard(expiryLock_);
        sessionExpiredAlert_.reset();
      }
      if (nav_)
        nav_->popToRootViewControllerWithCompletion(
            [] { NotificationCenter::defaultCenter().post(kAnimationLoginViewNotification); });
      break;
    }
    default: messageAlertClickedButtonAtIndex(alertView, buttonIndex); break;
  }
}

void AppDelegate::alertViewDidDismissWithButtonIndex(UIAlertView& alertView, long) {
  // An expiry or clock alert taken away in code leaves room for the next one.
  if (alertView.tag() != kSessionExpiredAlertTag && alertView.tag() != kDeviceClockAlertTag) return;
  std::lock_guard guard(expiryLock_);
  if (sessionExpiredAlert_.get() == &alertView) sessionExpiredAlert_.reset();
  if (deviceClockAlert_.get() == &alertView) deviceClockAlert_.reset();
}

// ---- going back ----------------------------------------------------------------------------------

bool AppDelegate::popBackTo(const std::function<bool(const UIViewController&)>& matches) {
  if (!nav_) return false;
  const auto& stack = nav_->viewControllers();
  const long n = static_cast<long>(stack.size());
  if (n - 2 < 1) return false;
  long found = -1;
  for (long i = n - 2; i >= 1; --i) {
    if (stack[static_cast<std::size_t>(i)] && matches(*stack[static_cast<std::size_t>(i)])) {
      found = i;
      break;
    }
  }
  if (found < 0) return false;
  for (long k = 0; k < n - found - 2; ++k) nav_->popViewControllerAnimated(false, nullptr);
  nav_->popViewController();
  return true;
}

bool AppDelegate::runMainApp() {
  return popBackTo([](const UIViewController& c) { return dynamic_cast<const HVFlipChannelsViewController*>(&c); });
}

bool AppDelegate::popToUseSetting() {
  return popBackTo([](const UIViewController& c) { return c.className() == "HVUserSettingsViewController"; });
}
