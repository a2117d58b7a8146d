#pragma once

// The analytics client's settings and state singletons: the app's settings (key, channel,
// policy, switches, interval, version), the session controller's flags and the last location.
// They live for the process (a test's process reset puts them back to their defaults).
// Thread-safe.

#include <mutex>
#include <optional>
#include <string>

class TallyApp {
 public:
  static constexpr char kDefaultChannel[] = "App Store";
  static constexpr double kDefaultLogSendInterval = 90.0;

  static TallyApp& sharedInstance();

  // Class-level setters the facade calls. The interval is clamped: below 90 s or above 86400 s
  // (or not a number) it becomes 90. A version that is empty after trimming is ignored.
  static void setLogEnabled(bool enabled);
  static void setLogSendInterval(double seconds);
  static void setAppVersion(const std::string& version);
  // Told after every version set (the crash capture keeps its report's version line with it).
  static void setAppVersionObserver(void (*observer)());

  std::optional<std::string> appid() const;
  void setAppid(std::optional<std::string> appid);
  std::string channel() const;
  void setChannel(std::string channel);
  // The user default "report_policy" when present (as stored, not normalised), else the field.
  int reportPolicy() const;
  // The field as normalised at start, ignoring the user default.
  int storedReportPolicy() const;
  // Normalises: 1, 6 stay; 4 becomes 3; 7 stays on a system of version 4.0 or later (else 1);
  // everything else becomes 1.
  void setReportPolicy(int policy);
  static int normalisedReportPolicy(int policy);
  // The switch of the client's debug log (tally::TALogEnabled).
  bool logEnabled() const;
  bool postCrashReportEnabled() const;
  void setPostCrashReportEnabled(bool enabled);
  double logSendInterval() const;
  // Stores the interval as given (the send gate installs the one online configuration stored).
  void storeLogSendInterval(double seconds);
  // The set version, else the bundle's "CFBundleVersion" ("" when absent).
  std::string appVersion() const;
  bool appCrashed() const;
  void setAppCrashed(bool crashed);
  bool appCrashedHandlerInstalled() const;
  void setAppCrashedHandlerInstalled(bool installed);
  // Base addresses of the primary and the fallback log collector ("" = none); uploads go to
  // "<base>/app_logs".
  std::string logServerURL() const;
  std::string logFallbackURL() const;
  void setLogServerURLs(std::string primary, std::string fallback);
  // Logs the warning for a missing key and answers whether the key is missing.
  bool noAppKeyException() const;
  std::string description() const;

 private:
  TallyApp() = default;
  void reset();
  mutable std::mutex mutex_;
  std::optional<std::string> appid_;
  std::string channel_ = kDefaultChannel;
  int reportPolicy_ = 0;
  bool postCrashReportEnabled_ = true;
  double logSendInterval_ = kDefaultLogSendInterval;
  std::optional<std::string> appVersion_;
  bool appCrashed_ = false;
  bool appCrashedHandlerInstalled_ = false;
  std::string logServerURL_;
  std::string logFallbackURL_;
};

class TallySession {
 public:
  static TallySession& sharedInstance();
  bool observerAdded() const;
  void setObserverAdded(bool v);
  bool firstStartSessionHasFinished() const;
  void setFirstStartSessionHasFinished(bool v);
  bool launchHasBegan() const;
  void setLaunchHasBegan(bool v);
  bool appInBackGround() const;
  void setAppInBackGround(bool v);
  bool appBeKilling() const;
  void setAppBeKilling(bool v);
  double duration() const;
  void setDuration(double seconds);
  std::string description() const;

 private:
  TallySession() = default;
  void reset();
  mutable std::mutex mutex_;
  bool observerAdded_ = false;
  bool firstStartSessionHasFinished_ = false;
  bool launchHasBegan_ = false;
  bool appInBackGround_ = false;
  bool appBeKilling_ = false;
  double duration_ = 0;
};

// The last known location; a latitude or longitude of exactly 0 means none is known.
class TallyLocation {
 public:
  static TallyLocation& sharedInstance();
  double latitude() const;
  double longitude() const;
  double gps_time() const;
  void set(double latitude, double longitude, double gpsTime);

 private:
  TallyLocation() = default;
  mutable std::mutex mutex_;
  double latitude_ = 0;
  double longitude_ = 0;
  double gpsTime_ = 0;
};
