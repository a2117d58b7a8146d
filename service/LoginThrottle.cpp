#include "service/LoginThrottle.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Clock.h"
#include "service/ClientSource.h"
#include "service/ServiceCrypto.h"

namespace service {

namespace {
double throttleNow() { return platform::Clock::current()->now().timeIntervalSince1970; }
// The account's count is kept per source it is tried from (the address never holds a newline),
// by the digest of the name: a guesser's names, of any length, each cost the same few bytes.
std::string accountKey(const std::string& account, const std::string& address) {
  return "a:" + clientSource(address) + "\n" + tokenDigest(account);
}
std::string addressKey(const std::string& address) { return "i:" + clientSource(address); }
}  // namespace

std::optional<double> LoginThrottle::retryAfter(const std::string& account, const std::string& address) {
  std::lock_guard lock(mutex_);
  double t = throttleNow();
  double until = 0;
  for (const std::string& key : {accountKey(account, address), addressKey(address)}) {
    auto it = entries_.find(key);
    if (it != entries_.end()) until = std::max(until, it->second.lockedUntil);
  }
  if (until > t) return until - t;
  return std::nullopt;
}

void LoginThrottle::fail(const std::string& key, int freeFailures, double t) {
  Entry& e = entries_[key];
  if (e.failures > 0 && t - e.lastFailure > limits_.forgetAfter) e = Entry{};
  ++e.failures;
  e.lastFailure = t;
  int over = e.failures - freeFailures;
  if (over > 0) {
    double delay = limits_.firstDelay * std::pow(2.0, std::min(over - 1, 30));
    e.lockedUntil = t + std::min(delay, limits_.maxDelay);
  }
}

void LoginThrottle::recordFailure(const std::string& account, const std::string& address) {
  std::lock_guard lock(mutex_);
  double t = throttleNow();
  if (entries_.size() >= limits_.maxTracked) prune(t);
  fail(accountKey(account, address), limits_.accountFreeFailures, t);
  fail(addressKey(address), limits_.addressFreeFailures, t);
}

void LoginThrottle::recordSuccess(const std::string& account, const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(accountKey(account, address));
}

// Forgets what no longer matters; when still full, what is not waiting at all, then anything
// (losing a count only lets a guesser start over, it never locks anyone out).
void LoginThrottle::prune(double t) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = t - it->second.lastFailure > limits_.forgetAfter ? entries_.erase(it) : std::next(it);
  for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= limits_.maxTracked;)
    it = it->second.lockedUntil <= t ? entries_.erase(it) : std::next(it);
  while (!entries_.empty() && entries_.size() >= limits_.maxTracked) entries_.erase(entries_.begin());
}

}  // namespace service
