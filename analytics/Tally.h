#pragma once

// The analytics client's entry point: class operations only, safe from any thread. It keeps
// the start settings and records events in memory and, while logging is on, in the system
// log ("Tally: ..."). Uploading is not part of it yet.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"

struct TallyEvent {
  std::string eventId;
  platform::Dictionary attributes;  // empty for a counted event
  platform::Date date;
  std::string appVersion;
};

class Tally {
 public:
  static constexpr char kSdkVersion[] = "3.1.8";
  static constexpr char kDefaultChannel[] = "App Store";
  // Longest event identifier, in UTF-8 bytes.
  static constexpr std::size_t kMaxEventIdBytes = 128;

  // Starts with policy 1 and no channel.
  static void startWithAppkey(const std::string& appKey);
  // A key that is empty or blank starts nothing (a warning goes to the system log). A channel
  // that is not blank replaces "App Store". The policy is the user default "report_policy" when
  // set, else the given one, normalised.
  static void startWithAppkey(const std::string& appKey, int reportPolicy, const std::optional<std::string>& channelId);
  // Ignored when blank.
  static void setAppVersion(const std::string& version);
  // Seconds; below 90 or above 86400 counts as 90.
  static void setLogSendInterval(double seconds);
  static void setLogEnabled(bool enabled);
  // One occurrence of the event, with string attributes. An identifier that is blank or longer
  // than 128 bytes records nothing (a warning goes to the system log). Events are recorded also
  // before the client is started.
  static void event(const std::string& eventId);
  static void event(const std::string& eventId, const platform::Dictionary& attributes);

  // What the client holds.
  static bool isStarted();
  static std::string appKey();
  static std::string channel();
  static int reportPolicy();
  static std::string appVersion();
  static double logSendInterval();
  static bool logEnabled();
  static std::vector<TallyEvent> recordedEvents();

  // The stored policy for a given one: 0, 2, 3, 5 and unknown values become 1, 4 becomes 3.
  static int normalisedReportPolicy(int policy);
};
