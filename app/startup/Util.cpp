/*
 * Gathers the app's shared helpers: network checks, URL escaping, image resizing, view controllers
 * built from registered factories, one loading overlay, device details and a kept identifier.
 * connectedNetwork picks a probe host and port, asks Reachability, then tries a real TCP
 * connection. resizeImage scales on a settable queue (the global one by default) and hands the
 * result back on the main queue; setResizedImageWithURL chains the image loader to it. The
 * controller registry is guarded by a mutex, and the resize-queue setting and the overlay live for
 * the whole process, emptied by the process-reset hook.
 */
#include "app/startup/Util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Datastore/Store/Reachability.h"
#include "app/startup/AppSettings.h"
#include "app/util/UIImage+Utilities.h"
#include "network/images/UIImageView+WebCache.h"
#include "platform/crypto/Random.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/graphics/Device.h"
#include "platform/graphics/Screen.h"
#include "platform/uikit/UIAlertView.h"
#include "platform/uikit/UINib.h"
#include "platform/uikit/UIWindow.h"

using namespace platform;

namespace {

// Passed to poll for each resolved address, so a host with several addresses can take this long
// once per address.
constexpr int kProbeTimeoutMs = 3000;

// Gives "" for a missing or non-string Info value, so callers test for empty rather than for
// absence.
std::string infoString(const std::string& key) {
  Value v = Bundle::mainBundle().objectForInfoDictionaryKey(key);
  if (const std::string* s = v.asString()) return *s;
  return "";
}

// "host:port" or a URL into host and port (http 80, https 443 by default).
std::optional<std::pair<std::string, int>> hostAndPort(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find("://") != std::string::npos) {
    auto url = Url::URLWithString(text);
    if (!url || !url->host() || url->host()->empty()) return std::nullopt;
    int port = url->port().value_or(url->scheme() == "https" ? 443 : 80);
    return std::make_pair(*url->host(), port);
  }
  // The last colon splits host and port; atoi turns "h:abc" or "h:" into 0, which the range check
  // below refuses.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::make_pair(text, 80);
  int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  return std::make_pair(text.substr(0, colon), port);
}

// Whether a TCP connection to the host is accepted within the time-out.
bool acceptsConnection(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup, or one that finds nothing, counts as a refused connection.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  bool ok = false;
  // Each resolved address is tried in turn until one accepts.
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    // Non-blocking, so connect returns at once and the wait is bounded by poll; CLOEXEC keeps the
    // descriptor out of started processes.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kProbeTimeoutMs) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    // Closed in every case, because the probe only needs to know whether the connection was
    // accepted.
    close(fd);
  }
  freeaddrinfo(found);
  return ok;
}

// Function-local statics are built on first use, so there is no ordering problem between
// translation units; the map is only touched while this lock is held.
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Util::ControllerFactory>& registry() {
  static std::map<std::string, Util::ControllerFactory> r;
  return r;
}

std::mutex& resizeQueueLock() {
  static std::mutex m;
  return m;
}
// Allocated on the heap and never freed, so it outlives static destruction; the reset hook empties
// it under the lock, and resizing then goes back to the global queue.
std::optional<DispatchQueue>& resizeQueueSetting() {
  static auto* setting = [] {
    auto* s = new std::optional<DispatchQueue>();  // lives for the process
    registerProcessReset([s] {
      std::lock_guard lock(resizeQueueLock());
      s->reset();
    });
    return s;
  }();
  return *setting;
}
DispatchQueue resizeQueue() {
  // Copied out under the lock so that a concurrent setResizeQueue cannot change it during the
  // read.
  auto& setting = resizeQueueSetting();
  std::lock_guard lock(resizeQueueLock());
  return setting ? *setting : DispatchQueue::global();
}

}  // namespace

// --- network ---------------------------------------------------------------------------------

std::optional<std::pair<std::string, int>> Util::networkProbeHost() {
  // Order: environment variable, bundle key, stored "resourceEndpoint", "URL dev". An unusable
  // environment or bundle value returns nullopt right away; only a stored endpoint that fails to
  // parse falls through to the next source.
  if (const char* env = std::getenv(kNetworkProbeHostEnvironment); env && *env) return hostAndPort(env);
  if (auto fromBundle = infoString(kNetworkProbeHostInfoKey); !fromBundle.empty()) return hostAndPort(fromBundle);
  if (auto endpoint = UserDefaults::standardUserDefaults().stringForKey("resourceEndpoint"))
    if (auto hp = hostAndPort(*endpoint)) return hp;
  return hostAndPort(infoString("URL dev"));
}

