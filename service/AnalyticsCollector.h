#pragma once

// The analytics collector of the local service. POST "/app_logs" (and the fallback
// "/backup/app_logs") takes a TAEnvelope, checks its checksum, inflates and parses the log
// entry and keeps it with the envelope's serial number, answering a Response with code 1. A
// malformed envelope (unreadable, over the bounds, text that is not UTF-8) is refused with code 0
// and kept nowhere. A replay is the same envelope again, never decided by the device's clock:
// an envelope whose install (its signature) had this envelope stored (the same serial number
// and checksum) is answered code 1 ("duplicate", so its client lets it go) and not kept again,
// decided before its entry is inflated; any other is kept, whatever its serial number. An
// address posting faster than the limit gets 429, and an envelope that finds the collector busy
// decoding others gets 503 (a post all the same). Decodes and the places to wait for one are
// shared out between the addresses that want them.
// What was collected is kept on disk (CollectorStore.h), not in memory. GET
// "/app_logs/collected" streams it as JSON (identifiers and the application key masked,
// "received" the collector's time of arrival) to the service's administrator only: HTTP Basic
// "admin" with the configured administrator secret; with no secret configured the listing is off.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/wire/TTRecords.h"
#include "service/CollectorStore.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace service {

struct CollectedEntry {
  std::int32_t serialNumber = 0;
  std::int64_t receivedTime = 0;  // the collector's clock; 0 for records kept before it was
  TTUALogEntry entry;
};

struct CollectorLimits {
  std::size_t maxEnvelopeBytes = 262144;
  std::size_t maxEntryBytes = 4194304;  // the inflated entry
  std::size_t maxListItems = 10000;     // elements of any one list or map of an entry
  std::size_t maxItems = 50000;         // elements of all its lists and maps together
  std::size_t decodesAtOnce = 2;        // entries inflated and read at the same time
  // Envelopes that may wait for a decode, and how long (platform clock): the others, and those
  // still waiting then, are answered 503, so the collector holds few of the server's workers.
  std::size_t decodesWaiting = 4;
  double decodeWaitSeconds = 0.25;
  CollectorStoreLimits storage;
  // Posts per client address: a burst, then this many per second.
  double postBurst = 60;
  double postsPerSecond = 1;
  std::size_t maxAddresses = 10000;  // addresses whose rate is remembered at once
  // Request bodies kept for tests (formBodies, shareRequests): the last few, each cut short.
  std::size_t keptRequests = 64;
  std::size_t keptBodyBytes = 16384;
  // The online-configuration, ad, update and share forms: larger bodies are not read (413).
  std::size_t maxFormBytes = 65536;
};

struct CollectorSettings {
  std::string dataDirectory;  // "" = unnamed temporary files
  // Secret of the listing's administrator (at least 16 characters; else the listing is off).
  std::string adminSecret;
  bool keepRequests = true;  // keep the request bodies tests read back
};

class AnalyticsCollector {
 public:
  static constexpr std::size_t kMinAdminSecretBytes = 16;

  AnalyticsCollector() = default;
  // Before the first request.
  void configure(CollectorSettings settings);
  void setLimits(CollectorLimits limits);
  void registerRoutes(httplib::Server& server);
  // The largest body one of the collector's own routes takes (envelopes, forms); 0 for other
  // paths. Read for every request head, so kept apart from the limits' lock.
  std::size_t bodyLimit(std::string_view path) const;

  // Parses and keeps one envelope; nullopt (and nothing kept) when it is malformed, the same
  // envelope was stored before (reason "duplicate") or it found every decode taken
  // (reason "collector busy").
  std::optional<CollectedEntry> accept(const std::string& body, std::string* reason = nullptr);
  // What is kept, read back from disk.
  std::vector<CollectedEntry> collected() const;
  void clear();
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
  // Test hook: while held, envelopes that took a decode wait (up to 5 s) before decoding;
  // heldDecodes() counts those, waitingDecodes() those waiting for a decode. passHeldDecode() lets
  // one held envelope (now or the next) go on while the hold stays.
  void holdDecodes(bool hold);
  void passHeldDecode();
  std::size_t heldDecodes();
  std::size_t waitingDecodes();

