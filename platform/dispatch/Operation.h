#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace platform {

class OperationQueue;

// Keys of the state-change notices (the platform's key paths).
inline const std::string kOperationIsReadyKey = "isReady";
inline const std::string kOperationIsExecutingKey = "isExecuting";
inline const std::string kOperationIsFinishedKey = "isFinished";
inline const std::string kOperationIsCancelledKey = "isCancelled";

// A unit of work for an OperationQueue (NSOperation). Always owned by shared_ptr (it is an
// Object, so it can also be a notification's object).
//
// Plain operations override main(); the default start() runs it on the calling thread unless
// the operation was cancelled, and the operation is finished when main() returns.
// Concurrent (asynchronous) operations override start(), isConcurrent() and usually
// isExecuting()/isFinished(), and announce their own state changes with
// willChangeValueForKey()/didChangeValueForKey() (or setExecuting()/setFinished()). A queue
// learns that an operation finished only from the "isFinished" did-change notice.
class Operation : public Object {
 public:
  enum class QueuePriority : long { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };
  // Observer of change notices: prior is true for the will-change notice.
  using StateObserver = std::function<void(Operation& operation, const std::string& key, bool prior)>;

  Operation();
  ~Operation() override;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  virtual void start();
  virtual void main();
  // Cancelling marks the operation; it is still started by its queue (start then finishes it at
  // once) so that it can report. A cancelled operation no longer waits for its dependencies.
  virtual void cancel();

  // Ready: cancelled, or every dependency finished.
  virtual bool isReady() const;
  virtual bool isExecuting() const;
  virtual bool isFinished() const;
  virtual bool isCancelled() const;
  virtual bool isConcurrent() const { return false; }
  bool isAsynchronous() const { return isConcurrent(); }
  // True for concurrent operations whose start() only hands their work elsewhere and returns
  // at once without waiting for anything: a queue may then start one that would run alone on
  // the thread that adds it instead of on one of its workers.
  virtual bool startsWithoutBlocking() const { return false; }

  // The operation does not become ready before the dependency has finished; may be added
  // after queueing, as long as the operation has not started.
  void addDependency(const std::shared_ptr<Operation>& operation);
  void removeDependency(const std::shared_ptr<Operation>& operation);
  std::vector<std::shared_ptr<Operation>> dependencies() const;

  QueuePriority queuePriority() const;
  void setQueuePriority(QueuePriority priority);

  // Runs once, on a global queue, after the operation has finished; then cleared.
  std::function<void()> completionBlock() const;
  void setCompletionBlock(std::function<void()> block);
  // The completion block moved out (the operation no longer holds it): no copy of the block.
  std::function<void()> takeCompletionBlock();

  // Blocks until the operation has finished.
  void waitUntilFinished();

  std::string name() const;
  void setName(std::string name);

  // State-change hooks in place of key-value observing.
  std::uint64_t onStateChange(StateObserver observer);
  void removeStateObserver(std::uint64_t token);
  void willChangeValueForKey(const std::string& key);
  void didChangeValueForKey(const std::string& key);

  std::string className() const override { return "NSOperation"; }

  // The shared_ptr that owns this operation (null while it is being constructed).
  template <typename T = Operation>
  std::shared_ptr<T> sharedFromThis() {
    return std::dynamic_pointer_cast<T>(weak_from_this().lock());
  }

 protected:
  // State kept by the base for operations that use it; both announce the change.
  void setExecuting(bool executing);
  void setFinished(bool finished);

 private:
  friend class OperationQueue;
  void dependencyFinished();
  void finishedNotice();

  mutable std::mutex mutex_;
  std::condition_variable finishedCv_;
  std::atomic<bool> executing_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> enqueued_{false};
  std::atomic<bool> startedByBase_{false};
  bool completionFired_ = false;
  QueuePriority priority_ = QueuePriority::Normal;
  std::string name_;
  std::function<void()> completion_;
  std::vector<std::shared_ptr<Operation>> dependencies_;
  std::vector<std::weak_ptr<Operation>> dependents_;
  // Replaced, never changed in place: a notice takes the current list with one reference count
  // instead of copying it.
  using ObserverList = std::vector<std::pair<std::uint64_t, StateObserver>>;
  std::shared_ptr<const ObserverList> observers_;
  std::shared_ptr<const ObserverList> observerSnapshot() const;
  void notifyObservers(const std::string& key, bool prior);
  std::uint64_t nextToken_ = 1;
};

// Runs one or more blocks; finished when all have returned. The extra blocks run
// concurrently with the first.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> create(std::function<void()> block = nullptr);
  void addExecutionBlock(std::function<void()> block);
  std::vector<std::function<void()>> executionBlocks() const;
  void main() override;
  std::string className() const override { return "NSBlockOperation"; }

 private:
  mutable std::mutex blocksMutex_;
  std::vector<std::function<void()>> blocks_;
};

}  // namespace platform
