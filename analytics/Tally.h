#pragma once

// The analytics client's entry point: class operations only, safe from any thread. It records
// launches, sessions, page views, events and crashes, keeps them across launches and uploads
// them to the collector whenever the report policy allows.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

// A buffered event as the client holds it (for diagnostics and tests).
struct TallyEvent {
  std::string eventId;
  platform::Dictionary attributes;  // empty for a counted event
  platform::Date date;
  std::string appVersion;  // the version in force, which the next upload reports
};

// A location fix: the coordinate of the platform's location object.
struct TallyLocationFix {
  double latitude = 0;
  double longitude = 0;
};

class Tally {
 public:
  static constexpr char kSdkVersion[] = "3.1.8";
  static constexpr char kDefaultChannel[] = "App Store";
  // Longest event identifier, in UTF-8 bytes.
  static constexpr std::size_t kMaxEventIdBytes = 128;
  // Durations of two hours or more are dropped.
  static constexpr std::int64_t kMaxDurationMS = 7200000;

  // Starts with policy 1 and no channel.
  static void startWithAppkey(const std::string& appKey);
  // A key that is empty or blank starts nothing (a warning goes to the system log). A channel
  // that is not blank replaces "App Store". The policy is the user default "report_policy" when
  // set, else the given one, normalised. Sessions then follow the application's activity; the
  // first one starts after a second at the latest.
  static void startWithAppkey(const std::string& appKey, int reportPolicy, const std::optional<std::string>& channelId);
  // A session starts (did become active) or ends (will resign active, or will terminate). A
  // session ends once: a stop between sessions makes no second record of it.
  static void startSession();
  static void stopSession(bool terminating = false);

  static void setAppVersion(const std::string& version);
  static void setCrashReportEnabled(bool enabled);
  static void setLogEnabled(bool enabled);
  // Seconds; below 90 or above 86400 counts as 90.
  static void setLogSendInterval(double seconds);
  static void setLatitude(double latitude, double longitude);
  // The fix's latitude and longitude, as setLatitude.
  static void setLocation(const TallyLocationFix& location);
  static void setWrapperType(const std::string& type);
  static void setWrapperVersion(const std::string& version);

  // Page views.
  static void logPageView(const std::string& page, int seconds);
  static void beginLogPageView(const std::string& page);
  static void endLogPageView(const std::string& page);

  // Counted and timed events. An identifier that is blank or longer than 128 bytes records
  // nothing (a warning goes to the system log).
  static void event(const std::string& eventId);
  static void event(const std::string& eventId, const std::string& label);
  static void eventAcc(const std::string& eventId, std::int64_t count);
  static void event(const std::string& eventId, const std::string& label, std::int64_t count);
  static void eventDurations(const std::string& eventId, std::int64_t ms);
  static void eventLabelDurations(const std::string& eventId, const std::string& label, std::int64_t ms);
  static void beginEvent(const std::string& eventId, const std::string& label = "");
  static void endEvent(const std::string& eventId, const std::string& label = "");
  // Key-value events with string attributes.
  static void event(const std::string& eventId, const platform::Dictionary& attributes);
  // Only with 1 <= ms < 7,200,000; otherwise nothing is recorded.
  static void eventAttributesDurations(const std::string& eventId, const platform::Dictionary& attributes,
                                       std::int64_t ms);
  static void eventAttributesCounter(const std::string& eventId, const platform::Dictionary& attributes, int counter);
  static void beginEventPrimarykey(const std::string& eventId, const std::string& primaryKey,
                                   const platform::Dictionary& attributes);
  static void endEventPrimarykey(const std::string& eventId, const std::string& primaryKey);
  // Game events (the game reporter's): key-value records of type "gkv" whose attributes may be
  // numbers; at most ten attributes; they go into the key-value list even in the background.
  static void gameEvent(const std::string& eventId, const platform::Dictionary& attributes, std::int64_t ms = 0);

  // The update check: an alert with the stored (or given) titles, or the reply handed to a
  // handler whose selector names one dictionary argument ("name:"; others are refused).
  static void checkUpdate();
  static void checkUpdate(const std::string& title, const std::string& cancelButtonTitle,
                          const std::string& otherButtonTitles);
  static bool checkUpdateWithDelegate(const std::string& selector,
                                      std::function<void(const platform::Dictionary&)> handler);
  // Online configuration and the ad address.
  static void updateOnlineConfig();
  static std::optional<platform::Dictionary> getConfigParams();
  static std::optional<std::string> getConfigParams(const std::string& key);
  static std::string getAdURL();
  static void setWrapperType(const std::string& type, const std::string& version);

  // What the client holds.
  static bool isStarted();
  static std::string appKey();
  static std::string channel();
  static int reportPolicy();
  static std::string appVersion();
  static double logSendInterval();
  static bool logEnabled();
  // Buffered events and key-value events in recording order.
  static std::vector<TallyEvent> recordedEvents();
  // Waits until launch threads, the store's queue and the send queue are idle.
  static void waitUntilIdle();

  // The stored policy for a given one: 0, 2, 3, 5 and unknown values become 1, 4 becomes 3.
  static int normalisedReportPolicy(int policy);
};