bool Util::connectedNetwork() {
  auto probe = networkProbeHost();
  // Without a probe host the network is reported as unreachable.
  if (!probe) return false;
  auto reachability = Reachability::reachabilityWithHostName(probe->first);
  // Reachability is the cheap first check; a reachable status still needs an accepted TCP
  // connection.
  if (!reachability || reachability->currentReachabilityStatus() == NotReachable) return false;
  return acceptsConnection(probe->first, probe->second);
}

// --- URLs ------------------------------------------------------------------------------------

std::optional<Url> Util::urlEncodedString(std::string_view text) {
  // Unescaping first keeps an existing escape such as "%20" from having its "%" escaped a second
  // time.
  auto plain = percentUnescape(text);
  // A "%" that starts no escape stays a plain character (escaped below).
  std::string escaped = addingPercentEscapes(plain ? *plain : std::string(text));
  // A picture or link the service names relative to itself is on the service the app reaches now.
  return Url::URLWithString(AppSettings::serviceAddress(escaped));
}

// --- images ----------------------------------------------------------------------------------

CGSize Util::aspectFillSize(CGSize imageSize, CGSize size) {
  // Example: target 100x100 (ratio 1) and image 200x100 (ratio 2); 1 < 2, so scale = 100/100 = 1,
  // giving 200x100, which fills the height and overflows the width.
  float targetRatio = float(size.width / size.height);
  float imageRatio = float(imageSize.width / imageSize.height);
  float scale = targetRatio >= imageRatio ? float(size.width / imageSize.width) : float(size.height / imageSize.height);
  return CGSizeMake(scale * imageSize.width, scale * imageSize.height);
}

void Util::resizeImage(const std::shared_ptr<UIImage>& image, const std::shared_ptr<UIImageView>& imageView,
                       ImageBlock block) {
  // A null view gives a zero size, which the queued work drops without calling the block.
  CGSize size = imageView ? imageView->frame().size : CGSizeZero;
  resizeImage(image, size, std::move(block));
}

void Util::resizeImage(const std::shared_ptr<UIImage>& image, CGSize size, ImageBlock block) {
  // The image and block are captured by value, so they outlive the caller; the block runs on the
  // main queue only when every check passes and scaling yields an image.
  resizeQueue().async([image, size, block = std::move(block)] {
    // Written as !(x > 0) so that NaN sizes are refused as well as zero and negative ones.
    if (!image || !(size.width > 0) || !(size.height > 0)) return;
    CGSize s = image->size();
    if (!(s.width > 0) || !(s.height > 0)) return;
    auto scaled = scaledToSize(*image, aspectFillSize(s, size));
    if (!scaled || !block) return;
    DispatchQueue::main().async([block, scaled] { block(scaled); });
  });
}

// Passing nullopt sends resizing back to the global queue.
void Util::setResizeQueue(std::optional<DispatchQueue> queue) {
  auto& setting = resizeQueueSetting();
  std::lock_guard lock(resizeQueueLock());
  setting = std::move(queue);
}

void Util::setResizedImageWithURL(const std::shared_ptr<UIImageView>& view, const std::optional<Url>& url,
                                  std::optional<CGSize> size) {
  if (!view) return;
  // Held weakly so that a pending load does not keep a dismissed view alive.
  std::weak_ptr<UIImageView> weak = view;
  // Also without a URL: the load ends the view's previous one and forgets its URL.
  img_setImageWithURL(view, url, std::shared_ptr<UIImage>(), ImgRetryFailed,
                      [weak, url, size](const std::shared_ptr<UIImage>& image, const std::optional<Error>&,
                                        ImgCacheLocation, const std::optional<Url>&) {
                        auto loaded = weak.lock();
                        if (!image || !loaded) return;
                        // Without an explicit size, the view's frame when the image arrives is
                        // used, not its frame at the time of the call.
                        resizeImage(image, size.value_or(loaded->frame().size),
                                    [weak, url](std::shared_ptr<UIImage> small) {
                                      auto target = weak.lock();
                                      // Redrawn off the main thread: a reused row may show another
                                      // URL by now.
                                      if (!target || !(img_imageURL(*target) == url)) return;
                                      target->setImage(std::move(small));
                                      target->setClipsToBounds(true);
                                    });
                      });
}

