#pragma once

// Game reporting for host apps that are games: the player's level, timed game levels (start,
// pause, resume, finish, fail), payments, purchases, item use and bonuses, each sent as a game
// event (Tally::gameEvent). Level time counts only while the app is active. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

// The timing record of one level: when the current stretch of play began and the seconds
// played before it.
class TAGameLevel {
 public:
  TAGameLevel();
  explicit TAGameLevel(std::string name);
  static std::shared_ptr<TAGameLevel> levelWithName(const std::string& name);

  std::string name;
  double ts = 0;  // seconds since 1970
  bool running = true;
  double du = 0;  // seconds
  std::string description() const;
};

class TallyGameAnalytics {
 public:
  static TallyGameAnalytics& sharedInstance();

  static void setUserLevel(const std::string& level);
  // Id when not blank, sex 1 or 2 (else 0), age 0 to 199, platform ("url") when not blank.
  static void setUserID(const std::string& userId, int sex, int age, const std::string& platform);
  static std::optional<platform::Dictionary> userInfo();
  // Not empty after trimming whitespace.
  static bool validLevel(const std::optional<std::string>& level);

  static void startLevel(const std::string& level);
  // nullopt: the running level.
  static void finishLevel(const std::optional<std::string>& level = std::nullopt);
  static void failLevel(const std::optional<std::string>& level = std::nullopt);
  static void pauseLevel(const std::string& level);
  static void resumeLevel(const std::string& level);

  // Amounts of money and coins are sent in hundredths, truncated.
  static void pay(double cash, int source, double coin);
  static void pay(double cash, int source, const std::string& item, int amount, double price);
  static void buy(const std::string& item, int amount, double price);
  static void use(const std::string& item, int amount, double price);
  static void bonus(double coin, int source);
  static void bonus(const std::string& item, int amount, double price, int source);

  // Levels started and not finished, and the running and last levels (copies).
  std::map<std::string, TAGameLevel> levels() const;
  std::optional<std::string> runningLevel() const;
  std::optional<std::string> lastLevel() const;
  // Milliseconds played of a level; brings a running level's time up to date.
  std::int64_t calculateLevelDuration(const std::string& name);
  void clean();

 private:
  TallyGameAnalytics();
  void reset();
  void ensureObserving();
  void updateLevelTimestamp(const std::optional<std::string>& name);
  void updateLevelDuration(const std::optional<std::string>& name);
  void levelFinish(const std::optional<std::string>& name, bool completed);
  void send(const std::string& eventId, platform::Dictionary attributes, bool withLevel = true);
  void pauseLocked(const std::string& name);

  mutable std::recursive_mutex mutex_;
  std::optional<std::string> userLevel_;
  std::optional<platform::Dictionary> userInfo_;
  std::map<std::string, std::shared_ptr<TAGameLevel>> levels_;
  std::optional<std::string> runningLevel_;
  std::optional<std::string> lastLevel_;
  double lastLevelBeginTime_ = 0;
  bool observing_ = false;
  platform::NotificationToken tokens_[3];
};
