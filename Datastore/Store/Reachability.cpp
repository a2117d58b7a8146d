/*
 * Answers whether a host, an IPv4 address, the internet or the link-local network can be reached.
 * It reads this machine's interfaces with getifaddrs and its default routes from /proc/net/route
 * and /proc/net/ipv6_route afresh on every query. It then maps the target to flag bits, and the
 * flag bits to a NetworkStatus. A test override in g_override, guarded by g_mutex, replaces the
 * machine's answer for every object. Notifiers register a Watch in g_watches; one netlink thread
 * wakes on link, address and route changes, re-reads each watched object's flags and posts
 * kNetworkReachabilityChangedNotification on the watcher's run loop only when they differ from the
 * last recorded flags.
 */
#include "Datastore/Store/Reachability.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Sandbox.h"

namespace {

// ---------------------------------------------------------------------------------------------
// What this machine can reach: interfaces that are up and running, and default routes.

struct Interface {
  // Interface name; getifaddrs entries with the same name are merged into one Interface.
  std::string name;
  // The ifa_flags of the first entry seen for this name; IFF_UP, IFF_RUNNING and IFF_LOOPBACK are
  // the bits read later.
  unsigned flags = 0;
  // Becomes true once an IPv4 address is recorded; only the first IPv4 address of the interface is
  // kept, together with its netmask.
  bool hasIPv4 = false;
  in_addr address{};
  in_addr netmask{};
};

// A snapshot built by readMachine; nothing caches it, so each flags query sees the machine as it
// is at that moment.
struct MachineState {
  std::vector<Interface> interfaces;
  bool ipv4DefaultRoute = false;
  bool ipv6DefaultRoute = false;
};

// Scans /proc/net/route, whose columns after the header line are interface, destination, gateway,
// flags, refcount, use, metric and mask, with destination and mask as 8 hex digits. A row whose
// destination and mask are both 00000000 and whose RTF_UP bit is set is a default route; an
// unreadable file gives false.
bool hasDefaultRouteIPv4() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, mask;
    unsigned flags = 0;
    int refcnt, use, metric;
    // Flags are hex, so std::hex is switched on for that field and back off before the decimal
    // counters; a row that stops parsing early leaves mask empty and cannot match.
    fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask;
    if (destination == "00000000" && mask == "00000000" && (flags & RTF_UP)) return true;
  }
  return false;
}

// /proc/net/ipv6_route has no header and ten whitespace-separated fields per route, the
// destination being 32 hex digits and the prefix length 2 hex digits, so fields are read directly
// until extraction fails.
bool hasDefaultRouteIPv6() {
  std::ifstream in("/proc/net/ipv6_route");
  std::string destination, prefixLength, source, sourceLength, nextHop, metric, refcnt, use, flags, iface;
  while (in >> destination >> prefixLength >> source >> sourceLength >> nextHop >> metric >> refcnt >> use >> flags >>
         iface) {
    unsigned long f = std::stoul(flags, nullptr, 16);
    // The ::/0 route counts only when it is up, is not a reject route and is not on the loopback
    // interface lo.
    if (destination == std::string(32, '0') && prefixLength == "00" && (f & RTF_UP) && !(f & RTF_REJECT) &&
        iface != "lo")
      return true;
  }
  return false;
}

MachineState readMachine() {
  MachineState state;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      Interface* entry = nullptr;
      // Linear search by name, because getifaddrs lists one entry per address and an interface
      // with several addresses appears several times.
      for (Interface& i : state.interfaces)
        if (i.name == a->ifa_name) entry = &i;
      if (!entry) {
        state.interfaces.push_back(Interface{a->ifa_name, a->ifa_flags, false, {}, {}});
        // The pointer is used only within this iteration, before a later push_back could move the
        // vector's storage.
        entry = &state.interfaces.back();
      }
      if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && !entry->hasIPv4) {
        entry->hasIPv4 = true;
        entry->address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if (a->ifa_netmask) entry->netmask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr;
      }
    }
    freeifaddrs(list);
  }
  state.ipv4DefaultRoute = hasDefaultRouteIPv4();
  state.ipv6DefaultRoute = hasDefaultRouteIPv6();
  return state;
}