// --- application -----------------------------------------------------------------------------

std::shared_ptr<UIApplicationDelegate> Util::appDelegate() { return UIApplication::sharedApplication()->delegate(); }

void Util::showMessage(const std::string& message, const std::string& title) {
  // A plain alert with a single "OK" cancel button and no delegate.
  UIAlertView::create(title, message, {}, "OK")->show();
}

void Util::registerViewControllerClass(const std::string& className, ControllerFactory factory) {
  std::lock_guard lock(registryLock());
  registry()[className] = std::move(factory);
}

std::shared_ptr<UIViewController> Util::newUniversalViewControllerWithClassName(const std::string& className) {
  if (className.empty()) return nullptr;
  // A 568-point-tall screen gets the variant layout, for example "Home" becomes "Home-568h".
  std::string nibName = UIScreen::mainScreen().bounds().size.height == 568.0 ? className + "-568h" : className;
  // With no layout file a plain controller comes back even for a registered name; a layout without
  // a registered factory gives null.
  if (!UINib::pathForLayout(nibName)) return std::make_shared<UIViewController>();
  ControllerFactory factory;
  {
    std::lock_guard lock(registryLock());
    auto it = registry().find(className);
    if (it == registry().end()) return nullptr;
    // The factory is copied out and called after the lock is released, so a factory may register
    // classes itself without deadlocking.
    factory = it->second;
  }
  return factory(nibName);
}

Util& Util::sharedUtil() {
  // Never freed; the reset hook drops the overlay pointer but does not detach the overlay from its
  // window, which reset() does.
  static Util* util = [] {
    auto* u = new Util();  // lives for the process
    registerProcessReset([u] { u->progressView_.reset(); });
    return u;
  }();
  return *util;
}

std::shared_ptr<ProgressOverlay> Util::progressView() {
  // Built on first use and attached to the app window when there is one; later calls reuse it even
  // if the window has changed.
  if (!progressView_) {
    auto delegate = appDelegate();
    auto window = delegate ? delegate->window() : nullptr;
    progressView_ = window ? ProgressOverlay::createWithWindow(window) : ProgressOverlay::create(CGRectZero);
    progressView_->setAnimationType(ProgressOverlayAnimationFade);
    progressView_->setDimBackground(false);
    if (window) window->addSubview(progressView_);
  }
  return progressView_;
}

void Util::showLoadingView() {
  hideLoadingView();
  showLoadingViewWithTitle("");
}

void Util::showLoadingViewWithTitle(const std::string& title) {
  // Any overlay already showing is hidden first; the overlay is raised above the window's other
  // subviews both before and after it is shown.
  hideLoadingView();
  auto hud = progressView();
  hud->setLabelText(title);
  auto window = appDelegate() ? appDelegate()->window() : nullptr;
  if (window) window->bringSubviewToFront(hud);
  hud->show(false);
  if (window) window->bringSubviewToFront(hud);
}

// Builds the overlay if none exists yet, so calling this before any show is harmless.
void Util::hideLoadingView() { progressView()->hide(false); }

// Detaches and drops the overlay; the next progressView call builds a new one.
void Util::reset() {
  if (progressView_) progressView_->removeFromSuperview();
  progressView_.reset();
}

// --- DeviceUtil ------------------------------------------------------------------------------

std::string DeviceUtil::appVersion() { return infoString("CFBundleVersion"); }
std::string DeviceUtil::appName() { return infoString("CFBundleDisplayName"); }
std::string DeviceUtil::bundleIdentifier() { return Bundle::mainBundle().bundleIdentifier(); }

