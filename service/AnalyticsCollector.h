#pragma once

// The analytics collector of the local service. POST "/app_logs" (and the fallback
// "/backup/app_logs") takes a TAEnvelope, checks its checksum, inflates and parses the log
// entry and keeps it with the envelope's serial number, answering a Response with code 1. A
// malformed envelope is refused (code 0) and kept nowhere. GET "/app_logs/collected" lists what
// was collected as JSON (identifiers and the application key masked).

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/TTRecords.h"

namespace service {

struct CollectedEntry {
  std::int32_t serialNumber = 0;
  TTUALogEntry entry;
};

class AnalyticsCollector {
 public:
  static constexpr std::size_t kMaxEnvelopeBytes = 262144;
  static constexpr std::size_t kMaxEntryBytes = 4194304;

  // dataDirectory "" keeps entries in memory only; else they are appended to
  // <dir>/analytics.log as well (one JSON line each).
  explicit AnalyticsCollector(std::string dataDirectory = "");
  void registerRoutes(httplib::Server& server);

  // Parses and keeps one envelope; nullopt (and nothing kept) when it is malformed.
  std::optional<CollectedEntry> accept(const std::string& body, std::string* reason = nullptr);
  std::vector<CollectedEntry> collected() const;
  void clear();
  // The listing served at /app_logs/collected.
  std::string collectedJSON() const;
  // Test hook: the next `count` uploads get this HTTP status (no body parsing).
  void failNext(int count, int status);
  // Online configuration ("/check_config_update") and ad address ("/api/get_ad_url") answers:
  // the fixtures' documents unless a test sets others; the form bodies received are kept.
  void setConfigReply(std::string json);
  void setAdReply(std::string json);
  std::vector<std::string> formBodies() const;
  // Update check ("/api/check_app_update"): the fixture's reply unless a test sets another.
  void setUpdateReply(std::string json);
  // Share log ("/share/api/<app key>/"): the request targets (path and query as sent) and
  // bodies received, in order of arrival.
  struct ShareRequest {
    std::string method;
    std::string target;
    std::string body;
  };
  std::vector<ShareRequest> shareRequests() const;
  // Test hook: share requests wait (up to 5 s) until this many more have arrived; replies then
  // carry the most requests that were answered at once ("in_flight").
  void holdSharesUntilInFlight(int count);

 private:
  std::string dataDirectory_;
  mutable std::mutex mutex_;
  std::vector<CollectedEntry> entries_;
  int failCount_ = 0;
  int failStatus_ = 500;
  std::optional<std::string> configReply_, adReply_;
  std::vector<std::string> formBodies_;
  std::optional<std::string> updateReply_;
  std::vector<ShareRequest> shareRequests_;
  int shareHold_ = 0;
  int sharesInFlight_ = 0;
  int shareArrivals_ = 0;
  int sharePeak_ = 0;
  std::condition_variable shareArrived_;
  void registerUpdateAndShareRoutes(httplib::Server& server);
};

// A document of the service's fixtures folder ("" when missing).
std::string analyticsFixture(const char* name);

// Response bytes with the given code and message.
std::string analyticsResponse(std::int32_t code, const std::string& message);

}  // namespace service