// Both bits are required: administratively up and with its link running.
bool usable(const Interface& i) { return (i.flags & IFF_UP) && (i.flags & IFF_RUNNING); }

std::uint32_t flagsForIPv4(const MachineState& m, in_addr address) {
  // Host byte order, so the shifts below test the leading octets.
  std::uint32_t a = ntohl(address.s_addr);
  const std::uint32_t reachable = kReachabilityFlagsReachable;
  const std::uint32_t reachableDirect = reachable | kReachabilityFlagsIsDirect;
  // The zero address stands for the internet in general, so a default route of either address
  // family counts.
  if (a == 0) return (m.ipv4DefaultRoute || m.ipv6DefaultRoute) ? reachable : 0u;
  if ((a >> 24) == 127) {
    for (const Interface& i : m.interfaces)
      if (usable(i) && (i.flags & IFF_LOOPBACK)) return reachableDirect;
    return 0;
  }
  if ((a >> 16) == 0xA9FE) {  // 169.254.0.0/16: the local link
    for (const Interface& i : m.interfaces)
      if (usable(i) && !(i.flags & IFF_LOOPBACK) && i.hasIPv4) return reachableDirect;
    return 0;
  }
  for (const Interface& i : m.interfaces) {
    if (!usable(i) || !i.hasIPv4 || (i.flags & IFF_LOOPBACK)) continue;
    std::uint32_t mask = ntohl(i.netmask.s_addr);
    if ((a & mask) == (ntohl(i.address.s_addr) & mask)) return reachableDirect;
  }
  return m.ipv4DefaultRoute ? reachable : 0u;
}

// Only ::1 is checked against the interfaces; every other IPv6 address depends solely on the IPv6
// default route and never on subnets.
std::uint32_t flagsForIPv6(const MachineState& m, const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) {
    for (const Interface& i : m.interfaces)
      if (usable(i) && (i.flags & IFF_LOOPBACK)) return kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
    return 0;
  }
  return m.ipv6DefaultRoute ? std::uint32_t{kReachabilityFlagsReachable} : 0u;
}

// Resolves the name with getaddrinfo on the calling thread, so the call can block on DNS. Results
// are tried in order until one is Reachable. If none is, the flags of the last IPv4 or IPv6 result
// are returned, and a failed lookup gives 0.
std::uint32_t flagsForHost(const MachineState& m, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) return 0;  // a name that does not resolve
  std::uint32_t flags = 0;
  for (addrinfo* r = results; r && !(flags & kReachabilityFlagsReachable); r = r->ai_next) {
    if (r->ai_family == AF_INET) flags = flagsForIPv4(m, reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr);
    else if (r->ai_family == AF_INET6)
      flags = flagsForIPv6(m, reinterpret_cast<const sockaddr_in6*>(r->ai_addr)->sin6_addr);
  }
  freeaddrinfo(results);
  return flags;
}

// ---------------------------------------------------------------------------------------------
// Override and notifiers

std::mutex g_mutex;
// When set, currentFlags returns this value for every object without reading the machine.
std::optional<std::uint32_t> g_override;

// One entry per notifying object.
struct Watch {
  // Used only as an identity key for finding and erasing entries; the object itself is reached
  // through weakObject.
  const Reachability* object;
  std::weak_ptr<platform::Object> weakObject;
  std::weak_ptr<platform::RunLoop> loop;
  // The flags seen at the last check, compared with the new ones to decide whether a change is
  // posted.
  std::optional<std::uint32_t> lastFlags;
};
std::vector<Watch> g_watches;