std::string DeviceUtil::name() {
  char host[256] = {0};
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when it
  // is truncated.
  if (gethostname(host, sizeof host - 1) != 0) return UIDevice::currentDevice().model();
  return host;
}
std::string DeviceUtil::model() { return UIDevice::currentDevice().model(); }
std::string DeviceUtil::systemVersion() { return UIDevice::currentDevice().systemVersion(); }
std::string DeviceUtil::systemName() { return UIDevice::currentDevice().systemName(); }

std::string DeviceUtil::machine() {
  utsname u{};
  if (uname(&u) != 0) return "";
  return u.machine;
}

// Both report no support unconditionally.
bool DeviceUtil::cameraSupported() { return false; }
bool DeviceUtil::compassSupported() { return false; }

// False when no reachability object exists or its flags cannot be read; flags is written only on
// success and only when it is non-null.
bool DeviceUtil::checkConnection(std::uint32_t* flags) {
  auto reachability = Reachability::reachabilityForInternetConnection();
  auto read = reachability ? reachability->currentFlags() : std::nullopt;
  if (!read) return false;
  if (flags) *flags = *read;
  return true;
}

bool DeviceUtil::networkFlagsConnected(std::uint32_t flags) {
  return (flags & kReachabilityFlagsReachable) && !(flags & kReachabilityFlagsConnectionRequired);
}

bool DeviceUtil::networkFlagsWiFi(std::uint32_t flags) {
  // WiFi means connected with this bit clear: flags with Reachable and bit 0 both set count as
  // connected but not as WiFi.
  constexpr std::uint32_t kTransientConnection = 1u << 0;
  return networkFlagsConnected(flags) && !(flags & kTransientConnection);
}

bool DeviceUtil::connectedToNetwork() {
  std::uint32_t flags = 0;
  return checkConnection(&flags) && networkFlagsConnected(flags);
}

bool DeviceUtil::connectedToWiFi() {
  std::uint32_t flags = 0;
  return checkConnection(&flags) && networkFlagsWiFi(flags);
}

// Joins the bytes of each Ethernet-type link-layer address with lowercase colons; the addresses of
// several interfaces follow one another with no separator; "" when listing fails or none is found.
std::string DeviceUtil::MACAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_hatype != ARPHRD_ETHER) continue;
    for (int b = 0; b < ll->sll_halen; ++b) {
      char hex[4];
      // Four bytes fit ":xx" plus the terminator.
      std::snprintf(hex, sizeof hex, b ? ":%02x" : "%02x", ll->sll_addr[b]);
      out += hex;
    }
  }
  freeifaddrs(list);
  return out;
}

// --- DeviceAddress ---------------------------------------------------------------------------

std::optional<std::string> DeviceAddress::getAddress() {
  // An interface named en0 must exist, otherwise nullopt after printing a message.
  if (if_nametoindex("en0") == 0) {
    std::printf("Error: if_nametoindex error\n");
    return std::nullopt;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::printf("Error: sysctl, take 1\n");
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Uppercase hex of the first en0 link-layer entry with at least six bytes; the loop stops once
  // one is found.
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || std::string(i->ifa_name) != "en0") continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen < 6) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                  ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    out = text;
  }
  freeifaddrs(list);
  if (!out) std::printf("Error: sysctl, take 2");
  return out;
}

std::string DeviceAddress::getUUID() {
  auto& defaults = UserDefaults::standardUserDefaults();
  // A stored string is returned lowercased; a missing or non-string value is replaced by a new
  // one.
  Value stored = defaults.objectForKey(kUniqueIDKey);
  if (const std::string* text = stored.asString()) return lowercase(*text);
  // No hardware address is read for this: a random identifier, made once and kept.
  std::string id = lowercase(makeUUIDString());
  // Removing the hyphens leaves 32 hex characters.
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  defaults.setObject(Value(id), kUniqueIDKey);
  defaults.synchronize();  // kept across launches, not only until the process ends
  return id;
}

// Keeps the text after the last '/' and cuts it at the first '>': "<a/b/p12>" gives "p12"; without
// a '/' the whole text up to '>' is kept.
std::string getObjectID(std::string_view description) {
  if (description.empty()) return "";
  auto slash = description.rfind('/');
  std::string_view last = slash == std::string_view::npos ? description : description.substr(slash + 1);
  auto gt = last.find('>');
  if (gt != std::string_view::npos) last = last.substr(0, gt);
  return std::string(last);
}
