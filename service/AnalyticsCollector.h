#pragma once

// The analytics collector of the local service. POST "/app_logs" (and the fallback
// "/backup/app_logs") takes a TAEnvelope, checks its checksum, inflates and parses the log
// entry and keeps it with the envelope's serial number, answering a Response with code 1. A
// malformed envelope (unreadable, over the bounds, text that is not UTF-8) is refused with code 0
// and kept nowhere. A replay is the same envelope again, never decided by the device's clock:
// an envelope whose install (its signature) had this envelope stored (the same serial number
// and checksum) is answered code 1 ("duplicate", so its client lets it go) and not kept again,
// decided before its entry is inflated; any other is kept, whatever its serial number. An
// address posting faster than the limit, or storing more entry bytes than its budget, gets 429,
// and an envelope that finds the collector busy decoding others gets 503 (a post all the same).
// Decodes and the places to wait for one are shared out between the addresses by what each has
// cost lately (the bytes it posted and the entries decoded for it, remembered a while after it
// goes quiet; an address not seen before counts as a typical decode until its first ends): the
// cheapest goes first.
// Every rule per address takes an IPv6 client by its /64 (ClientSource.h).
// The store is opened when the service starts, on a thread of its own: until it is open an
// envelope waits for it in one of the places to wait for a decode, as briefly.
// What was collected is kept on disk (CollectorStore.h), not in memory. GET
// "/app_logs/collected" streams it as JSON (identifiers and the application key masked,
// "received" the collector's time of arrival) to the service's administrator only: HTTP Basic
// "admin" with the configured administrator secret; with no secret configured the listing is off.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // The waiter a freed decode goes to next (the cheapest) waits up to this while decodes run:
  // one large decode under load takes longer than the others' wait.
  double firstInLineWaitSeconds = 2;
  // What an address has cost (the bytes it posted and the entry bytes decoded for it) halves in
  // this time: an address that kept the decodes busy stays behind others for minutes after it
  // goes quiet.
  double costHalfLifeSeconds = 30;
  CollectorStoreLimits storage;
  // Posts per client address: a burst, then this many per second. Sized for an office whose
  // installs all post behind one address: 200 of them posting at once, each again at its next
  // chance after a busy answer, are all taken within a minute.
  double postBurst = 600;
  double postsPerSecond = 4;
  // Entry bytes stored per client address: a burst, then this many per second. One address alone
  // takes over ten minutes to write as much as the store's two files hold (8 MiB, then 37.5 MiB
  // in ten minutes), while an office's 200 envelopes of up to 40 KiB each go at once.
  double storedBytesBurst = 8 * 1024 * 1024;
  double storedBytesPerSecond = 64 * 1024;
  std::size_t maxAddresses = 10000;  // addresses whose rate, and whose cost, are remembered at once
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
  ~AnalyticsCollector();
  AnalyticsCollector(const AnalyticsCollector&) = delete;
  AnalyticsCollector& operator=(const AnalyticsCollector&) = delete;
  // Before the first request. Either opens the store again once it was opened.
  void configure(CollectorSettings settings);
  void setLimits(CollectorLimits limits);
  // Starts opening the store on a thread of its own (the service does at its start); a store
  // that failed to open is tried again. Without this the first envelope or reading starts it.
  void openStore();
  void registerRoutes(httplib::Server& server);
  // Ends the store's opening and the listings being read (the service stops): the listings'
  // answers end unfinished, and a store whose opening ended is opened again when next needed.
  void endReading();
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
  // Test hook: while held, envelopes that took a decode wait (until released, two minutes at
  // most) before decoding; heldDecodes() counts those, waitingDecodes() those waiting for a
  // decode. passHeldDecode() lets one held envelope (now or the next) go on while the hold stays.
  void holdDecodes(bool hold);
  void passHeldDecode();
  std::size_t heldDecodes();
  std::size_t waitingDecodes();
  // Test hook: while held, the store's opening waits (up to 10 s, or until reading is ended)
  // before it begins.
  void holdStoreOpening(bool hold);

 private:
  enum class Outcome { Stored, Duplicate, Refused, Failed, Busy, OverBudget };
  // `address` is the client's source (clientSource), "" in-process (no budget of bytes then);
  // `retryAfter` gets the seconds an over-budget envelope should wait.
  Outcome acceptEnvelope(const std::string& body, const std::string& address, std::string* reason, CollectedEntry* out,
                         double* retryAfter = nullptr);
  // The store once open; throws when it could not be opened. Waits for the opening.
  CollectorStore& store() const;
  bool allowPost(const std::string& source);  // a post (or a listing) of the source: false over its rate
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
  std::atomic<unsigned> readingEnds_{0};  // openings and listings begun before the last end stop reading

  // The store, opened on `opener_`. Its state is kept under decodeMutex_: decodes are handed out
  // only once it is open, so an envelope that comes first waits in a waiting place.
  enum class StoreState { Closed, Opening, Open, Failed };
  // (Re)starts the opening; `again` drops an open store first. Under no lock.
  void startOpening(bool again);
  // No store: `failure` says why, or the opening was ended (endReading).
  void finishOpening(std::unique_ptr<CollectorStore> store, const std::string& failure, bool ended);
  // Under decodeMutex_: the open store, or null (opening, failed, or not begun).
  CollectorStore* openedLocked() const;
  std::mutex openerMutex_;  // taken before decodeMutex_
  std::thread opener_;
  std::unique_ptr<CollectorStore> store_;
  StoreState storeState_ = StoreState::Closed;
  bool holdStoreOpening_ = false;

  // Decodes and the places to wait for one, by client address. Each address has a cost: the bytes
  // of the envelopes it posted and of the entries it had decoded (a failed inflate counts the
  // bytes it claimed), halving every costHalfLifeSeconds. An address not seen before is charged a
  // typical decode until its first ends (then what it cost stands in): it has not been served,
  // but nothing tells it from one that kept the decodes busy under another address a moment ago,
  // so it never looks cheaper than an address served lately that has cost little since. The typical decode is the size
  // of the decode the average decoded byte belonged to (a byte-weighted mean, halving alike), so small entries mixed in
  // do not make large ones look rare; the addresses seen before any decode ended are charged it when the first ends.
  // An address's claim is its cost, plus an envelope's bound for each place it holds, times the places: a freed decode
  // goes to the waiter of the smallest claim (then the address served least recently, then the first to come); a
  // newcomer finding every waiting place taken takes the place of the waiter of the largest claim when that is larger
  // than its own would be, and that waiter is answered busy.
  //
  // Costs are kept in one scaled unit, cost * 2^((t - costEpoch_) / half-life), so that they
  // compare without decaying each, and the idle ones are ordered by it: a post's bookkeeping is
  // O(log n), and only when the scale grows large (hours) are they all brought back to it. Up to
  // maxAddresses are remembered; beyond, the idle one whose cost is nearest a typical decode is
  // forgotten, as coming back new changes its cost least: an address served lately and cheap
  // since is kept over the many an address rotation makes.
  struct DecodeWaiter {
    enum class State { Waiting, Granted, Dropped };
    std::string address;
    std::uint64_t arrival = 0;
    State state = State::Waiting;
  };
  using CostIndex = std::multimap<double, std::string>;
  struct AddressShare {
    std::size_t decoding = 0;
    std::size_t waiting = 0;
    std::uint64_t servedAt = 0;               // the turn of its latest decode; 0 none
    double scaled = 0;                        // its cost in the scaled unit
    double provisional = 0;                   // of which charged as a newcomer, until its first decode ends
    bool uncharged = false;                   // seen before any decode ended: charged once one has
    std::optional<CostIndex::iterator> idle;  // its entry in idleShares_ while it holds no place
  };
  enum class Admission { Granted, Busy, Failed };
  // `postedBytes` is charged to the address whatever the answer.
  Admission takeDecode(const std::string& address, std::size_t postedBytes);
  void releaseDecode(const std::string& address, std::size_t decodedBytes);
  // Under decodeMutex_.
  AddressShare& shareOf(const std::string& address, double now);
  double costScale(double now);  // 2^((now - costEpoch_) / half-life), rescaling all first when large
  double typicalDecode() const;
  void charge(AddressShare& share, double bytes, double now);
  void relist(const std::string& address, AddressShare& share);
  double claimOf(const AddressShare& share, double scale, std::size_t extraPlaces) const;
  DecodeWaiter* placeFor(const std::string& address, double now);
  DecodeWaiter* nextServed(double now);
  void grant(DecodeWaiter* waiter);
  void grantWaiting(double now);
  void removeWaiter(DecodeWaiter* waiter);
  mutable std::mutex decodeMutex_;
  mutable std::condition_variable decodeFree_;
  std::size_t decoding_ = 0;
  // In order of arrival; each lives on the stack of the thread that waits.
  std::vector<DecodeWaiter*> decodeWaiters_;
  std::unordered_map<std::string, AddressShare> shares_;
  CostIndex idleShares_;
  std::optional<double> costEpoch_;
  double decodedBytes_ = 0, decodedSquares_ = 0;  // scaled sums of each decode's bytes, and squares
  std::uint64_t decodeTurns_ = 0;
  std::uint64_t decodeArrivals_ = 0;
  bool holdDecodes_ = false;
  std::size_t heldDecodes_ = 0;
  std::size_t heldPasses_ = 0;
  // Per address, under mutex_: posts, and entry bytes stored. Up to maxAddresses are remembered,
  // ordered by when both are whole again; beyond, the one whole soonest is forgotten (it gains the
  // least by it): refusing new addresses instead would let one that goes through many shut every
  // new one out.
  using WholeIndex = std::multimap<double, std::string>;
  struct Bucket {
    double tokens = 0;
    double at = 0;
    double bytes = 0;  // entry bytes it may still store, as of `at`
    WholeIndex::iterator whole;
  };
  Bucket& bucketOf(const std::string& source, double now);
  void refill(Bucket& bucket, double now) const;
  void reindex(const std::string& source, Bucket& bucket);
  // The seconds until the source's budget holds an entry of `bytes` (0: it does now); take them
  // when it does; give back what was taken and not kept.
  double storedBytesWait(const std::string& source, double bytes);
  double storedBytesWaitLocked(const std::string& source, double bytes);
  double takeStoredBytes(const std::string& source, double bytes);
  void returnStoredBytes(const std::string& source, double bytes);
  std::unordered_map<std::string, Bucket> buckets_;
  WholeIndex bucketsByWhole_;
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
