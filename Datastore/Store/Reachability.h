#pragma once

// Whether a host, an address, the internet or the local link can be reached now, from the
// interfaces and routes of this machine; optional change notifications.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace platform {
class RunLoop;
}

// Posted on the notifier's run loop with the Reachability object as sender and no user info.
inline constexpr char kNetworkReachabilityChangedNotification[] = "kNetworkReachabilityChangedNotification";

// Status answers: Wi-Fi and cellular reachability both answer 1.
enum NetworkStatus : std::int32_t {
  NotReachable = 0,
  ReachableViaWiFi = 1,
  ReachableViaWWAN = 1,
};

// The bits of the reachability flag word that matter here.
enum ReachabilityFlags : std::uint32_t {
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsDirect = 1u << 17,
  kReachabilityFlagsIsWWAN = 1u << 18,
};

class Reachability : public platform::Object {
 public:
  // nullptr for an empty host name.
  static std::shared_ptr<Reachability> reachabilityWithHostName(const std::string& hostName);
  // nullptr unless the address is IPv4.
  static std::shared_ptr<Reachability> reachabilityWithAddress(const sockaddr_in& address);
  // The general internet route: the zero address 0.0.0.0.
  static std::shared_ptr<Reachability> reachabilityForInternetConnection();
  // The link-local network 169.254.0.0; answers with the local Wi-Fi rule.
  static std::shared_ptr<Reachability> reachabilityForLocalWiFi();

  ~Reachability() override;
  std::string className() const override { return "Reachability"; }

  bool isLocalWiFi() const { return localWiFiRef_; }

  // The current flags; nullopt when they cannot be read.
  std::optional<std::uint32_t> currentFlags() const;
  // 0 when the flags cannot be read; else the local Wi-Fi or the network rule.
  NetworkStatus currentReachabilityStatus() const;
  NetworkStatus networkStatusForFlags(std::uint32_t flags) const;
  NetworkStatus localWiFiStatusForFlags(std::uint32_t flags) const;
  bool connectionRequired() const;

  // Watches for changes and posts kNetworkReachabilityChangedNotification on the calling
  // thread's run loop (default mode). Stop it on the same thread.
  bool startNotifier();
  void stopNotifier();

  // Tests: every object answers these flags instead of the machine's (nullopt: the machine
  // again). Running notifiers whose flags change because of it post their notification.
  // A process reset clears it.
  static void setOverrideFlags(std::optional<std::uint32_t> flags);

  // How the flags are read for a target (exposed for tests of the rules).
  struct Target {
    enum class Kind { Host, Address } kind = Kind::Address;
    std::string hostName;
    in_addr address{};
  };
  static std::optional<std::uint32_t> machineFlags(const Target& target);

  explicit Reachability(Target target, bool localWiFi = false);

 private:
  Target target_;
  bool localWiFiRef_ = false;
  bool notifying_ = false;
};
