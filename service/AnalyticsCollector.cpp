#include "service/AnalyticsCollector.h"

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "analytics/wire/TTProtocol.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Strings.h"
#include "service/ClientSource.h"
#include "service/HttpServer.h"
#include "service/ServiceCrypto.h"

namespace service {

namespace {

using SortedJson = nlohmann::json;
using apache::thrift::transport::TMemoryBuffer;

constexpr int kMaxDepth = 16;  // an entry nests six deep

std::string hex(const std::string& text) { return platform::hexString(platform::md5(std::string_view(text)), false); }

std::optional<std::string> inflateBounded(const std::string& deflated, std::size_t expected, std::size_t limit) {
  if (expected == 0 || expected > limit) return std::nullopt;
  std::string out(expected, '\0');
  uLongf length = static_cast<uLongf>(expected);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(deflated.data()),
                 static_cast<uLong>(deflated.size())) != Z_OK ||
      length != expected)
    return std::nullopt;
  return out;
}

// A binary protocol over the bytes that believes no length prefix beyond them: no string longer
// than the bytes, no list longer than `maxList`, no list claiming more elements than bytes left.
// The protocol is the wire records' own (tally::ttBinaryProtocol), never made here: the generated
// readers take a list's elements as the records the schema names whatever type the list claims,
// so type bytes the walk never checked reach Thrift's enumeration, and only that one instance of
// the protocol is built without UBSan's enum check.
struct BoundedReader {
  std::shared_ptr<TMemoryBuffer> buffer;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
  BoundedReader(const std::string& bytes, std::size_t maxList)
      : buffer(std::make_shared<TMemoryBuffer>(
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())), static_cast<std::uint32_t>(bytes.size()),
            TMemoryBuffer::OBSERVE,
            std::make_shared<apache::thrift::TConfiguration>(static_cast<int>(bytes.size()) + 1,
                                                             static_cast<int>(bytes.size()) + 1, kMaxDepth))),
        protocol(tally::ttBinaryProtocol(buffer, static_cast<std::int32_t>(std::max<std::size_t>(bytes.size(), 1)),
                                         static_cast<std::int32_t>(maxList))) {}
};

// Walks a record's binary-protocol bytes without keeping anything: every type byte must name a
// wire type, every length and count must fit in the bytes left, lists and maps count against the
// limits and (in an entry, which has no binary fields) every text must be UTF-8. Only what passes
// reaches the generated reader, which would take a type byte as it comes.
class Walk {
 public:
  Walk(const std::string& bytes, const CollectorLimits* limits) : bytes_(bytes), limits_(limits) {}

  // The whole input is one struct.
  bool record() { return structure(0) && at_ == bytes_.size(); }

 private:
  enum : std::uint8_t { kStop = 0, kBool = 2, kByte = 3, kDouble = 4, kI16 = 6, kI32 = 8, kI64 = 10 };
  enum : std::uint8_t { kString = 11, kStruct = 12, kMap = 13, kSet = 14, kList = 15 };