 private:
  enum class Outcome { Stored, Duplicate, Refused, Failed, Busy };
  Outcome acceptEnvelope(const std::string& body, const std::string& address, std::string* reason, CollectedEntry* out);
  CollectorStore& store() const;
  bool allowPost(const std::string& address);
  bool isAdministrator(const httplib::Request& req) const;
  void keep(std::deque<std::string>& list, const std::string& body);
  // Reads the body up to `limit` bytes; false (and a 413 answer, the rest left unread) beyond.
  static bool readLimited(const httplib::ContentReader& reader, std::size_t limit, std::string& body,
                          httplib::Response& res);
  void answerShare(const httplib::Request& req, const std::string& body, httplib::Response& res);
  void keepShare(ShareRequest request);
  void registerUpdateAndShareRoutes(httplib::Server& server);

  CollectorSettings settings_;
  CollectorLimits limits_;
  mutable std::mutex mutex_;
  std::atomic<std::size_t> envelopeBodyLimit_{CollectorLimits{}.maxEnvelopeBytes};
  std::atomic<std::size_t> formBodyLimit_{CollectorLimits{}.maxFormBytes};
  mutable std::unique_ptr<CollectorStore> store_;  // opened at first use
  // Entries being decoded now and envelopes waiting for a decode, by client address. A freed
  // decode goes to the waiting address holding the fewest decodes, then the one served least
  // recently; a newcomer finding every waiting place taken may take one from the address holding
  // the most places, whose waiter is answered busy.
  struct DecodeWaiter {
    enum class State { Waiting, Granted, Dropped };
    std::string address;
    std::uint64_t arrival = 0;
    State state = State::Waiting;
  };
  struct DecodeHolder {
    std::size_t decoding = 0;
    std::size_t waiting = 0;
    std::uint64_t servedAt = 0;  // the turn of its latest decode while it held places; 0 none
  };
  // False when the envelope is to be answered busy.
  bool takeDecode(const std::string& address);
  void releaseDecode(const std::string& address);
  // Under decodeMutex_.
  DecodeWaiter* placeFor(const std::string& address, const DecodeHolder& mine);
  DecodeWaiter* nextServed();
  void removeWaiter(DecodeWaiter* waiter);
  void forgetIfIdle(const std::string& address);
  std::mutex decodeMutex_;
  std::condition_variable decodeFree_;
  std::size_t decoding_ = 0;
  // In order of arrival; each lives on the stack of the thread that waits.
  std::vector<DecodeWaiter*> decodeWaiters_;
  std::unordered_map<std::string, DecodeHolder> decodeHolders_;  // addresses holding a place
  std::uint64_t decodeTurns_ = 0;
  std::uint64_t decodeArrivals_ = 0;
  bool holdDecodes_ = false;
  std::size_t heldDecodes_ = 0;
  std::size_t heldPasses_ = 0;
  struct Bucket {
    double tokens = 0;
    double at = 0;
  };
  std::unordered_map<std::string, Bucket> buckets_;
  int failCount_ = 0;
  int failStatus_ = 500;
  std::optional<std::string> configReply_, adReply_;
  std::deque<std::string> formBodies_;
  std::optional<std::string> updateReply_;
  std::deque<ShareRequest> shareRequests_;
  int shareHold_ = 0;
  int sharesInFlight_ = 0;
  int shareArrivals_ = 0;
  int sharePeak_ = 0;
  std::condition_variable shareArrived_;
};

// A document of the service's fixtures folder ("" when missing).
std::string analyticsFixture(const char* name);

// Response bytes with the given code and message.
std::string analyticsResponse(std::int32_t code, const std::string& message);

}  // namespace service
