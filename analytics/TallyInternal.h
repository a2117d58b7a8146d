#pragma once

// The analytics client's log store: every record not yet uploaded, per kind, in memory, kept
// across launches in the cache file ".<bundle id>_tallyCache.plist" in Caches. Saving, loading
// and clearing run one after another on the store's serial queue, and the file is replaced
// atomically, so a quick background and foreground cycle loses nothing. Thread-safe: the lists
// are guarded by the store's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/TAEvents.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Value.h"

// The send gate's lock and running flag (the upload job holds it while it runs).
class TallyJob {
 public:
  static TallyJob& sharedInstance();
  std::mutex& lock() { return mutex_; }
  // Read and written under lock().
  bool jobRunning = false;

 private:
  TallyJob() = default;
  std::mutex mutex_;
};

class TallyInternal {
 public:
  static TallyInternal& sharedInstance();

  // The lists. Callers hold lock() while they read or change them.
  std::recursive_mutex& lock() const { return mutex_; }
  TARecordList launches, terminates, events, ekv, errors;
  // Events and key-value events made in the background or before the first launch record.
  TARecordList tmpContainer;
  std::map<std::string, TARecordList> eventBeginTimes, ekvBeginTimes;
  double lastLaunchTime = 0;
  std::optional<std::string> wrapperType, wrapperVersion;
  platform::Dictionary error_support_info;

  std::string sessionID() const;
  void setSessionID(std::string id);
  // The last debug rendering ("" when none).
  std::string json() const;

  // Any unsent launch, terminate, event, key-value event or error (not the holding list).
  bool hasJob() const;
  // Empties the five lists and the running events (not the running key-value events, not the
  // holding list).
  void removeInstanceData();
  // Forgets the debug rendering; empties the lists unless an upload job is running.
  void clearData();
  // Drops every record that the last log entry took (sendingFlag set).
  void removeMarkedRecords();

  // Loads the cache file and merges it (on the store's queue, after any pending save); the file
  // is deleted in every case.
  void loadCache();
  // When there is something to keep, queues a save of the cache file and, with clean, the
  // removal of what was saved from memory.
  void saveCacheAndClean(bool clean);
  // Saves now on the calling thread (the store's queue).
  void saveCacheFile();
  // Waits until every queued save or load has run.
  void waitForStoreQueue() const;
  // Runs before the records are saved (the envelope file is kept first); empty by default.
  void setBeforeSaveHook(std::function<void()> hook);

  static std::string cacheFilePath();

  // The header of the debug rendering and of the upload's identity.
  platform::Dictionary header(bool masked) const;
  // Renders {"header": ..., "body": ...} as JSON into json() when there is a body; identifiers,
  // the key and attribute values are masked.
  void updateJson();

  // Upload (the send gate, envelope and worker live in TallyUpload.cpp).
  // Marks the job running and commits it when there is something to send.
  void beginPerformJob();
  void commitJob();
  std::optional<platform::Data> setupPostData();
  // After an accepted envelope: serial number, id tracking, last post date, sent data removed.
  void markJobDone();
  void updateSerialNum(int delta);
  void setLastPostDate();
  void incrementRequest(bool success, std::int64_t usedMS);
  // The envelope file and the envelope in memory.
  void removeEnvelopeData();
  // The envelope, the records the last entry took, and the debug rendering.
  void removeSentData();
  // Waits until the send queue has run every upload queued so far.
  void waitForSendQueue() const;
  const platform::DispatchQueue& sendQueue() const { return sendQueue_; }

  // The store's serial queue.
  const platform::DispatchQueue& storeQueue() const { return queue_; }

 private:
  TallyInternal();
  void reset();
  void saveRecords(bool clean);
  void mergeCache(const platform::Dictionary& body);

  mutable std::recursive_mutex mutex_;
  platform::DispatchQueue queue_;
  platform::DispatchQueue sendQueue_;
  std::string sessionID_;
  std::string json_;
  std::function<void()> beforeSave_;
};
