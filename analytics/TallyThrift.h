#pragma once

// Turns the buffered records into one serialised and deflated log entry (the upload's entity)
// and keeps, across launches in the user defaults, the server's imprint, the identifier
// tracking and the one-time activation time. Thread-safe: one entry is built at a time.

#include <mutex>
#include <optional>
#include <string>

#include "analytics/wire/TTRecords.h"
#include "platform/foundation/Value.h"

// zlib's compress2 output (header, deflate data, Adler-32), behind an optional prefix.
class TADeflated {
 public:
  static std::optional<platform::Data> deflatedData(const platform::Data& source);
  static std::optional<platform::Data> deflatedDataPrefixedWith(const platform::Data& prefix, int level,
                                                                const platform::Data& source);
};

class TallyThrift {
 public:
  static constexpr std::size_t kMaxRawBytes = 4194304;  // 0x400000
  static constexpr std::size_t kMaxDeflatedKiB = 205;   // below 209,920 bytes
  // When the buffered records make an entry over these limits, the oldest records are dropped
  // (and counted in the log) until it fits, so that a backlog cannot block uploads for good.

  static TallyThrift& sharedInstance();
  // Whether a deflated entry of this many bytes may be sent (under 205 KiB in whole KiB).
  static bool deflatedSizeFits(std::size_t bytes) { return bytes / 1024 < kMaxDeflatedKiB; }

  // The deflated log entry; nullopt when nothing fits the limits.
  std::optional<platform::Data> entityData();
  // The serialised entry (not deflated); nullopt over the raw limit.
  std::optional<platform::Data> toData();
  // Whether the reply is an accepted Response (code 1); a valid imprint in it is merged.
  bool isResponseOK(const platform::Data& reply);
  void setActivateMsgFlag();
  void saveIdTracking();
  void updateImprint(const TTImprint& imprint);
  static bool validateImprintChecksum(const std::optional<TTImprint>& imprint);
  static std::string generateImprintChecksum(const TTImprint& imprint);
  TTUALogEntry fromData(const platform::Data& data) const;
  std::string description() const;

  // The raw length of the last entry (the envelope's "length").
  std::int32_t lastLength() const;
  // The entry as last built (tests).
  TTUALogEntry logEntry() const;

 private:
  TallyThrift();
  void reset();
  void ensureBuilt();
  void build();
  void buildDeviceInfo();
  void buildAppInfo();
  void buildMiscInfo();
  void buildActivateMsg();
  void buildIdTracking();
  void writeIdTracking();
  void buildClientStats();
  void buildSessionsAndInstantMessages();
  void buildImprint();
  std::string serialize();
  bool dropOldestRecord();

  mutable std::recursive_mutex mutex_;
  TTUALogEntry entry_;
  std::optional<TTActivateMsg> activateMsg_;
  TTIdTracking idTracking_;
  std::int32_t length_ = 0;
  bool initialised_ = false;
};
