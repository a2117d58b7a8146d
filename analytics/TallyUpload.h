#pragma once

// The send gate, the upload envelope and its worker.
//
// The gate answers, for a trigger (0 launch, 1 terminate, 2 event), whether the report policy
// allows an upload now; the envelope wraps the deflated log entry with identity digest,
// signature, serial number and checksum and is kept in ".<bundle id>_tally_envelope.log" in
// Caches until the collector accepts it; the worker posts it on the send queue to the primary,
// then the fallback collector.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/wire/TTRecords.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Value.h"

enum TallyTrigger : int { kTallyTriggerLaunch = 0, kTallyTriggerTerminate = 1, kTallyTriggerEvent = 2 };

class TallyGate {
 public:
  // The entry of every upload.
  static void preparePerformJob(int trigger);
  static bool shouldCommitJob(int trigger);
  static bool ready();
  // The table cell for a policy 0-4 and trigger 0-4; policies outside the table answer as the
  // default policy 1 does.
  static bool tableAllows(int policy, int trigger);
};

// The upload job: the gate begins it; it takes the envelope (the kept one, or a new one of the
// buffered records) and posts it on the send queue, where the worker ends it.
class TallySender {
 public:
  static TallySender& sharedInstance();
  // Marks the job running and commits it when there is something to send.
  void beginPerformJob();
  void commitJob();
  std::optional<platform::Data> setupPostData();
  // After an accepted envelope: serial number, id tracking, last post date, sent data removed.
  void markJobDone();
  // The envelope file and the envelope in memory.
  void removeEnvelopeData();
  // The envelope, the records the last entry took, and the debug rendering.
  void removeSentData();
  // Waits until the send queue has run every upload queued so far.
  void waitForSendQueue() const;

 private:
  TallySender() : sendQueue_("com.vantor.tally.send") {}
  platform::DispatchQueue sendQueue_;
};

class TallyEnvelope {
 public:
  static constexpr std::size_t kMaxFileBytes = 262144;  // 0x40000
  static constexpr double kMaxFileAgeSeconds = 1209601;

  static TallyEnvelope& sharedInstance();
  static std::string envelopeFile();
  // The bytes to post: the kept file when fresh, else a new envelope (written to the file).
  std::optional<platform::Data> loadEnvelopeData();
  std::optional<platform::Data> toDataWithEntity(const std::optional<platform::Data>& entity);
  void saveEnvelopeFile();
  void removeEnvelope();
  // The GUID of the given digests and time (exposed for tests).
  static platform::Data buildGUID(const platform::Data& entityMD5, const platform::Data& identityMD5,
                                  const platform::Data* signature, std::int32_t timestamp);
  std::string description() const;
  // Checks offered beside the upload path. The timestamp: bytes 0, 1, 30 and 31 of the GUID XORed
  // with the signature's, read little-endian, give the envelope's time (or 0 for serial number 1).
  // The checksum: with the time's XOR undone, the GUID's even bytes 2 to 13 are the entity digest's
  // and its odd ones the identity digest's.
  static bool verifyTimestamp(const platform::Data& guid, const platform::Data& signature, std::int32_t timestamp,
                              std::int32_t serialNumber);
  static bool verifyChecksum(const platform::Data& guid, std::int32_t timestamp, const platform::Data& entityMD5,
                             const platform::Data& identityMD5);
  // "< 0a 1b ... >" on the system log.
  static void printBytes(const platform::Data& bytes);

 private:
  TallyEnvelope() = default;
  void reset();
  mutable std::recursive_mutex mutex_;
  std::optional<platform::Data> envelopeData_;
  std::int32_t timestamp_ = 0;
};

class TAWorker {
 public:
  explicit TAWorker(platform::Data body) : body_(std::move(body)) {}
  void main();
  // Tries the primary then the fallback collector; true at the first accepted attempt.
  bool postData();
  bool postDataToServer(const std::string& baseURL);
  // A JSON reply instead of a Thrift one (not used by the upload path): accepted only as exactly
  // {"success": "ok"}.
  static bool hasJsonResponse(const std::string& reply, std::int64_t usedMS);

 private:
  platform::Data body_;
};
