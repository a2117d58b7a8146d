#pragma once

// Online configuration and the ad address: a host app fetches a report policy, a send interval
// and free parameters from the collector's configuration endpoint ("/check_config_update"), and
// one ad address ("/api/get_ad_url"). Replies are kept in the user defaults, where the send gate
// reads them. Requests are form posts of "content=<JSON>" on the store's second queue.

#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Value.h"

inline constexpr char kOnlineConfigDidFinishedNotification[] = "OnlineConfigDidFinishedNotification";

class TallyOnlineConfig {
 public:
  static TallyOnlineConfig& sharedInstance();
  // Asynchronous refresh; one requested before the application key is known runs once the key
  // arrives (however many were requested).
  void updateOnlineConfig();
  // The refresh on the calling thread.
  void runUpdateOnlineConfig();
  std::optional<platform::Dictionary> getConfigParams() const;
  std::optional<std::string> getConfigParams(const std::string& key) const;
  // Blocks for the configuration and the ad request; "" without a key or an address.
  std::string getAdURLFromServer();
  // Applies a configuration reply to the user defaults.
  static void updateUserDefaults(const platform::Dictionary& reply);
  // Waits until queued refreshes have run.
  void waitUntilIdle() const;

 private:
  TallyOnlineConfig();
  void reset();
  void fetchAdURL(const platform::Dictionary& reply);
  mutable std::mutex mutex_;
  bool pendingUntilKey_ = false;
  bool shouldGetAdURL_ = true;
  std::string adURL_;
  platform::DispatchQueue queue_;
};

namespace tally {

// A form post of "content=<URL-encoded JSON>" to <base><path>, synchronous; the reply body, or
// nullopt with nothing received.
std::optional<platform::Data> tallyFormPost(const std::string& base, const std::string& path,
                                            const platform::Dictionary& parameters, const std::string& logName);

}  // namespace tally
