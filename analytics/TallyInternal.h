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

// Which list of the store.
enum class TAList { Launches, Terminates, Events, Ekv, Errors, Holding };

class TallyInternal {
 public:
  static TallyInternal& sharedInstance();

  // Records. Every operation takes the store's lock itself.
  void append(TAList list, std::shared_ptr<TABaseEvent> record);
  // A recorded event (list Events) or key-value event (list Ekv): into its list in the
  // foreground, into the holding list in the background or before the first launch record (into
  // both in the foreground before it).
  void place(TAList list, const std::shared_ptr<TABaseEvent>& record, bool foreground, bool launched);
  // The next launch moves the holding list's events and key-value events into their lists (each
  // once) and empties it.
  void moveHoldingRecords();
  // A copy of a list.
  TARecordList records(TAList list) const;
  // Timed events, per key: the running records, newest first; ending takes the newest.
  void beginRunning(TAList list, const std::string& key, std::shared_ptr<TABaseEvent> record);
  std::shared_ptr<TABaseEvent> endRunning(TAList list, const std::string& key);
  // A launch record stamped now, which is also the time the session's duration counts from.
  void recordLaunch();
  double lastLaunchTime() const;
  std::optional<std::string> wrapperType() const;
  std::optional<std::string> wrapperVersion() const;
  void setWrapperType(std::string type);
  void setWrapperVersion(std::string version);
  // Binary-image facts for crash reports.
  platform::Dictionary errorSupportInfo() const;
  void setErrorSupportInfo(platform::Dictionary info);

  // What a log entry takes: the session ends, events, errors and key-value events, each marked
  // as sent; launch records only made the job exist and leave.
  struct EntryRecords {
    TARecordList terminates, events, errors, ekv;
  };
  EntryRecords takeForEntry();
  // Drops the oldest of the records an entry takes; false when there is none.
  bool dropOldestRecord();

  std::string sessionID() const;
  void setSessionID(std::string id);
  // Told every new session identifier (and the current one at once): the crash handlers keep
  // it ready to write. Kept across process resets.
  void setSessionIDObserver(void (*observer)(const std::string& id));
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
  // Queues the removal of the cache file's temporary files that a save cut short by the end of
  // its process left (never one of a process still running).
  void removeLeftoverCacheFiles();

  // The header of the debug rendering and of the upload's identity.
  platform::Dictionary header(bool masked) const;
  // Renders {"header": ..., "body": ...} as JSON into json() when there is a body; identifiers,
  // the key and attribute values are masked.
  void updateJson();

  // The upload's bookkeeping in the user defaults (the upload job itself is TallySender's).
  void updateSerialNum(int delta);
  void setLastPostDate();
  void incrementRequest(bool success, std::int64_t usedMS);
  // After an accepted envelope: the records the last entry took, from memory and the cache file,
  // and the debug rendering.
  void removeSentRecords();

  // The store's serial queue.
  const platform::DispatchQueue& storeQueue() const { return queue_; }

 private:
  TallyInternal();
  void reset();
  // writeFile is decided when the save is asked for: a session end queued before the app is
  // being killed still reaches the file when it runs after the kill began.
  void saveRecords(bool clean, bool writeFile);
  // After an accepted envelope: records of it that a save put into the cache file leave it.
  void dropSentFromCacheFile();
  void mergeCache(const platform::Dictionary& body);
  TARecordList& listOf(TAList list);
  const TARecordList& listOf(TAList list) const;

  TARecordList launches_, terminates_, events_, ekv_, errors_;
  // Events and key-value events made in the background or before the first launch record.
  TARecordList holding_;
  std::map<std::string, TARecordList> eventBeginTimes_, ekvBeginTimes_;
  double lastLaunchTime_ = 0;
  std::optional<std::string> wrapperType_, wrapperVersion_;
  platform::Dictionary errorSupportInfo_;
  mutable std::recursive_mutex mutex_;
  platform::DispatchQueue queue_;
  std::string sessionID_;
  void (*sessionIDObserver_)(const std::string&) = nullptr;
  std::string json_;
  std::function<void()> beforeSave_;
};
