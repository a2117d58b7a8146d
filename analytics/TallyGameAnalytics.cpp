/*
 * Keeps a timing record for each started level in a map keyed by level name, tracks the running
 * and last level names, and sends every report through Tally::gameEvent with the player's level
 * attached. The shared instance subscribes to app activity notifications: becoming active restarts
 * the running level's current stretch at now, and resigning or terminating adds the stretch to its
 * seconds played. All state sits behind one recursive mutex, so the public statics lock it and
 * then call private helpers that lock it again. A process reset clears the state and observing_,
 * so the next sharedInstance call subscribes anew.
 */
#include "analytics/TallyGameAnalytics.h"

#include <cinttypes>
#include <cstdio>

#include "analytics/Tally.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"

namespace {

constexpr char kGameDidBecomeActive[] = "UIApplicationDidBecomeActiveNotification";
constexpr char kGameWillResignActive[] = "UIApplicationWillResignActiveNotification";
constexpr char kGameWillTerminate[] = "UIApplicationWillTerminateNotification";

double gameNow() { return platform::Clock::current()->now().timeIntervalSince1970; }
bool isBlankName(const std::string& text) { return platform::trimWhitespace(text).empty(); }
// Truncates toward zero: 12.349 becomes 1234.9 and then 1234, and 0.009 becomes 0.
std::int64_t hundredths(double amount) { return static_cast<std::int64_t>(amount * 100); }

}  // namespace

TAGameLevel::TAGameLevel() : ts(gameNow()) {}
TAGameLevel::TAGameLevel(std::string n) : name(std::move(n)), ts(gameNow()) {}

std::shared_ptr<TAGameLevel> TAGameLevel::levelWithName(const std::string& name) {
  return std::make_shared<TAGameLevel>(name);
}

std::string TAGameLevel::description() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<TAGameLevel:(%p)   self.ts=%f", static_cast<const void*>(this), ts);
  std::string out = buf;
  out += ", self.name=" + name + ", self.running=" + std::to_string(running ? 1 : 0);
  std::snprintf(buf, sizeof buf, ", self.du=%f>", du);
  return out + buf;
}

