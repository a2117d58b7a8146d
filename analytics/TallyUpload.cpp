/*
 * Decides when an upload may start, builds or reloads the envelope that wraps the deflated log
 * entry, and posts it on a send queue. TallyGate checks the session state and report policy.
 * TallySender claims the shared jobRunning flag under the job lock and hands the envelope bytes to
 * a TAWorker, which tries the main server and then the fallback. TallyEnvelope keeps the envelope
 * in a caches file, so a failed send is retried with the same bytes until the file is too large,
 * too old or rejected. Each path that sets jobRunning clears it again.
 */
#include "analytics/TallyUpload.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "analytics/TAProtocolData.h"
#include "analytics/TAUtils.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "analytics/TallyThrift.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"

namespace {

platform::UserDefaults& uploadDefaults() { return platform::UserDefaults::standardUserDefaults(); }
double uploadNow() { return platform::Clock::current()->now().timeIntervalSince1970; }

std::optional<platform::Data> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // nullopt only when the file cannot be opened; an empty file gives empty data.
  if (!in) return std::nullopt;
  return platform::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes only when no file exists yet; an existing envelope is never overwritten.
void writeNewFile(const std::string& path, const platform::Data& data) {
  // The caches directory is created first, so that fopen does not fail on a missing parent.
  platform::FileManager::defaultManager().createDirectoryAtPath(platform::Sandbox::caches(), true);
  // The "x" flag makes fopen fail when the path already exists.
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  std::fclose(f);
  // After a short write the file is removed, so a truncated envelope is never reloaded.
  if (!ok) std::remove(path.c_str());
}

}  // namespace

// ---------------------------------------------------------------- gate

bool TallyGate::tableAllows(int policy, int trigger) {
  static const bool kTable[5][5] = {
      // policy:  0      1      2      3      4
      {true, true, false, false, true},     // 0 launch (policy 3: first launch of the day, decided before)
      {false, false, true, false, false},   // 1 terminate
      {true, false, false, false, true},    // 2 event
      {true, true, false, true, true},      // 3
      {false, false, false, false, false},  // 4
  };
  if (trigger < 0 || trigger > 4) return false;
  if (policy < 0 || policy > 4) policy = 1;
  return kTable[trigger][policy];
}

// An upload may start only after launch has begun and while no job is running.
bool TallyGate::ready() {
  if (!TallySession::sharedInstance().launchHasBegan()) return false;
  auto& job = TallyJob::sharedInstance();
  std::lock_guard lock(job.lock());
  return !job.jobRunning;
}

// The checks run in order. An app being killed blocks everything. Policy 7 allows only in the
// background, with no network check. An empty access string, or a launch not yet begun, blocks.
// Policy 6 is time-based, policy 4 needs WiFi, and policy 3 at launch posts once per date string.
// Every other case goes to the table.
bool TallyGate::shouldCommitJob(int trigger) {
  auto& session = TallySession::sharedInstance();
  auto& app = TallyApp::sharedInstance();
  const int policy = app.reportPolicy();
  if (session.appBeKilling()) return false;
  if (policy == 7) return session.appInBackGround();
  const std::string access = TAProtocolData::accessString();
  if (access.empty() || !session.launchHasBegan()) return false;
  const platform::Value interval = uploadDefaults().objectForKey("tally_report_interval");
  if (!interval.isNull()) {
    // Only an interval in the accepted range is installed.
    const double seconds = interval.doubleValue();
    // An interval outside 90–86400 seconds, such as 60, is ignored.
    if (seconds >= 90 && seconds <= 86400) app.storeLogSendInterval(seconds);
  }
  if (policy == 6) {
    const platform::Value last = uploadDefaults().objectForKey("lastPostInterval");
    if (last.isNull()) return true;
    if (trigger == kTallyTriggerTerminate) return false;
    // For example, a last post at 1000, now 1200 and an interval of 90 give 200 > 90, so the
    // upload proceeds.
    return uploadNow() - last.doubleValue() > app.logSendInterval();
  }
  if (policy == 4 && access != "WiFi") return false;
  if (policy == 3 && trigger == kTallyTriggerLaunch) {
    return uploadDefaults().stringForKey("lastPostDate").value_or("") != TAProtocolData::dateString();
  }
  return tableAllows(policy, trigger);
}

void TallyGate::preparePerformJob(int trigger) {
  if (!ready()) return;
  if (!shouldCommitJob(trigger)) return;
  TallySender::sharedInstance().beginPerformJob();
}

// ---------------------------------------------------------------- job

TallySender& TallySender::sharedInstance() {
  // Never destroyed: an upload may still run while the process exits.
  static TallySender* instance = new TallySender;
  return *instance;
}

