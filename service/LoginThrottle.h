#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace service {

struct ThrottleLimits {
  int accountFreeFailures = 5;      // failed passwords of one account from one address before it is slowed down
  int addressFreeFailures = 20;     // failed passwords from one client address before it is
  double firstDelay = 1;            // seconds of the first wait; each further failure doubles it
  double maxDelay = 300;            // longest wait: the right password always gets its turn
  double forgetAfter = 3600;        // seconds without failures after which the count starts over
  std::size_t maxTracked = 100000;  // accounts and addresses remembered at once
};

// Slows password guessing down: after a few failures an account from one client address, and a
// client address for any account, must wait before its next password is even checked. Waits
// double per failure up to a bound, so a user who knows the password always gets in once the
// wait is over; failures from elsewhere never hold an account's owner out. A success clears the
// count of that account from that address. An address counts as its source (clientSource: an
// IPv6 client by its /64). Times are on the platform clock.
class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottleLimits limits = {}) : limits_(limits) {}

  // Seconds to wait before a password of this account from this address may be checked, or
  // nullopt when it may be checked now.
  std::optional<double> retryAfter(const std::string& account, const std::string& address);
  void recordFailure(const std::string& account, const std::string& address);
  void recordSuccess(const std::string& account, const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    double lastFailure = 0;
    double lockedUntil = 0;
  };
  void fail(const std::string& key, int freeFailures, double now);
  void prune(double now);

  ThrottleLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace service
