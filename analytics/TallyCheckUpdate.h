#pragma once

// The update check: asks the collector's update endpoint ("/api/check_app_update", a form post
// of "content=<JSON>") whether a newer version exists, and either hands the reply to the host
// app's handler or shows an alert through the presenter the app installs (analytics/ui has the
// platform's), whose other button opens the download address (only an http or https URL).
// Checks run on a queue of their own; the handler and the alert run on the main queue.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Value.h"

// What the update alert shows; downloadAddress is a checked web address or empty (the other
// button then opens nothing).
struct TallyUpdateAlert {
  std::string title;
  std::string message;
  std::string cancelButtonTitle;
  std::string otherButtonTitle;
  std::string downloadAddress;
};

class TallyCheckUpdate : public std::enable_shared_from_this<TallyCheckUpdate> {
 public:
  using Handler = std::function<void(const platform::Dictionary& updateInfo)>;
  using AlertPresenter = std::function<void(const TallyUpdateAlert& alert)>;

  // Shows the alert on the main queue; without one, no alert is shown (the reply is still kept).
  static void setAlertPresenter(AlertPresenter presenter);

  static std::shared_ptr<TallyCheckUpdate> sharedInstance();

  // With the stored titles. One requested before the application key is known runs once the
  // key arrives (however many were requested).
  void checkUpdate();
  void checkUpdate(const std::string& title, const std::string& cancelButtonTitle,
                   const std::string& otherButtonTitles);
  // The handler receives the reply instead of an alert. The selector names the handler's one
  // dictionary argument: a name without exactly one ":" is refused (system log) and nothing runs.
  bool checkUpdateWithDelegate(const std::string& selector, Handler handler);
  // The check on the calling thread.
  void checkAppUpdateResult();

  std::string updateTitle() const;
  std::string updateCancelButtonTitle() const;
  std::string updateOtherButtonTitles() const;
  std::string appHomeUrl() const;
  std::optional<platform::Dictionary> updateInfo() const;
  std::string description() const;
  // Waits until queued checks have run (not for what they left on the main queue).
  void waitUntilIdle() const;

  TallyCheckUpdate();

 private:
  void reset();
  void runWhenKeyArrives();

  mutable std::mutex mutex_;
  std::string updateTitle_, updateCancelButtonTitle_, updateOtherButtonTitles_;
  std::string appHomeUrl_;
  std::string selector_;
  Handler handler_;
  std::optional<platform::Dictionary> updateInfo_;
  bool checkUpdateJobFlag_ = false;
  platform::DispatchQueue queue_;
};