// The flag is checked and set under one lock, so only one job runs at a time. It is released here
// when the store has nothing to send.
void TallySender::beginPerformJob() {
  auto& job = TallyJob::sharedInstance();
  {
    std::lock_guard lock(job.lock());
    if (job.jobRunning) return;
    job.jobRunning = true;
  }
  if (TallyInternal::sharedInstance().hasJob()) {
    commitJob();
  } else {
    std::lock_guard lock(job.lock());
    job.jobRunning = false;
  }
}

void TallySender::commitJob() {
  auto& store = TallyInternal::sharedInstance();
  if (TallyApp::sharedInstance().logEnabled()) store.updateJson();
  const auto body = setupPostData();
  auto& job = TallyJob::sharedInstance();
  // A body under 11 bytes is treated as nothing to send, and the flag is released at once.
  if (!body || body->size() < 11) {
    std::lock_guard lock(job.lock());
    job.jobRunning = false;
    return;
  }
  tally::TALog("(Request  Applog) content=" + store.json());
  // The bytes are copied into the task, and the worker clears the flag when it finishes.
  sendQueue_.async([data = *body] { TAWorker(data).main(); });
}

std::optional<platform::Data> TallySender::setupPostData() {
  return TallyEnvelope::sharedInstance().loadEnvelopeData();
}

// The serial number is bumped and the identifier tracking persisted before the sent records and
// the envelope file are removed.
void TallySender::markJobDone() {
  auto& store = TallyInternal::sharedInstance();
  store.updateSerialNum(1);
  TallyThrift::sharedInstance().saveIdTracking();
  store.setLastPostDate();
  removeSentData();
}

void TallySender::removeEnvelopeData() { TallyEnvelope::sharedInstance().removeEnvelope(); }

void TallySender::removeSentData() {
  removeEnvelopeData();
  TallyInternal::sharedInstance().removeSentRecords();
}

void TallySender::waitForSendQueue() const {
  // Blocks until the queue has run this empty task.
  sendQueue_.sync([] {});
}

// ---------------------------------------------------------------- envelope

TallyEnvelope& TallyEnvelope::sharedInstance() {
  static TallyEnvelope* instance = [] {
    auto* made = new TallyEnvelope;
    platform::registerProcessReset([made] { made->reset(); });
    return made;
  }();
  return *instance;
}

void TallyEnvelope::reset() {
  std::lock_guard lock(mutex_);
  envelopeData_.reset();
  timestamp_ = 0;
}

std::string TallyEnvelope::envelopeFile() {
  // A hidden file in the caches directory, named after the app's package.
  return platform::Sandbox::caches() + "/." + TAProtocolData::appPackageNameString() + "_tally_envelope.log";
}

void TallyEnvelope::removeEnvelope() {
  std::lock_guard lock(mutex_);
  std::remove(envelopeFile().c_str());
  envelopeData_.reset();
}

void TallyEnvelope::saveEnvelopeFile() {
  std::lock_guard lock(mutex_);
  if (envelopeData_) writeNewFile(envelopeFile(), *envelopeData_);
}

// An existing file is reused when it is under kMaxFileBytes and younger than kMaxFileAgeSeconds,
// counted in whole seconds. Otherwise the serial number is bumped, the file removed, and nullopt
// returned for this attempt, so the next call builds a fresh envelope. With no file, a new entity
// is built and stamped with the current time, then written out.
std::optional<platform::Data> TallyEnvelope::loadEnvelopeData() {
  std::lock_guard lock(mutex_);
  const std::string path = envelopeFile();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    const double age = uploadNow() - static_cast<double>(st.st_mtime);
    auto bytes = readFile(path);
    if (bytes && bytes->size() < kMaxFileBytes &&
        static_cast<long long>(age) < static_cast<long long>(kMaxFileAgeSeconds)) {
      envelopeData_ = bytes;
      return bytes;
    }
    TallyInternal::sharedInstance().updateSerialNum(1);
    removeEnvelope();
    return std::nullopt;
  }
  const auto entity = TallyThrift::sharedInstance().entityData();
  timestamp_ = static_cast<std::int32_t>(uploadNow());
  auto data = toDataWithEntity(entity);
  if (data) {
    envelopeData_ = data;
    writeNewFile(path, *data);
  }
  return data;
}