// Re-reads the flags of every watched object and announces the changes on their loops.
void evaluateWatches() {
  // Works on a copy so that g_mutex is not held while currentFlags runs, since currentFlags locks
  // g_mutex itself and may read /proc and DNS.
  std::vector<Watch> watches;
  {
    std::lock_guard lock(g_mutex);
    watches = g_watches;
  }
  for (Watch& w : watches) {
    auto object = std::dynamic_pointer_cast<Reachability>(w.weakObject.lock());
    auto loop = w.loop.lock();
    // Entries whose object or run loop is gone are skipped.
    if (!object || !loop) continue;
    std::optional<std::uint32_t> flags = object->currentFlags();
    bool changed = false;
    {
      std::lock_guard lock(g_mutex);
      // The stored list may have changed while the flags were read, so the entry is found again by
      // object and updated in place.
      for (Watch& stored : g_watches)
        if (stored.object == w.object && stored.lastFlags != flags) {
          stored.lastFlags = flags;
          changed = true;
        }
    }
    if (!changed) continue;
    // A weak pointer, so a pending post does not keep the object alive; if the object is destroyed
    // before the loop runs the block, nothing is posted.
    std::weak_ptr<platform::Object> weak = object;
    loop->perform(
        [weak] {
          if (auto sender = weak.lock())
            platform::NotificationCenter::defaultCenter().post(kNetworkReachabilityChangedNotification,
                                                               platform::Value(sender));
        },
        {platform::kDefaultRunLoopMode});
  }
}

// One netlink listener for the process: link, address and route changes wake it.
class ChangeMonitor {
 public:
  // Function-local static, created on first use; its destructor stops the thread at process exit.
  static ChangeMonitor& shared() {
    static ChangeMonitor monitor;
    return monitor;
  }
  bool ensureRunning() {
    std::lock_guard lock(mutex_);
    // A joinable thread means the socket and pipe are already set up; once started, the monitor
    // runs for the rest of the process.
    if (thread_.joinable()) return true;
    // Non-blocking, so the drain loop in loop() ends when no message is left instead of waiting.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Subscribes to the kernel's link, IPv4 and IPv6 address, and IPv4 and IPv6 route notification
    // groups.
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    // The wake pipe lets the destructor interrupt poll. On either failure the socket is closed and
    // nothing is started, so a later call tries again.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
      close(fd);
      return false;
    }
    socket_ = fd;
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  // Writes one byte to the wake pipe so that poll returns, joins the thread, and closes the
  // descriptors only after the thread can no longer use them.
  ~ChangeMonitor() {
    if (!thread_.joinable()) return;
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
    close(socket_);
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  void loop() {
    char buffer[8192];
    while (true) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, simply polls again.
      if (poll(fds, 2, -1) < 0) continue;
      // The wake pipe is checked first, so shutdown wins even when netlink messages are pending.
      if (fds[1].revents) return;
      bool any = false;
      while (recv(socket_, buffer, sizeof buffer, 0) > 0) any = true;
      if (any) evaluateWatches();
    }
  }
  std::mutex mutex_;
  std::thread thread_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
};

// Each test starts without an override and without watches.
void registerResetOnce() {
  // The static's initializer runs once per process, even with concurrent callers, so the reset
  // handler is registered a single time.
  static const bool registered = [] {
    platform::registerProcessReset([] {
      std::lock_guard lock(g_mutex);
      g_override.reset();
      g_watches.clear();
    });
    return true;
  }();
  (void)registered;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Reachability::Reachability(Target target, bool localWiFi) : target_(std::move(target)), localWiFiRef_(localWiFi) {}

// Removes this object's watch so the monitor stops comparing it; the monitor reaches objects only
// through weak pointers.
Reachability::~Reachability() {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_watches, [this](const Watch& w) { return w.object == this; });
}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(const std::string& hostName) {
  // An empty name gives nullptr; any other name is accepted here and resolved only when flags are
  // read.
  if (hostName.empty()) return nullptr;
  Target target;
  target.kind = Target::Kind::Host;
  target.hostName = hostName;
  return std::make_shared<Reachability>(std::move(target));
}

std::shared_ptr<Reachability> Reachability::reachabilityWithAddress(const sockaddr_in& address) {
  if (address.sin_family != AF_INET) return nullptr;
  Target target;
  // The port is ignored; only the address is kept.
  target.address = address.sin_addr;
  return std::make_shared<Reachability>(std::move(target));
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
  sockaddr_in zero{};
  zero.sin_family = AF_INET;
  return reachabilityWithAddress(zero);
}

