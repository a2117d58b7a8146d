#pragma once

// Counts the HTTP operations that are running (from their start and finish notifications)
// and drives the application's network activity indicator: shown with the first running
// operation, hidden 0.17 s (on the one clock) after the last one finished unless another
// started meanwhile, so back-to-back requests do not make it flicker.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Timer.h"

// Seconds the indicator stays up after the count fell to zero.
inline constexpr double kNetNetworkActivityIndicatorInvisibilityDelay = 0.17;

class NetNetworkActivityIndicatorManager : public std::enable_shared_from_this<NetNetworkActivityIndicatorManager> {
 public:
  // Told before (prior) and after each change of "activityCount"; the same change also
  // announces "isNetworkActivityIndicatorVisible", which depends on it.
  using Observer = std::function<void(const std::string& key, bool prior)>;

  // The process-wide manager, made on first use (a fresh one per process reset).
  static std::shared_ptr<NetNetworkActivityIndicatorManager> sharedManager();

  // Starts listening to the operations' start and finish notifications.
  static std::shared_ptr<NetNetworkActivityIndicatorManager> create();
  ~NetNetworkActivityIndicatorManager();
  NetNetworkActivityIndicatorManager(const NetNetworkActivityIndicatorManager&) = delete;
  NetNetworkActivityIndicatorManager& operator=(const NetNetworkActivityIndicatorManager&) = delete;

  // Off at creation: the manager counts but leaves the indicator alone.
  bool isEnabled() const;
  void setEnabled(bool enabled);

  long activityCount() const;
  void setActivityCount(long count);
  void incrementActivityCount();
  // Never below 0.
  void decrementActivityCount();
  // activityCount() > 0.
  bool isNetworkActivityIndicatorVisible() const;

  std::uint64_t addObserver(Observer observer);
  void removeObserver(std::uint64_t token);

 private:
  NetNetworkActivityIndicatorManager();
  void announce(bool prior);
  void changeCount(const std::function<long(long)>& change);
  void updateNetworkActivityIndicatorVisibilityDelayed();
  void updateNetworkActivityIndicatorVisibility();

  mutable std::mutex mutex_;
  bool enabled_ = false;
  long activityCount_ = 0;
  std::shared_ptr<platform::Timer> activityIndicatorVisibilityTimer_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Observer>>> observers_;
  std::uint64_t nextObserver_ = 1;
};