  bool take(std::size_t n) {
    if (bytes_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  std::optional<std::uint8_t> byte() {
    if (at_ >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::optional<std::uint32_t> size() {
    if (bytes_.size() - at_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[at_++]);
    if (v > 0x7fffffffu) return std::nullopt;  // negative
    return v;
  }
  // The fewest bytes a value of the type takes.
  static std::size_t least(std::uint8_t type) {
    switch (type) {
      case kBool:
      case kByte:
      case kStruct: return 1;
      case kI16: return 2;
      case kI32:
      case kString: return 4;
      case kDouble:
      case kI64: return 8;
      case kMap: return 6;
      case kSet:
      case kList: return 5;
      default: return 0;  // not a type
    }
  }
  bool elements(std::uint32_t count, std::size_t each) {
    if (each == 0 || count > (bytes_.size() - at_) / each) return false;
    if (!limits_) return true;
    if (count > limits_->maxListItems) return false;
    items_ += count;
    return items_ <= limits_->maxItems;
  }
  bool structure(int depth) {
    if (depth > kMaxDepth) return false;
    for (;;) {
      auto type = byte();
      if (!type) return false;
      if (*type == kStop) return true;
      if (!take(2) || !value(*type, depth + 1)) return false;
    }
  }
  bool value(std::uint8_t type, int depth) {
    if (depth > kMaxDepth) return false;
    switch (type) {
      case kBool:
      case kByte:
      case kDouble:
      case kI16:
      case kI32:
      case kI64: return take(least(type));
      case kString: {
        auto length = size();
        if (!length || bytes_.size() - at_ < *length) return false;
        const std::string_view text(bytes_.data() + at_, *length);
        at_ += *length;
        return !limits_ || platform::isValidUTF8(text);
      }
      case kStruct: return structure(depth);
      case kMap: {
        auto keyType = byte();
        auto valueType = byte();
        if (!keyType || !valueType || !least(*keyType) || !least(*valueType)) return false;
        auto count = size();
        if (!count || !elements(*count, least(*keyType) + least(*valueType))) return false;
        for (std::uint32_t i = 0; i < *count; ++i)
          if (!value(*keyType, depth + 1) || !value(*valueType, depth + 1)) return false;
        return true;
      }
      case kSet:
      case kList: {
        auto elementType = byte();
        if (!elementType || !least(*elementType)) return false;
        auto count = size();
        if (!count || !elements(*count, least(*elementType))) return false;
        for (std::uint32_t i = 0; i < *count; ++i)
          if (!value(*elementType, depth + 1)) return false;
        return true;
      }
      default: return false;
    }
  }

  const std::string& bytes_;
  const CollectorLimits* limits_;  // null: an envelope (no counts, its entity is binary)
  std::size_t at_ = 0;
  std::size_t items_ = 0;
};

// Reads a record that passed the walk, within libthrift's own bounds too.
template <typename R>
bool readChecked(const std::string& bytes, const CollectorLimits* limits, R& record) {
  if (!Walk(bytes, limits).record()) return false;
  try {
    BoundedReader reader(bytes, limits ? limits->maxListItems : 1024);
    record.read(reader.protocol.get());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Reads a log entry within the limits; nullopt for anything else.
std::optional<TTUALogEntry> readEntry(const std::string& bytes, const CollectorLimits& limits) {
  TTUALogEntry entry;
  if (!readChecked(bytes, &limits, entry)) return std::nullopt;
  return entry;
}

std::string masked(const std::string& value) { return value.empty() ? "" : "<masked>"; }

SortedJson entryJSON(const StoredRecord& record, const TTUALogEntry& entry) {
  const auto& e = entry.raw();
  SortedJson sessions = SortedJson::array();
  for (const auto& s : e.sessions) {
    SortedJson pages = SortedJson::array();
    for (const auto& p : s.pages) pages.push_back({{"page_name", p.page_name}, {"duration", p.duration}});
    sessions.push_back({{"id", s.id},
                        {"start_time", s.start_time},
                        {"end_time", s.end_time},
                        {"duration", s.duration},
                        {"pages", pages}});
  }
  SortedJson events = SortedJson::array();
  SortedJson errors = SortedJson::array();
  for (const auto& m : e.instant_msgs) {
    for (const auto& ev : m.events) {
      SortedJson properties = SortedJson::object();
      for (const auto& [k, v] : ev.properties) {
        if (v.__isset.string_value) properties[k] = v.string_value;
        else if (v.__isset.long_value) properties[k] = v.long_value;
        else properties[k] = nullptr;
      }
      SortedJson item = {{"session", m.id}, {"name", ev.name}, {"properties", properties}, {"ts", ev.ts}};
      if (ev.__isset.acc) item["acc"] = ev.acc;
      if (ev.__isset.duration) item["duration"] = ev.duration;
      events.push_back(item);
    }
    for (const auto& er : m.errors) errors.push_back({{"session", m.id}, {"ts", er.ts}, {"context", er.context}});
  }
  SortedJson out = {{"serial_num", record.serialNumber},
                    {"app_key", masked(e.app_info.key)},
                    {"app_version", e.app_info.version},
                    {"channel", e.app_info.channel},
                    {"device_id", masked(e.device_info.device_id)},
                    {"sessions", sessions},
                    {"events", events},
                    {"errors", errors}};
  if (record.receivedTime) out["received"] = record.receivedTime;
  if (e.__isset.activate_msg) out["activate_ts"] = e.activate_msg.ts;
  if (e.__isset.client_stats) {
    out["client_stats"] = {{"successful_requests", e.client_stats.successful_requests},
                           {"failed_requests", e.client_stats.failed_requests}};
  }
  return out;
}

}  // namespace

std::string analyticsResponse(std::int32_t code, const std::string& message) {
  TTResponse response;
  response.setResp_code(code);
  response.setMsg(message);
  return tally::ttSerialize(response);
}

AnalyticsCollector::~AnalyticsCollector() {
  // An opening begun after the service's stop is not waited for either.
  endReading();
  std::lock_guard opening(openerMutex_);
  if (opener_.joinable()) opener_.join();
}

void AnalyticsCollector::configure(CollectorSettings settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  startOpening(true);
}

void AnalyticsCollector::setLimits(CollectorLimits limits) {
  {
    std::lock_guard lock(mutex_);
    envelopeBodyLimit_ = limits.maxEnvelopeBytes;
    formBodyLimit_ = limits.maxFormBytes;
    limits_ = limits;
  }
  startOpening(true);
}

void AnalyticsCollector::openStore() { startOpening(false); }

void AnalyticsCollector::startOpening(bool again) {
  std::lock_guard opening(openerMutex_);
  {
    std::lock_guard lock(decodeMutex_);
    if (again ? storeState_ == StoreState::Closed
              : storeState_ == StoreState::Opening || storeState_ == StoreState::Open)
      return;
  }
  // One opening at a time, and the files of a store closed before they are opened again.
  if (opener_.joinable()) opener_.join();
  std::string folder;
  CollectorStoreLimits limits;
  {
    std::lock_guard lock(mutex_);
    folder = settings_.dataDirectory;
    limits = limits_.storage;
  }
  {
    std::lock_guard lock(decodeMutex_);
    store_.reset();
    storeState_ = StoreState::Opening;
  }
  const unsigned ends = readingEnds_.load();
  opener_ = std::thread([this, folder, limits, ends] {
    {
      std::unique_lock lock(decodeMutex_);
      decodeFree_.wait_for(lock, std::chrono::seconds(10),
                           [this, ends] { return !holdStoreOpening_ || readingEnds_.load() != ends; });
    }
    std::unique_ptr<CollectorStore> store;
    std::string failure;
    bool ended = false;
    try {
      // A large or damaged store takes seconds to open: the service's stop does not wait for it.
      store = std::make_unique<CollectorStore>(
          folder, limits, [this, ends] { return readingEnds_.load(std::memory_order_relaxed) != ends; });
    } catch (const CollectorStore::Stopped&) {
      ended = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finishOpening(std::move(store), failure, ended);
  });
}

void AnalyticsCollector::finishOpening(std::unique_ptr<CollectorStore> store, const std::string& failure, bool ended) {
  if (ended)
    platform::systemLog("analytics collector: the store's opening was ended by the stop (opened again when needed)");
  else if (!store)
    platform::systemLog("analytics collector: the store could not be opened (" + failure +
                        "): envelopes are answered 503 and it is tried again at the next");
  std::lock_guard lock(decodeMutex_);
  store_ = std::move(store);
  storeState_ = store_ ? StoreState::Open : StoreState::Failed;
  if (store_) grantWaiting(platform::Clock::current()->monotonic());
  decodeFree_.notify_all();
}

CollectorStore* AnalyticsCollector::openedLocked() const {
  return storeState_ == StoreState::Open ? store_.get() : nullptr;
}

void AnalyticsCollector::holdStoreOpening(bool hold) {
  std::lock_guard lock(decodeMutex_);
  holdStoreOpening_ = hold;
  decodeFree_.notify_all();
}

std::size_t AnalyticsCollector::bodyLimit(std::string_view path) const {
  if (path.substr(0, 8) == "/backup/") path.remove_prefix(7);
  if (path == "/app_logs") return envelopeBodyLimit_;
  if (path == "/check_config_update" || path == "/api/get_ad_url" || path == "/api/check_app_update" ||
      path.substr(0, 11) == "/share/api/")
    return formBodyLimit_;
  return 0;
}

CollectorStore& AnalyticsCollector::store() const {
  // Opening the store changes nothing that was collected.
  const_cast<AnalyticsCollector*>(this)->startOpening(false);
  std::unique_lock lock(decodeMutex_);
  decodeFree_.wait(lock, [this] { return storeState_ != StoreState::Opening; });
  if (!openedLocked()) throw std::runtime_error("the collector's store could not be opened");
  return *store_;
}

void AnalyticsCollector::failNext(int count, int status) {
  std::lock_guard lock(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

AnalyticsCollector::Outcome AnalyticsCollector::acceptEnvelope(const std::string& body, const std::string& address,
                                                               std::string* reason, CollectedEntry* out,
                                                               double* retryAfter) {
  auto fail = [reason](const char* why) {
    if (reason) *reason = why;
    return Outcome::Refused;
  };
  if (body.empty() || body.size() > limits_.maxEnvelopeBytes) return fail("envelope size");
  TAEnvelope envelope;
  if (!readChecked(body, nullptr, envelope)) return fail("envelope not readable");
  if (!envelope.versionIsSet() || !envelope.entityIsSet() || !envelope.checksumIsSet() || !envelope.serial_numIsSet() ||
      !envelope.ts_secsIsSet() || !envelope.lengthIsSet() || !envelope.guidIsSet() || !envelope.signatureIsSet())
    return fail("envelope incomplete");
  const std::string expected =
      hex(envelope.signature() + std::to_string(envelope.serial_num()) + std::to_string(envelope.ts_secs()) +
          std::to_string(envelope.length()) + envelope.guid());
  if (expected != envelope.checksum()) return fail("checksum");
  if (envelope.length() <= 0) return fail("length");
  // The install: its signature (its first GUID). A client posts the same envelope again only when
  // it never heard the answer, so a duplicate is that envelope again: the same install, serial
  // number and checksum. Any other is new, whatever its serial number: a state folder put back
  // from a backup, or copied to a second install, takes serial numbers already used, and anyone
  // who saw an envelope can post its signature with any serial number. Both kept as digests,
  // however long the text.
  const auto installDigest = platform::sha256(std::string_view(envelope.signature()));
  const std::string install(installDigest.begin(), installDigest.end());
  const auto checksumDigest = platform::sha256(std::string_view(envelope.checksum()));
  const std::string sent(checksumDigest.begin(), checksumDigest.begin() + CollectorStore::kEnvelopeBytes);
  auto duplicate = [reason] {
    if (reason) *reason = "duplicate";
    return Outcome::Duplicate;
  };
  // Opening, or failed (and tried again now): the envelope waits for it in a decode's line.
  CollectorStore* store = nullptr;
  bool begin = false;
  {
    std::lock_guard lock(decodeMutex_);
    store = openedLocked();
    begin = storeState_ == StoreState::Closed || storeState_ == StoreState::Failed;
  }
  if (begin) startOpening(false);
  if (store && store->stored(install, envelope.serial_num(), sent)) return duplicate();

  // An entry is decoded only when its address's budget of stored bytes holds what the envelope
  // claims (an entry claiming more than the bound is refused unread): looked at before it waits
  // for a decode, taken once it has one, and given back but for what is kept, so duplicates and
  // refusals cost none of it and envelopes decoded at once cannot overdraw it.
  const std::size_t claimed = static_cast<std::size_t>(envelope.length()) <= limits_.maxEntryBytes
                                  ? static_cast<std::size_t>(envelope.length())
                                  : 0;
  struct Budget {
    AnalyticsCollector* self;
    const std::string& address;
    double taken = 0;
    ~Budget() {
      if (taken != 0) self->returnStoredBytes(address, taken);
    }
  } budget{this, address};
  if (!address.empty()) {
    if (const double wait = storedBytesWait(address, static_cast<double>(claimed)); wait > 0) {
      if (reason) *reason = "over the address's bytes";
      if (retryAfter) *retryAfter = wait;
      return Outcome::OverBudget;
    }
  }

  std::optional<TTUALogEntry> entry;
  {
    // Inflated entries and what they decode to are the collector's largest allocations: a few
    // at a time, whatever arrives at once. Only a few envelopes wait, briefly, for their turn:
    // a waiting envelope holds a worker that logins and writes need, and its client keeps it
    // and posts it again.
    switch (takeDecode(address, body.size())) {
      case Admission::Granted: break;
      case Admission::Busy:
        if (reason) *reason = "collector busy";
        return Outcome::Busy;
      case Admission::Failed:
        if (reason) *reason = "not stored";
        return Outcome::Failed;
    }
    struct Release {
      AnalyticsCollector* self;
      const std::string& address;
      std::size_t bytes = 0;
      ~Release() { self->releaseDecode(address, bytes); }
    } release{this, address};
    if (!store) {
      {
        std::lock_guard lock(decodeMutex_);
        store = openedLocked();
      }
      if (!store) {
        if (reason) *reason = "not stored";
        return Outcome::Failed;
      }
      if (store->stored(install, envelope.serial_num(), sent)) return duplicate();
    }
    if (!address.empty()) {
      // Posted at once, the same envelope is stored by the first decode: the others are duplicates.
      if (store->stored(install, envelope.serial_num(), sent)) return duplicate();
      if (const double wait = takeStoredBytes(address, static_cast<double>(claimed)); wait > 0) {
        if (reason) *reason = "over the address's bytes";
        if (retryAfter) *retryAfter = wait;
        return Outcome::OverBudget;
      }
      budget.taken = static_cast<double>(claimed);
    }
    // What it claims is made room for and filled whether it inflates or not: a failed inflate
    // costs its address as much.
    release.bytes = claimed;
    const auto raw =
        inflateBounded(envelope.entity(), static_cast<std::size_t>(envelope.length()), limits_.maxEntryBytes);
    if (!raw) return fail("entity not inflatable");
    entry = readEntry(*raw, limits_);
  }
  if (!entry) return fail("entry not readable");
  // The generated reader takes a list's elements as its schema says, whatever element type the
  // walk saw (numbers read as records), so text and counts it read are walked again as they will
  // be kept: what is stored always reads back.
  std::string kept = tally::ttSerialize(*entry);
  if (!Walk(kept, &limits_).record()) return fail("entry not readable");

  // What is kept is the entry as read: nothing of the bytes it skipped. The device's time is kept
  // as it came, beside the collector's own.
  const auto now = static_cast<std::int64_t>(platform::Clock::current()->now().timeIntervalSince1970);
  switch (store->add(install, envelope.serial_num(), sent, envelope.ts_secs(), now, kept)) {
    case CollectorStore::Added::Duplicate: return duplicate();
    case CollectorStore::Added::Failed:
      if (reason) *reason = "not stored";
      return Outcome::Failed;
    case CollectorStore::Added::Stored: budget.taken -= static_cast<double>(kept.size()); break;
  }
  if (out) {
    out->serialNumber = envelope.serial_num();
    out->receivedTime = now;
    out->entry = std::move(*entry);
  }
  return Outcome::Stored;
}

std::optional<CollectedEntry> AnalyticsCollector::accept(const std::string& body, std::string* reason) {
  store();  // called in-process: waits for the store however long it takes to open
  CollectedEntry collected;
  if (acceptEnvelope(body, "", reason, &collected) != Outcome::Stored) return std::nullopt;
  return collected;
}

std::vector<CollectedEntry> AnalyticsCollector::collected() const {
  std::vector<CollectedEntry> out;
  auto cursor = store().records();
  while (auto record = cursor.next()) {
    if (auto entry = readEntry(record->entry, limits_))
      out.push_back({record->serialNumber, record->receivedTime, std::move(*entry)});
  }
  return out;
}

void AnalyticsCollector::clear() { store().clear(); }

void AnalyticsCollector::endReading() {
  ++readingEnds_;
  { std::lock_guard lock(decodeMutex_); }  // an opening held before it begins hears of it
  decodeFree_.notify_all();
}

bool AnalyticsCollector::isAdministrator(const httplib::Request& req) const {
  std::string secret;
  {
    std::lock_guard lock(mutex_);
    secret = settings_.adminSecret;
  }
  if (secret.size() < kMinAdminSecretBytes) return false;
  const std::string header = req.get_header_value("Authorization");
  if (header.size() < 6 || platform::caseInsensitiveCompare(header.substr(0, 6), "Basic ") != 0) return false;
  const auto decoded = platform::base64Decode(platform::trimWhitespace(header.substr(6)));
  if (!decoded) return false;
  const std::string pair(decoded->begin(), decoded->end());
  const std::size_t colon = pair.find(':');
  if (colon == std::string::npos) return false;
  return constantTimeEquals(pair.substr(0, colon), "admin") & constantTimeEquals(pair.substr(colon + 1), secret);
}

bool AnalyticsCollector::readLimited(const httplib::ContentReader& reader, std::size_t limit, std::string& body,
                                     httplib::Response& res) {
  bool tooLarge = false;
  reader([&](const char* data, std::size_t length) {
    if (body.size() + length > limit) {
      tooLarge = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (!tooLarge) return true;
  res.status = 413;
  res.set_content("request body too large\n", "text/plain");
  HttpServer::closeAfterResponse();
  return false;
}

void AnalyticsCollector::keep(std::deque<std::string>& list, const std::string& body) {
  if (!settings_.keepRequests || limits_.keptRequests == 0) return;
  list.push_back(body.substr(0, limits_.keptBodyBytes));
  while (list.size() > limits_.keptRequests) list.pop_front();
}

void AnalyticsCollector::setConfigReply(std::string json) {
  std::lock_guard lock(mutex_);
  configReply_ = std::move(json);
}
void AnalyticsCollector::setAdReply(std::string json) {
  std::lock_guard lock(mutex_);
  adReply_ = std::move(json);
}
std::vector<std::string> AnalyticsCollector::formBodies() const {
  std::lock_guard lock(mutex_);
  return {formBodies_.begin(), formBodies_.end()};
}

std::string analyticsFixture(const char* name) {
  std::string dir = TOLLIVANCE_SERVICE_DEFAULT_CONFIG;
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::ifstream in(dir + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void AnalyticsCollector::registerRoutes(httplib::Server& server) {
  auto form = [this](bool ad) {
    return [this, ad](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      res.set_header("Cache-Control", "no-store");
      std::string body;
      if (!readLimited(reader, limits_.maxFormBytes, body, res)) return;
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        keep(formBodies_, body);
        const auto& custom = ad ? adReply_ : configReply_;
        if (custom) reply = *custom;
      }
      if (reply.empty()) reply = analyticsFixture(ad ? "analytics_ad.json" : "analytics_online_config.json");
      res.set_content(reply, "application/json");
    };
  };
  server.Post("/check_config_update", form(false));
  server.Post("/backup/check_config_update", form(false));
  server.Post("/api/get_ad_url", form(true));

  // The body is read here, up to the envelope bound: a larger one is not read at all.
  auto upload = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    res.set_header("Cache-Control", "no-store");
    {
      std::lock_guard lock(mutex_);
      if (failCount_ > 0) {
        --failCount_;
        res.status = failStatus_;
        res.set_content("collector unavailable", "text/plain");
        HttpServer::closeAfterResponse();
        return;
      }
    }
    const std::string source = clientSource(req.remote_addr);
    if (!allowPost(source)) {
      res.status = 429;
      res.set_header("Retry-After", "60");
      res.set_content("too many posts from this address: try again later\n", "text/plain");
      HttpServer::closeAfterResponse();
      return;
    }
    std::string body;
    if (!readLimited(reader, limits_.maxEnvelopeBytes, body, res)) return;
    Outcome outcome = Outcome::Failed;
    double retryAfter = 0;
    try {
      outcome = acceptEnvelope(body, source, nullptr, nullptr, &retryAfter);
    } catch (const std::exception&) {
      outcome = Outcome::Failed;  // the store could not be opened
    }
    switch (outcome) {
      case Outcome::Stored: res.set_content(analyticsResponse(1, "ok"), "application/x-thrift"); break;
      // Kept already: the client whose answer was lost may forget it.
      case Outcome::Duplicate: res.set_content(analyticsResponse(1, "duplicate"), "application/x-thrift"); break;
      case Outcome::Refused: res.set_content(analyticsResponse(0, "malformed envelope"), "application/x-thrift"); break;
      case Outcome::Failed:
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content("collector unavailable\n", "text/plain");
        break;
      // Every decode taken: the client keeps its envelope and posts it again. The post counts
      // against its address all the same, or an address that keeps the decodes busy would pay
      // only for the few it gets.
      case Outcome::Busy:
        res.status = 503;
        res.set_header("Retry-After", "1");
        res.set_content("collector busy: try again later\n", "text/plain");
        break;
      // As for too many posts: the client keeps its envelope and posts it again later.
      case Outcome::OverBudget:
        res.status = 429;
        res.set_header("Retry-After", std::to_string(static_cast<long long>(std::ceil(std::max(retryAfter, 1.0)))));
        res.set_content("too many entry bytes stored from this address: try again later\n", "text/plain");
        break;
    }
  };
  server.Post("/app_logs", upload);
  server.Post("/backup/app_logs", upload);
  registerUpdateAndShareRoutes(server);

  server.Get("/app_logs/collected", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    bool enabled = false;
    {
      std::lock_guard lock(mutex_);
      enabled = settings_.adminSecret.size() >= kMinAdminSecretBytes;
    }
    if (!enabled) {
      res.status = 403;
      res.set_content("the listing is off: the service has no collector administrator secret\n", "text/plain");
      return;
    }
    // Guesses at the secret count as posts.
    if (!allowPost(clientSource(req.remote_addr))) {
      res.status = 429;
      res.set_header("Retry-After", "60");
      res.set_content("too many requests from this address: try again later\n", "text/plain");
      return;
    }
    if (!isAdministrator(req)) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"collector\", charset=\"UTF-8\"");
      res.set_content("the listing needs the collector's administrator\n", "text/plain");
      return;
    }
    // One record at a time from disk, however much is kept; a stop of the service ends it.
    std::shared_ptr<CollectorStore::Cursor> cursor;
    try {
      const unsigned ends = readingEnds_.load();
      cursor = std::make_shared<CollectorStore::Cursor>(
          store().records([this, ends] { return readingEnds_.load(std::memory_order_relaxed) != ends; }));
    } catch (const std::exception&) {
      res.status = 503;
      res.set_header("Retry-After", "1");
      res.set_content("collector unavailable\n", "text/plain");
      return;
    }
    auto written = std::make_shared<std::size_t>(0);
    auto started = std::make_shared<bool>(false);
    const CollectorLimits limits = limits_;
    res.set_chunked_content_provider(
        "application/json", [cursor, written, started, limits](std::size_t, httplib::DataSink& sink) {
          if (!*started) {
            *started = true;
            const std::string head = "{\"entries\":[";
            return sink.write(head.data(), head.size());
          }
          while (auto record = cursor->next()) {
            auto entry = readEntry(record->entry, limits);
            if (!entry) continue;
            std::string text = (*written ? ",\n" : "\n") +
                               entryJSON(*record, *entry).dump(-1, ' ', false, SortedJson::error_handler_t::replace);
            ++*written;
            return sink.write(text.data(), text.size());
          }
          if (cursor->stopped()) return false;  // no end of the list: the client sees it cut short
          const std::string tail = "\n]}\n";
          sink.write(tail.data(), tail.size());
          sink.done();
          return true;
        });
  });
}

}  // namespace service