std::shared_ptr<Reachability> Reachability::reachabilityForLocalWiFi() {
  sockaddr_in linkLocal{};
  linkLocal.sin_family = AF_INET;
  linkLocal.sin_addr.s_addr = htonl(0xA9FE0000);  // 169.254.0.0
  auto object = reachabilityWithAddress(linkLocal);
  // With this flag set, currentReachabilityStatus requires both Reachable and IsDirect.
  if (object) object->localWiFiRef_ = true;
  return object;
}

// Takes a fresh machine snapshot on every call; host targets also go through DNS.
std::optional<std::uint32_t> Reachability::machineFlags(const Target& target) {
  MachineState machine = readMachine();
  if (target.kind == Target::Kind::Host) return flagsForHost(machine, target.hostName);
  return flagsForIPv4(machine, target.address);
}

std::optional<std::uint32_t> Reachability::currentFlags() const {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return g_override;
  }
  return machineFlags(target_);
}

// WiFi and WWAN share the value 1, so callers can only tell reachable from not reachable.
NetworkStatus Reachability::currentReachabilityStatus() const {
  auto flags = currentFlags();
  if (!flags) return NotReachable;
  return localWiFiRef_ ? localWiFiStatusForFlags(*flags) : networkStatusForFlags(*flags);
}

NetworkStatus Reachability::networkStatusForFlags(std::uint32_t flags) const {
  if (!(flags & kReachabilityFlagsReachable)) return NotReachable;
  // Example: Reachable|ConnectionRequired|ConnectionOnTraffic gives ReachableViaWiFi; adding
  // InterventionRequired leaves it NotReachable; IsWWAN replaces either answer with
  // ReachableViaWWAN.
  NetworkStatus status = (flags & kReachabilityFlagsConnectionRequired) ? NotReachable : ReachableViaWiFi;
  if ((flags & (kReachabilityFlagsConnectionOnDemand | kReachabilityFlagsConnectionOnTraffic)) &&
      !(flags & kReachabilityFlagsInterventionRequired))
    status = ReachableViaWiFi;
  if (flags & kReachabilityFlagsIsWWAN) status = ReachableViaWWAN;
  return status;
}

NetworkStatus Reachability::localWiFiStatusForFlags(std::uint32_t flags) const {
  const std::uint32_t both = kReachabilityFlagsReachable | kReachabilityFlagsIsDirect;
  return (flags & both) == both ? ReachableViaWiFi : NotReachable;
}

bool Reachability::connectionRequired() const {
  auto flags = currentFlags();
  return flags && (*flags & kReachabilityFlagsConnectionRequired);
}

// The monitor must be running before the watch is stored; if it cannot start, false is returned
// and no watch is added. Flags are read before taking g_mutex because currentFlags locks it. An
// existing watch for this object is replaced, so two calls leave one watch on the latest run loop.
bool Reachability::startNotifier() {
  registerResetOnce();
  if (!ChangeMonitor::shared().ensureRunning()) return false;
  std::optional<std::uint32_t> flags = currentFlags();
  std::lock_guard lock(g_mutex);
  std::erase_if(g_watches, [this](const Watch& w) { return w.object == this; });
  // weak_from_this is empty unless the object is owned by a shared_ptr, as the factories'
  // make_shared ensures; evaluateWatches skips an entry whose weak pointer is empty.
  g_watches.push_back(Watch{this, weak_from_this(), platform::RunLoop::current(), flags});
  notifying_ = true;
  return true;
}

void Reachability::stopNotifier() {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_watches, [this](const Watch& w) { return w.object == this; });
  notifying_ = false;
}

void Reachability::setOverrideFlags(std::optional<std::uint32_t> flags) {
  registerResetOnce();
  {
    std::lock_guard lock(g_mutex);
    g_override = flags;
  }
  // Compares immediately on the caller's thread, so watched objects whose flags changed post their
  // notification onto their own loops.
  evaluateWatches();
}