// Builds 32 bytes from the two 16-byte digests. Even positions take entityMD5[i/2] and odd
// positions take identityMD5[(i-1)/2]. Bytes 0, 1, 30 and 31 are replaced by signature bytes, or
// by 0 when there is no signature. Every byte is then XORed with the timestamp byte for i%4, low
// byte first. For example, with 0x01020304, byte 0 is XORed with 0x04 and byte 31 with 0x01.
platform::Data TallyEnvelope::buildGUID(const platform::Data& entityMD5, const platform::Data& identityMD5,
                                        const platform::Data* signature, std::int32_t timestamp) {
  platform::Data guid(32);
  for (std::size_t i = 0; i < 32; ++i) guid[i] = (i % 2 == 0) ? entityMD5.at(i / 2) : identityMD5.at((i - 1) / 2);
  for (std::size_t i : {0, 1, 30, 31}) guid[i] = signature ? signature->at(i) : 0;
  const auto t = static_cast<std::uint32_t>(timestamp);
  for (std::size_t i = 0; i < 32; ++i) guid[i] ^= static_cast<std::uint8_t>(t >> (8 * (i % 4)));
  return guid;
}

std::optional<platform::Data> TallyEnvelope::toDataWithEntity(const std::optional<platform::Data>& entity) {
  if (!entity) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto& d = uploadDefaults();
  std::int32_t serial;
  // The serial number starts at 1 when the defaults have none.
  if (d.objectForKey("umSerialNum").isNull()) {
    serial = 1;
    d.setObject(1, "umSerialNum");
  } else {
    serial = static_cast<std::int32_t>(d.integerForKey("umSerialNum"));
  }
  const platform::Data entityMD5 = platform::md5(*entity);
  const platform::Data identityMD5 =
      platform::md5(std::string_view(TAUtil::idfv() + TAProtocolData::sharedUDIDString()));
  std::optional<platform::Data> signature = d.dataForKey("umSignature");
  // A stored signature that is not 32 bytes is discarded and rebuilt.
  if (signature && signature->size() != 32) signature.reset();
  if (!signature) {
    // The first GUID ever built on the device becomes the signature.
    signature = buildGUID(entityMD5, identityMD5, nullptr, timestamp_);
    d.setObject(*signature, "umSignature");
  }
  const platform::Data guid = buildGUID(entityMD5, identityMD5, &*signature, timestamp_);
  // This is the raw size from the toData call that entityData just made.
  const std::int32_t length = TallyThrift::sharedInstance().lastLength();
  const std::string signatureText = platform::hexString(*signature, false);
  const std::string guidText = platform::hexString(guid, false);
  // The MD5 covers the signature hex, serial, timestamp, length and GUID hex, concatenated in that
  // order.
  const std::string checksum = platform::hexString(
      platform::md5(std::string_view(signatureText + std::to_string(serial) + std::to_string(timestamp_) +
                                     std::to_string(length) + guidText)),
      false);
  TAEnvelope record("V1.0", TallyApp::sharedInstance().appid().value_or(""), signatureText, serial, timestamp_, length,
                    std::string(entity->begin(), entity->end()), guidText, checksum);
  try {
    const std::string bytes = tally::ttSerialize(record);
    return platform::Data(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    platform::systemLog(std::string("Exception occurred: ") + e.what() + ", (null)");
    return std::nullopt;
  }
}

bool TallyEnvelope::verifyTimestamp(const platform::Data& guid, const platform::Data& signature, std::int32_t timestamp,
                                    std::int32_t serialNumber) {
  // XORing the GUID with the signature at bytes 0, 1, 30 and 31 undoes the signature and leaves
  // the timestamp bytes in order. A zero result is also accepted for serial 1.
  if (guid.size() != 32 || signature.size() != 32) return false;
  std::uint32_t recovered = 0;
  const std::size_t at[] = {0, 1, 30, 31};
  for (int k = 0; k < 4; ++k) recovered |= static_cast<std::uint32_t>(guid[at[k]] ^ signature[at[k]]) << (8 * k);
  return recovered == static_cast<std::uint32_t>(timestamp) || (serialNumber == 1 && recovered == 0);
}

bool TallyEnvelope::verifyChecksum(const platform::Data& guid, std::int32_t timestamp, const platform::Data& entityMD5,
                                   const platform::Data& identityMD5) {
  // Un-XORs GUID bytes 4 to 27 and compares digest bytes 2 to 13. For example, half 2 checks GUID
  // bytes 4 and 5 against byte 2 of each digest.
  if (guid.size() != 32 || entityMD5.size() != 16 || identityMD5.size() != 16) return false;
  const auto t = static_cast<std::uint32_t>(timestamp);
  for (std::size_t half = 2; half <= 13; ++half) {
    const auto even =
        static_cast<std::uint8_t>(guid[2 * half] ^ static_cast<std::uint8_t>(t >> (8 * ((2 * half) % 4))));
    const auto odd =
        static_cast<std::uint8_t>(guid[2 * half + 1] ^ static_cast<std::uint8_t>(t >> (8 * ((2 * half + 1) % 4))));
    if (even != entityMD5[half] || odd != identityMD5[half]) return false;
  }
  return true;
}

void TallyEnvelope::printBytes(const platform::Data& bytes) {
  std::string line = "< ";
  // "%02x " writes three characters plus the terminator, which fits in four bytes.
  char hex[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x ", b);
    line += hex;
  }
  platform::systemLog(line + ">");
}

std::string TallyEnvelope::description() const {
  std::lock_guard lock(mutex_);
  return "<TallyEnvelope: version=V1.0, timestamp=" + std::to_string(timestamp_) +
         ", envelopeData=" + std::to_string(envelopeData_ ? envelopeData_->size() : 0) + " bytes>";
}

// ---------------------------------------------------------------- worker

void TAWorker::main() {
  // The flag is released whatever the post's outcome, and in the background the store then saves
  // its cache and cleans.
  postData();
  auto& store = TallyInternal::sharedInstance();
  {
    auto& job = TallyJob::sharedInstance();
    std::lock_guard lock(job.lock());
    job.jobRunning = false;
  }
  if (TallySession::sharedInstance().appInBackGround()) {
    store.saveCacheAndClean(true);
  }
}

bool TAWorker::postData() {
  auto& app = TallyApp::sharedInstance();
  // Tries the main server, then the fallback, skipping empty addresses and stopping at the first
  // success.
  for (const std::string& base : {app.logServerURL(), app.logFallbackURL()}) {
    if (base.empty()) continue;
    if (postDataToServer(base)) return true;
  }
  return false;
}

bool TAWorker::hasJsonResponse(const std::string& reply, std::int64_t usedMS) {
  auto& store = TallyInternal::sharedInstance();
  tally::TALog("(Response Applog) " + reply);
  // Only this exact reply text counts as success.
  if (reply == "{\"success\": \"ok\"}") {
    store.incrementRequest(true, usedMS);
    TallySender::sharedInstance().markJobDone();
    return true;
  }
  store.incrementRequest(false, usedMS);
  return false;
}

bool TAWorker::postDataToServer(const std::string& baseURL) {
  auto& store = TallyInternal::sharedInstance();
  std::string address = baseURL;
  while (!address.empty() && address.back() == '/') address.pop_back();
  const auto url = platform::Url::URLWithString(address + "/app_logs");
  if (!url) return false;
  const auto start = static_cast<std::int64_t>(uploadNow() * 1000);
  platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData);
  request.setHTTPMethod("POST");
  request.setHTTPBody(body_);
  // The arguments are (value, field), so both headers are set to "envelope".
  request.setValueForHTTPHeaderField("envelope", "Msg-Type");
  request.setValueForHTTPHeaderField("envelope", "Content-Type");
  const std::string sdk = TAUtil::sdkTypeString() + "/" + TAUtil::sdkVersionString() + " " +
                          TAUtils::urlEncode(TAProtocolData::appDisplayNameString()) + "/" +
                          TAUtils::urlEncode(TAUtil::appVersionString()) + " " + TAProtocolData::deviceModelString() +
                          "/" + TAProtocolData::osVersionString() + " " +
                          TAUtil::md5(TallyApp::sharedInstance().appid().value_or(""));
  request.setValueForHTTPHeaderField(sdk, "X-Tally-Sdk");
  std::shared_ptr<platform::URLResponse> response;
  platform::Error error;
  const auto data = platform::URLConnection::sendSynchronousRequest(request, &response, &error);
  // The difference is wrapped to 32 bits unsigned, so a clock step back of 5 ms gives 4294967291.
  const auto elapsed =
      static_cast<std::int64_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(uploadNow() * 1000) - start));
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  // On a network failure or an empty body, the envelope file is kept for a retry.
  if (!data || data->empty()) {
    store.incrementRequest(false, elapsed);
    tally::TALog("(Error   Applog) " + error.description());
    return false;
  }
  if (!http || http->statusCode() != 200) {
    tally::TALog("(Response Applog) {\"fail\": \"error\"}");
    store.incrementRequest(false, elapsed);
    return false;
  }
  // On acceptance the job is marked done and the activation time recorded.
  if (TallyThrift::sharedInstance().isResponseOK(*data)) {
    tally::TALog("(Response Applog) {\"success\": \"ok\"}");
    store.incrementRequest(true, elapsed);
    TallySender::sharedInstance().markJobDone();
    TallyThrift::sharedInstance().setActivateMsgFlag();
    return true;
  }
  tally::TALog("(Response Applog) {\"fail\": \"error\"}");
  store.incrementRequest(false, elapsed);
  // On a rejected reply the serial number is bumped and the envelope removed. Under policy 2 the
  // sent records are removed as well.
  store.updateSerialNum(1);
  TallySender::sharedInstance().removeEnvelopeData();
  if (TallyApp::sharedInstance().reportPolicy() == 2) TallySender::sharedInstance().removeSentData();
  return false;
}
