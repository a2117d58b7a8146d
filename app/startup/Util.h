#pragma once

// Small helpers of the app core: the network check, URL re-encoding, aspect-fill image scaling
// off the main thread (also of a web picture for its image view), the shared loading overlay on
// the window, alerts, the screen factory (`Util`); application and device facts (`DeviceUtil`);
// the interface hardware address and the device identifier (`DeviceAddress`); the short text of
// an object-store identifier.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UIViewController.h"
#include "ui/hud/ProgressOverlay.h"

// Info.plist key and environment variable of the host the network check probes: "host:port" or
// a URL. Unset, the check probes the service's resource endpoint (the user default
// "resourceEndpoint", else the bundle's "URL dev").
inline constexpr char kNetworkProbeHostInfoKey[] = "Network probe host";
inline constexpr char kNetworkProbeHostEnvironment[] = "TOLLIVANCE_NETWORK_PROBE_HOST";

class Util {
 public:
  using ImageBlock = std::function<void(std::shared_ptr<platform::UIImage> image)>;
  using ControllerFactory = std::function<std::shared_ptr<platform::UIViewController>(const std::string& nibName)>;

  // Whether the probe host can be reached now: a route to it and a TCP connection accepted
  // within a few seconds. Blocks the caller for at most that long.
  static bool connectedNetwork();
  // The host and port the check probes (see kNetworkProbeHostInfoKey); nullopt when none is known.
  static std::optional<std::pair<std::string, int>> networkProbeHost();

  // Percent escapes removed (UTF-8) and added again, so an escaped text is not escaped twice.
  // A "%" that starts no escape is taken as a plain character. An address without a scheme is
  // the service's, resolved as AppSettings::serviceAddress says. nullopt when no URL results.
  static std::optional<platform::Url> urlEncodedString(std::string_view text);

  // The image redrawn (device scale) at the smallest size that covers the view's frame size /
  // the size, keeping its aspect; runs on a global queue and calls the block on the main queue
  // with the result (not at all when drawing gives nothing).
  static void resizeImage(const std::shared_ptr<platform::UIImage>& image,
                          const std::shared_ptr<platform::UIImageView>& imageView, ImageBlock block);
  static void resizeImage(const std::shared_ptr<platform::UIImage>& image, platform::CGSize size, ImageBlock block);
  // The queue resizeImage draws on: a global queue unless one is set. Tests set a suspended
  // queue of their own to hold pictures on their way; nullopt gives the global queue back.
  static void setResizeQueue(std::optional<platform::DispatchQueue> queue);
  // The view's web image load of the URL (no placeholder, failed URLs retried), the picture
  // then put in as resizeImage redraws it for `size` (else the view's frame size once loaded).
  // The redrawn picture lands only while the view's last load is still for this URL: a row
  // given meanwhile to another result keeps that one's picture. Without a URL the view's
  // previous load ends and the view shows no picture.
  static void setResizedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                     const std::optional<platform::Url>& url,
                                     std::optional<platform::CGSize> size = std::nullopt);
  // The size resizeImage draws an image of `imageSize` at for the target `size`.
  static platform::CGSize aspectFillSize(platform::CGSize imageSize, platform::CGSize size);

  static std::shared_ptr<platform::UIApplicationDelegate> appDelegate();
  // An alert with the title and message and the one button "OK".
  static void showMessage(const std::string& message, const std::string& title);

  // Lets the screen factory make controllers of a class by its name.
  static void registerViewControllerClass(const std::string& className, ControllerFactory factory);
  // A new controller of the class with the layout "<name>-568h" on a screen 568 points high,
  // else "<name>"; a plain controller when that layout file does not exist; nullptr for an empty
  // name or (with its layout present) a class nobody registered.
  static std::shared_ptr<platform::UIViewController> newUniversalViewControllerWithClassName(
      const std::string& className);

  static Util& sharedUtil();

  // The loading overlay on the application delegate's window (fade, no dimming), made on first
  // use; it stays on the window and is only shown and hidden.
  std::shared_ptr<ProgressOverlay> progressView();
  void showLoadingView();
  void showLoadingViewWithTitle(const std::string& title);
  void hideLoadingView();

  // Tests: forget the overlay.
  void reset();

 private:
  Util() = default;
  std::shared_ptr<ProgressOverlay> progressView_;
};

class DeviceUtil {
 public:
  // The build number ("CFBundleVersion").
  static std::string appVersion();
  // "CFBundleDisplayName".
  static std::string appName();
  static std::string bundleIdentifier();
  static std::string name();
  static std::string model();
  static std::string systemVersion();
  static std::string systemName();
  // The machine's hardware name.
  static std::string machine();
  // No camera or compass on this host.
  static bool cameraSupported();
  static bool compassSupported();
  // The reachability flags of the general internet route into `flags`; false when unreadable.
  static bool checkConnection(std::uint32_t* flags);
  static bool connectedToNetwork();
  // Reachable without a connection to set up and not over a transient connection.
  static bool connectedToWiFi();
  // Hardware addresses of the Ethernet-type interfaces, "aa:bb:..." each, run together.
  static std::string MACAddress();

  // The rules above on given flags.
  static bool networkFlagsConnected(std::uint32_t flags);
  static bool networkFlagsWiFi(std::uint32_t flags);
};

inline constexpr char kUniqueIDKey[] = "uniqueID";

class DeviceAddress {
 public:
  // The hardware address of the interface "en0" ("%02X:...") or nullopt (a line on standard
  // output says why).
  static std::optional<std::string> getAddress();
  // The device identifier: the user default "uniqueID" in lower case; made once as a random UUID
  // without its dashes and kept.
  static std::string getUUID();
};

// The short text of an object-store identifier's description: its last "/" component cut before
// the first ">" ("<x-coredata://.../Entity/p12>" gives "p12"); "" for an empty text.
std::string getObjectID(std::string_view objectIDDescription);
