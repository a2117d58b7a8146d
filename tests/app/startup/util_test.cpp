/*
 * Tests the app's helpers: aspect-fill sizing and asynchronous resizing of images, URL re-encoding
 * and resolution against the configured service address, a screen factory that picks a layout by
 * class name and screen height, object identifier text, reachability flag rules and the stored
 * device identifier, the loading overlay and alerts, and the network probe against the local
 * service. Several tests change process-wide state (environment variables, screen bounds,
 * reachability override, the shared Util, the application delegate) and reset it before they end;
 * the main bundle path and the stored identifier are left as set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/startup/AppSettings.h"
#include "app/startup/Util.h"
#include "platform/dispatch/RunMain.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIWindow.h"
#include "tests/app/AppServicesFixture.h"
#include "tests/support/TestHost.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

std::shared_ptr<UIImage> solid(std::size_t w, std::size_t h) {
  // Four bytes per pixel, every channel 200, so the row stride passed on is w * 4.
  std::vector<std::uint8_t> rgba(w * h * 4, 200);
  return UIImage::imageWithCGImage(CGImage::createFromRGBA(w, h, true, rgba.data(), w * 4), 1);
}

// A screen class the factory can make by name.
class ProbeScreen : public UIViewController {
 public:
  // Receives the layout name the factory chose and hands it to the base, so nibName shows which
  // layout was picked.
  explicit ProbeScreen(std::string nib) : UIViewController(std::move(nib)) {}
  // Lets the test tell this class from the plain fallback, whose className is "UIViewController".
  std::string className() const override { return "ProbeScreen"; }
};

// Has no behaviour of its own; it only holds the window the overlay and alerts attach to.
struct WindowDelegate : UIApplicationDelegate {};

}  // namespace

// The expected sizes match scaling the image by the larger of target/image width and height
// ratios: 100x100 into 30x60 gives max(0.3, 0.6) = 0.6, hence 60x60. With equal ratios, as in the
// last case, both rules agree.
TEST(Util, AspectFillSizes) {
  struct Case {
    CGSize image, target, expected;
  };
  const Case cases[] = {
      {{100, 50}, {50, 50}, {100, 50}},    // fills the height at scale 1
      {{50, 100}, {100, 50}, {100, 200}},  // fills the width
      {{200, 100}, {100, 100}, {200, 100}}, {{100, 100}, {30, 60}, {60, 60}},
      {{300, 200}, {150, 100}, {150, 100}},  // equal ratios: the width rule
  };
  for (const auto& c : cases) {
    CGSize s = Util::aspectFillSize(c.image, c.target);
    EXPECT_NEAR(s.width, c.expected.width, 1e-4) << c.image.width << "x" << c.image.height;
    EXPECT_NEAR(s.height, c.expected.height, 1e-4) << c.image.width << "x" << c.image.height;
  }
}

// The target is the view's 100x50 frame, so a 50x100 image scales by 2 to 100x200. The callback
// comes later on the main thread, which is why result is still empty right after the call, and the
// output scale matches the main screen.
TEST(Util, ResizeRunsOffTheMainThreadAndAnswersOnIt) {
  std::shared_ptr<UIImage> result;
  bool onMain = false;
  auto view = UIImageView::create(CGRectMake(0, 0, 100, 50));
  Util::resizeImage(solid(50, 100), view, [&](std::shared_ptr<UIImage> img) {
    onMain = Thread::isMainThread();
    result = std::move(img);
  });
  EXPECT_FALSE(result) << "asynchronous";
  ASSERT_TRUE(runMainUntil([&] { return result != nullptr; }));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(result->size().width, 100);
  EXPECT_EQ(result->size().height, 200);
  EXPECT_EQ(result->scale(), UIScreen::mainScreen().scale());

  int calls = 0;
  // A null image and a zero-width target are expected never to reach the callback.
  Util::resizeImage(nullptr, CGSizeMake(10, 10), [&](std::shared_ptr<UIImage>) { ++calls; });
  Util::resizeImage(solid(10, 10), CGSizeMake(0, 10), [&](std::shared_ptr<UIImage>) { ++calls; });
  // Draining the main thread first means a late callback would still be counted.
  runMainUntilIdle();
  EXPECT_EQ(calls, 0) << "no image, no call";
}

// Existing percent escapes are kept, spaces and non-ASCII characters become UTF-8 percent escapes,
// and the query and fragment pass through unchanged.
TEST(Util, UrlReEncoding) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: no URL
  };
  const Case cases[] = {
      {"http://h.example/a%20b.png", "http://h.example/a%20b.png"},  // not escaped twice
      {"http://h.example/a b.png", "http://h.example/a%20b.png"},
      {"http://h.example/图片.png", "http://h.example/%E5%9B%BE%E7%89%87.png"},
      {"http://h.example/%E5%9B%BE.png", "http://h.example/%E5%9B%BE.png"},
      {"http://h.example/100%", "http://h.example/100%25"},  // a lone percent is a plain character
      {"http://h.example/p?q=1&r=a#top", "http://h.example/p?q=1&r=a#top"},
  };
  for (const auto& c : cases) {
    auto url = Util::urlEncodedString(c.text);
    if (!c.url) {
      EXPECT_FALSE(url) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->absoluteString(), c.url);
  }
}

// A picture or endpoint the service names relative to itself is on the service this start of the
// app was pointed at (its configuration address), whatever port it had when it was stored.
TEST(Util, AnAddressRelativeToTheServiceIsOnTheServiceTheAppWasStartedWith) {
  ::setenv("TOLLIVANCE_URL_CONFIG", "http://127.0.0.1:41234/", 1);
  struct Case {
    const char* text;
    const char* url;
  };
  // A path from the root is joined to the scheme, host and port of the configuration address; an
  // absolute address keeps its own host and port even on the same host.
  const Case pictures[] = {
      {"/images/articles/1.png", "http://127.0.0.1:41234/images/articles/1.png"},
      {"/images/图 1.png", "http://127.0.0.1:41234/images/%E5%9B%BE%201.png"},
      {"http://127.0.0.1:8080/images/articles/1.png", "http://127.0.0.1:8080/images/articles/1.png"},
      {"https://cdn.vantor.example/a.png", "https://cdn.vantor.example/a.png"},
  };
  for (const auto& c : pictures) {
    auto url = Util::urlEncodedString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->absoluteString(), c.url);
  }
  // Endpoints follow the same rule as pictures, and an empty endpoint is not given the service
  // address.
  EXPECT_EQ(AppSettings::serviceAddress("/api/"), "http://127.0.0.1:41234/api/");
  EXPECT_EQ(AppSettings::serviceAddress("http://127.0.0.1:8080/api/"), "http://127.0.0.1:8080/api/");
  EXPECT_EQ(AppSettings::serviceAddress(""), "") << "an absent endpoint stays absent";
  // Behind a path, an address from the root leaves it, one without a slash stays under it.
  ::setenv("TOLLIVANCE_URL_CONFIG", "http://hr.vantor.example/tollivance", 1);
  EXPECT_EQ(AppSettings::serviceAddress("/api/"), "http://hr.vantor.example/api/");
  EXPECT_EQ(AppSettings::serviceAddress("api/"), "http://hr.vantor.example/tollivance/api/");
  ::unsetenv("TOLLIVANCE_URL_CONFIG");
}

// On a 568-point-tall screen, the default here and restored at the end, a layout named
// "<Class>-568h" is used. An empty name and a layout without a registered class give nothing; on a
// 480-point screen, where no "ProbeScreen" layout exists, a plain UIViewController comes back
// instead.
TEST(Util, TheScreenFactoryPrefersTheTallLayoutAndFallsBackToAPlainScreen) {
  std::filesystem::path bundle = Sandbox::tmp() + "/bundle";
  std::filesystem::create_directories(bundle / "layouts");
  // A UIView wired to the "view" outlet is all the layout declares.
  std::ofstream(bundle / "layouts" / "ProbeScreen-568h.json")
      << R"({"objects": [{"class": "UIView", "outlet": "view"}]})";
  std::ofstream(bundle / "layouts" / "Orphan-568h.json") << R"({"objects": [{"class": "UIView", "outlet": "view"}]})";
  Bundle::setMainBundlePath(bundle.string());
  // Registration maps the class name to a constructor taking the chosen layout name; "Orphan" is
  // left unregistered on purpose.
  Util::registerViewControllerClass("ProbeScreen",
                                    [](const std::string& nib) { return std::make_shared<ProbeScreen>(nib); });

  EXPECT_FALSE(Util::newUniversalViewControllerWithClassName(""));
  auto tall = Util::newUniversalViewControllerWithClassName("ProbeScreen");
  ASSERT_TRUE(std::dynamic_pointer_cast<ProbeScreen>(tall));
  EXPECT_EQ(tall->nibName(), "ProbeScreen-568h");
  EXPECT_FALSE(Util::newUniversalViewControllerWithClassName("Orphan")) << "a layout but no such class";

  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 480));
  auto shorter = Util::newUniversalViewControllerWithClassName("ProbeScreen");
  ASSERT_TRUE(shorter);
  EXPECT_FALSE(std::dynamic_pointer_cast<ProbeScreen>(shorter)) << "no \"ProbeScreen\" layout: a plain screen";
  EXPECT_EQ(shorter->className(), "UIViewController");
  UIScreen::mainScreen().setBounds(CGRectMake(0, 0, 320, 568));
}

TEST(Util, ObjectIdentifierTexts) {
  // Only the last path component of the object URI is kept, without the closing bracket; a bare
  // identifier and the empty string come back unchanged.
  EXPECT_EQ(getObjectID("<x-coredata://9F1B2C3D-0000-4E5F-8A9B-112233445566/Channels/p12>"), "p12");
  EXPECT_EQ(getObjectID("p7"), "p7");
  EXPECT_EQ(getObjectID(""), "");
}

TEST(DeviceFacts, FlagRulesAndTheKeptIdentifier) {
  struct Case {
    std::uint32_t flags;
    bool network, wifi;
  };
  // Reachable alone counts as network and Wi-Fi; with bit 1u also set it is network but not Wi-Fi;
  // with connection-required it is neither, as is 0.
  const Case cases[] = {
      {kReachabilityFlagsReachable, true, true},
      {kReachabilityFlagsReachable | 1u, true, false},  // transient connection
      {kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired, false, false},
      {0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceUtil::networkFlagsConnected(c.flags), c.network) << c.flags;
    EXPECT_EQ(DeviceUtil::networkFlagsWiFi(c.flags), c.wifi) << c.flags;
  }
  // The override replaces the live flags for the connected checks until it is reset with nullopt.
  Reachability::setOverrideFlags(kReachabilityFlagsReachable | 1u);
  EXPECT_TRUE(DeviceUtil::connectedToNetwork());
  EXPECT_FALSE(DeviceUtil::connectedToWiFi());
  Reachability::setOverrideFlags(std::nullopt);

  // The identifier is 32 lower-case hex digits, the same on every call and kept in defaults; a
  // stored value is answered in lower case, so it is read back rather than made again.
  std::string id = DeviceAddress::getUUID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(DeviceAddress::getUUID(), id);
  EXPECT_EQ(*UserDefaults::standardUserDefaults().stringForKey(kUniqueIDKey), id);
  UserDefaults::standardUserDefaults().setObject(Value(std::string("ABCDEF")), kUniqueIDKey);
  EXPECT_EQ(DeviceAddress::getUUID(), "abcdef") << "a stored identifier is answered in lower case";

  Bundle::setMainBundlePath(tollivance_test::sourceDir() + "/resources");
  EXPECT_FALSE(DeviceUtil::appVersion().empty());
  EXPECT_FALSE(DeviceUtil::machine().empty());
  EXPECT_EQ(DeviceUtil::systemVersion(), "7.0");
}

// The overlay attaches to the delegate's window; showing it again after another view was added
// brings it back in front. Hiding only sets alpha 0, showing without a title clears the label, and
// the same view is reused. showMessage raises an alert with the given title and an "OK" button.
TEST(Util, TheLoadingOverlayShowsOnTheWindowAndStaysThere) {
  tollivance_test::TestHost host;
  auto delegate = std::make_shared<WindowDelegate>();
  delegate->setWindow(host.window());
  UIApplication::sharedApplication()->setDelegate(delegate);
  // Resetting first makes this test's overlay be created against this host's window.
  Util::sharedUtil().reset();
  auto other = UIView::create(CGRectMake(0, 0, 50, 50));

  Util::sharedUtil().showLoadingViewWithTitle("载入中");
  host.window()->addSubview(other);
  Util::sharedUtil().showLoadingViewWithTitle("载入中");
  auto hud = Util::sharedUtil().progressView();
  EXPECT_EQ(hud->superview(), host.window());
  EXPECT_EQ(host.window()->subviews().back(), hud) << "in front of everything";
  EXPECT_EQ(hud->alpha(), 1);
  EXPECT_EQ(hud->label()->text(), "载入中");
  EXPECT_EQ(hud->animationType(), ProgressOverlayAnimationFade);
  EXPECT_FALSE(hud->dimBackground());
  Util::sharedUtil().hideLoadingView();
  EXPECT_EQ(hud->alpha(), 0);
  EXPECT_EQ(hud->superview(), host.window()) << "hidden, never removed";
  Util::sharedUtil().showLoadingView();
  EXPECT_EQ(hud->label()->text(), "");
  EXPECT_EQ(Util::sharedUtil().progressView(), hud);

  Util::showMessage("设备未连接到互联网", "Tollivance");
  auto alert = host.visibleAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "Tollivance");
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "OK");
  host.answerAlert(0);
  Util::sharedUtil().reset();
  UIApplication::sharedApplication()->setDelegate(nullptr);
}

// The network check probes the configured service.
class UtilNetworkTest : public app_test::AppServicesTest {};

// With resourceEndpoint set, the probe host is the local service. connectedNetwork needs both a
// route from the reachability flags and an answer from the probe host: flags 0 fail, and so does a
// stopped service. The environment variable replaces host and port, here giving port 1.
TEST_F(UtilNetworkTest, TheCheckAnswersForTheRunningAndTheStoppedLocalService) {
  defaults().setObject(Value(service->resourceURL()), "resourceEndpoint");
  auto probe = Util::networkProbeHost();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->first, "127.0.0.1");
  EXPECT_TRUE(Util::connectedNetwork());

  Reachability::setOverrideFlags(0);
  EXPECT_FALSE(Util::connectedNetwork()) << "no route";
  Reachability::setOverrideFlags(kReachabilityFlagsReachable);

  service->stop();
  EXPECT_FALSE(Util::connectedNetwork()) << "a route but nobody answering";

  setenv(kNetworkProbeHostEnvironment, "127.0.0.1:1", 1);
  EXPECT_EQ(Util::networkProbeHost()->second, 1);
  EXPECT_FALSE(Util::connectedNetwork());
  unsetenv(kNetworkProbeHostEnvironment);
}
