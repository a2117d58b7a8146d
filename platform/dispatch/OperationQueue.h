#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Operation.h"

namespace platform {

// -1: let the system choose how many operations run at once.
inline constexpr long kOperationQueueDefaultMaxConcurrentOperationCount = -1;

// Runs operations (NSOperationQueue). Among the ready operations that have not started, the
// highest queue priority starts first, then the earliest added. At most
// maxConcurrentOperationCount operations run at once; an operation counts as running from its
// start until its "isFinished" notice. Under the system's choice (-1) an operation that starts
// without blocking (it holds no thread while it runs) does not count. Operations start on dispatch worker threads (the
// main queue: on the main thread, through the main dispatch queue). Cancelled operations are still started so they can
// finish and report.
//
// A queue keeps itself alive while it holds operations, so callers may drop it after adding.
class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  static std::shared_ptr<OperationQueue> create();
  // Serial, on the main thread; a fresh one per process reset.
  static std::shared_ptr<OperationQueue> mainQueue();
  // The queue running the caller's operation; the main queue on the main thread outside any
  // operation; null elsewhere.
  static std::shared_ptr<OperationQueue> currentQueue();

  // An operation already finished or already in a queue is ignored.
  void addOperation(const std::shared_ptr<Operation>& operation);
  void addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);
  std::shared_ptr<Operation> addOperationWithBlock(std::function<void()> block);

  // Operations not yet finished, in the order they were added.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  long maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(long count);
  // Suspended queues start nothing new; running operations go on.
  bool isSuspended() const;
  void setSuspended(bool suspended);
  std::string name() const;
  void setName(std::string name);

  void cancelAllOperations();
  // Blocks until the queue is empty. On the main thread, for the main queue, the main run loop
  // is run meanwhile.
  void waitUntilAllOperationsAreFinished();

  OperationQueue();
  ~OperationQueue();

 private:
  struct Entry {
    std::shared_ptr<Operation> operation;
    std::uint64_t sequence = 0;
    std::uint64_t observer = 0;
    bool started = false;
    bool counts = true;  // against the width, while started
  };

  void stateChanged(Operation& operation, const std::string& key);
  // startHere: operations that start without blocking may be started on the calling thread
  // (the one adding them) instead of on a worker.
  void requestSchedule(bool startHere = false);
  void scheduleOnce(bool startHere);
  void launch(const std::shared_ptr<Operation>& operation, std::uint64_t sequence, bool startHere);
  long effectiveWidthLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable emptied_;
  std::vector<Entry> entries_;
  std::uint64_t nextSequence_ = 1;
  int running_ = 0;
  long maxCount_ = kOperationQueueDefaultMaxConcurrentOperationCount;
  bool suspended_ = false;
  bool scheduling_ = false;
  bool rescheduleRequested_ = false;
  bool isMain_ = false;
  std::string name_;
  std::shared_ptr<OperationQueue> selfHold_;
};

}  // namespace platform