TallyGameAnalytics& TallyGameAnalytics::sharedInstance() {
  // Made once and never destroyed; the reset hook clears its state instead.
  static TallyGameAnalytics* instance = [] {
    auto* made = new TallyGameAnalytics;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  // Runs on every call; after the first it returns at once unless a reset cleared observing_.
  instance->ensureObserving();
  return *instance;
}

TallyGameAnalytics::TallyGameAnalytics() = default;

void TallyGameAnalytics::reset() {
  std::lock_guard lock(mutex_);
  userLevel_.reset();
  userInfo_.reset();
  levels_.clear();
  runningLevel_.reset();
  lastLevel_.reset();
  lastLevelBeginTime_ = 0;
  observing_ = false;  // the notification centre forgets its observers on a reset
}

// Level time counts only while the app is active.
void TallyGameAnalytics::ensureObserving() {
  std::lock_guard lock(mutex_);
  if (observing_) return;
  observing_ = true;
  auto& center = platform::NotificationCenter::defaultCenter();
  // The observers lock mutex_ again, and only the running level is touched; other levels keep
  // their stored time.
  tokens_[0] = center.addObserverForName(kGameDidBecomeActive, platform::Value(), nullptr, [this](const auto&) {
    std::lock_guard inner(mutex_);
    updateLevelTimestamp(runningLevel_);
  });
  // i == 1 subscribes to resigning active and i == 2 to terminating; both add the current stretch
  // to the running level.
  for (int i = 1; i <= 2; ++i) {
    tokens_[i] = center.addObserverForName(i == 1 ? kGameWillResignActive : kGameWillTerminate, platform::Value(),
                                           nullptr, [this](const auto&) {
                                             std::lock_guard inner(mutex_);
                                             updateLevelDuration(runningLevel_);
                                           });
  }
}

void TallyGameAnalytics::setUserLevel(const std::string& level) {
  if (isBlankName(level)) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.userLevel_ = level;
}

void TallyGameAnalytics::setUserID(const std::string& userId, int sex, int age, const std::string& platformName) {
  platform::Dictionary info;
  if (!isBlankName(userId)) info.set("id", userId);
  // "sex" is always set, and any value other than 1 or 2 is sent as 0.
  info.set("sex", sex == 1 || sex == 2 ? sex : 0);
  // An age outside 0 to 199 is left out rather than clamped.
  if (age >= 0 && age < 200) info.set("age", age);
  if (!isBlankName(platformName)) info.set("url", platformName);
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  if (!info.empty()) self.userInfo_ = std::move(info);
}

std::optional<platform::Dictionary> TallyGameAnalytics::userInfo() {
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  return self.userInfo_;
}

bool TallyGameAnalytics::validLevel(const std::optional<std::string>& level) { return level && !isBlankName(*level); }

// The caller holds mutex_; nothing happens for nullopt or a name not in the map.
void TallyGameAnalytics::updateLevelTimestamp(const std::optional<std::string>& name) {
  if (!name) return;
  if (auto it = levels_.find(*name); it != levels_.end()) it->second->ts = gameNow();
}

// The stretch since ts is added once: ts moves with it, so a second update does not count it again.
void TallyGameAnalytics::updateLevelDuration(const std::optional<std::string>& name) {
  if (!name) return;
  auto it = levels_.find(*name);
  if (it == levels_.end() || !it->second->running) return;
  const double t = gameNow();
  // A stretch of 1 ms or less is not added and ts stays put, so it joins the next stretch.
  // Example: ts 100.0, now 105.25, du becomes du + 5.25 and ts 105.25.
  if (t - it->second->ts > 0.001) {
    it->second->du += t - it->second->ts;
    it->second->ts = t;
  }
}

// Returns 0 for a level not in the map; a level that is not the running one keeps its stored du.
// Example: du 5.2567 s gives 5256 ms.
std::int64_t TallyGameAnalytics::calculateLevelDuration(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = levels_.find(name);
  if (it == levels_.end()) return 0;
  if (runningLevel_ == name) updateLevelDuration(name);
  return static_cast<std::int64_t>(it->second->du * 1000);
}

// The caller holds mutex_. "level" is added only when asked for and the running level is still in
// the map and running, so level events pass false and set it themselves.
void TallyGameAnalytics::send(const std::string& eventId, platform::Dictionary attributes, bool withLevel) {
  if (userLevel_) attributes.set("user_level", *userLevel_);
  if (withLevel && runningLevel_) {
    auto it = levels_.find(*runningLevel_);
    if (it != levels_.end() && it->second->running) attributes.set("level", *runningLevel_);
  }
  Tally::gameEvent(eventId, attributes);
}

void TallyGameAnalytics::startLevel(const std::string& level) {
  if (!validLevel(level)) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  // The previous running level becomes the last level, except when the same level is started again
  // while a last level is known, which keeps that last level.
  if (!(self.runningLevel_ == level && self.lastLevel_)) self.lastLevel_ = self.runningLevel_;
  self.runningLevel_ = level;
  // Brings the level left behind up to date; it stays in the map, but its time no longer grows
  // because the observers only touch the running level.
  if (self.lastLevel_ && *self.lastLevel_ != level) self.updateLevelDuration(self.lastLevel_);
  if (auto it = self.levels_.find(level); it != self.levels_.end()) {
    // Starting a level again counts its time from zero; a new record starts running with ts at
    // now.
    it->second->du = 0;
    it->second->running = true;
  } else {
    self.levels_[level] = TAGameLevel::levelWithName(level);
  }
  self.updateLevelTimestamp(level);
  // Status "0" marks a start.
  self.send("level", platform::Dictionary{{"status", "0"}, {"level", level}}, false);
}

void TallyGameAnalytics::levelFinish(const std::optional<std::string>& given, bool completed) {
  // nullopt means the running level; a blank or absent name sends nothing.
  const std::optional<std::string> name = given ? given : runningLevel_;
  if (!validLevel(name)) return;
  const std::int64_t ms = calculateLevelDuration(*name);
  send("level",
       platform::Dictionary{
           {"duration", platform::Value::int64(ms)}, {"status", completed ? "1" : "-1"}, {"level", *name}},
       false);
  // The level leaves the map while runningLevel_ keeps its name, so later events find no running
  // level and carry no "level".
  levels_.erase(*name);
}

void TallyGameAnalytics::finishLevel(const std::optional<std::string>& level) {
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.levelFinish(level, true);
}

void TallyGameAnalytics::failLevel(const std::optional<std::string>& level) {
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.levelFinish(level, false);
}

// Brings the time up to date before clearing running, after which updateLevelDuration skips the
// level and its time stops.
void TallyGameAnalytics::pauseLocked(const std::string& name) {
  auto it = levels_.find(name);
  if (it == levels_.end()) return;
  updateLevelDuration(name);
  it->second->running = false;
}

void TallyGameAnalytics::pauseLevel(const std::string& level) {
  if (!validLevel(level)) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.pauseLocked(level);
}

void TallyGameAnalytics::resumeLevel(const std::string& level) {
  if (!validLevel(level)) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  auto it = self.levels_.find(level);
  if (it == self.levels_.end()) return;
  // Restarting ts at now keeps the paused stretch out of du.
  it->second->ts = gameNow();
  it->second->running = true;
  // Resuming B while A runs makes A the last level and pauses it.
  if (self.runningLevel_ && *self.runningLevel_ != level) self.lastLevel_ = self.runningLevel_;
  self.runningLevel_ = level;
  if (self.lastLevel_ && *self.lastLevel_ != level) self.pauseLocked(*self.lastLevel_);
}

void TallyGameAnalytics::pay(double cash, int source, double coin) {
  // Cash must be at least 0.01 and coin not negative after truncation. Example: cash 6.0 sends 600
  // and coin 60.5 sends 6050.
  if (hundredths(cash) < 1 || hundredths(coin) < 0) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.send("pay", platform::Dictionary{{"cash", platform::Value::int64(hundredths(cash))},
                                        {"source", source},
                                        {"coin", platform::Value::int64(hundredths(coin))}});
}

void TallyGameAnalytics::pay(double cash, int source, const std::string& item, int amount, double price) {
  // Sends a pay event for amount times price and then a separate buy event for the item.
  const double coin = amount * price;
  if (hundredths(cash) < 1 || hundredths(coin) < 0) return;
  pay(cash, source, coin);
  buy(item, amount, price);
}

void TallyGameAnalytics::buy(const std::string& item, int amount, double price) {
  if (isBlankName(item) || amount < 1 || price < 0) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  // "coin" is amount * price * 100 as a double, without truncation: 3 items at 1.255 send 376.5.
  self.send("buy", platform::Dictionary{{"item", item}, {"amount", amount}, {"coin", amount * price * 100}});
}

void TallyGameAnalytics::use(const std::string& item, int amount, double price) {
  if (isBlankName(item) || amount < 1 || price < 0) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.send("use", platform::Dictionary{{"item", item}, {"amount", amount}, {"coin", amount * price * 100}});
}

void TallyGameAnalytics::bonus(double coin, int source) {
  if (hundredths(coin) < 0) return;
  auto& self = sharedInstance();
  std::lock_guard lock(self.mutex_);
  self.send("bonus",
            platform::Dictionary{{"coin", platform::Value::int64(hundredths(coin))}, {"bonus_source", source}});
}

void TallyGameAnalytics::bonus(const std::string& item, int amount, double price, int source) {
  if (isBlankName(item) || amount < 1 || price < 0) return;
  // Sends a bonus of amount times price in coins and then a buy event for the item.
  bonus(amount * price, source);
  buy(item, amount, price);
}

// The records are copied, so changes to the result do not reach the shared ones.
std::map<std::string, TAGameLevel> TallyGameAnalytics::levels() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, TAGameLevel> out;
  for (const auto& [k, v] : levels_) out.emplace(k, *v);
  return out;
}

std::optional<std::string> TallyGameAnalytics::runningLevel() const {
  std::lock_guard lock(mutex_);
  return runningLevel_;
}

std::optional<std::string> TallyGameAnalytics::lastLevel() const {
  std::lock_guard lock(mutex_);
  return lastLevel_;
}

// Level names, user level and user info are kept; only the timing records go.
void TallyGameAnalytics::clean() {
  std::lock_guard lock(mutex_);
  levels_.clear();
  lastLevelBeginTime_ = 0;
}
