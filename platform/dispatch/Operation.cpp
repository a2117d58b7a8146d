/*
 * An operation's state machine. start runs main between the executing and finished notices, and
 * cancel makes the operation ready. Dependencies are strong references one way and weak back
 * references the other, so a finishing operation can tell each dependent to recompute readiness.
 * Every state change sends will and did notices to a copy-on-write observer list. The finished
 * notice fires the completion block once on a global queue and wakes waitUntilFinished.
 * BlockOperation runs its first block on the caller and the rest on the global queue, and waits
 * for all of them.
 */
#include "platform/dispatch/Operation.h"

#include <algorithm>

#include "platform/dispatch/DispatchQueue.h"

namespace platform {

// The base mutex guards only the base's own fields and is never held while calling a virtual
// method or an observer: subclasses announce state changes under their own locks.

Operation::Operation() = default;
Operation::~Operation() = default;

void Operation::start() {
  // startedByBase_ lets only the first start go on, even with concurrent callers; a cancelled
  // operation goes straight to finished without running main.
  if (isFinished() || isExecuting() || startedByBase_.exchange(true)) return;
  if (isCancelled()) {
    setFinished(true);
    return;
  }
  setExecuting(true);
  main();
  // Both will notices come before both did notices, so observers see executing and finished change
  // together.
  willChangeValueForKey(kOperationIsExecutingKey);
  willChangeValueForKey(kOperationIsFinishedKey);
  executing_ = false;
  finished_ = true;
  didChangeValueForKey(kOperationIsExecutingKey);
  didChangeValueForKey(kOperationIsFinishedKey);
}

void Operation::main() {}

void Operation::cancel() {
  // A second cancel, or one after finishing, sends no notices.
  if (isFinished() || cancelled_.load()) return;
  willChangeValueForKey(kOperationIsCancelledKey);
  cancelled_ = true;
  didChangeValueForKey(kOperationIsCancelledKey);
  // Cancelled operations stop waiting for their dependencies.
  willChangeValueForKey(kOperationIsReadyKey);
  didChangeValueForKey(kOperationIsReadyKey);
}

bool Operation::isReady() const {
  if (isCancelled()) return true;
  // Copies the list under the lock and asks each dependency without it, so no two operation
  // mutexes are held at once.
  std::vector<std::shared_ptr<Operation>> deps;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deps = dependencies_;
  }
  return std::all_of(deps.begin(), deps.end(), [](const auto& d) { return d->isFinished(); });
}

bool Operation::isExecuting() const { return executing_.load(); }
bool Operation::isFinished() const { return finished_.load(); }
bool Operation::isCancelled() const { return cancelled_.load(); }

void Operation::setExecuting(bool executing) {
  if (executing_.load() == executing) return;
  willChangeValueForKey(kOperationIsExecutingKey);
  executing_ = executing;
  didChangeValueForKey(kOperationIsExecutingKey);
}

void Operation::setFinished(bool finished) {
  if (finished_.load() == finished) return;
  willChangeValueForKey(kOperationIsFinishedKey);
  finished_ = finished;
  didChangeValueForKey(kOperationIsFinishedKey);
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  // Self, null and duplicate dependencies are ignored; the dependency keeps only a weak back
  // reference, so the two do not hold each other alive.
  if (!operation || operation.get() == this) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(dependencies_.begin(), dependencies_.end(), operation) != dependencies_.end()) return;
    dependencies_.push_back(operation);
  }
  {
    std::lock_guard<std::mutex> lock(operation->mutex_);
    operation->dependents_.push_back(sharedFromThis<Operation>());
  }
  willChangeValueForKey(kOperationIsReadyKey);
  didChangeValueForKey(kOperationIsReadyKey);
  // The dependency may have finished between the two steps; its notice might have missed us.
  if (operation->isFinished()) dependencyFinished();
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  if (!operation) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(dependencies_.begin(), dependencies_.end(), operation);
    if (it == dependencies_.end()) return;
    dependencies_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(operation->mutex_);
    auto& d = operation->dependents_;
    // Also drops back references whose operation is gone.
    d.erase(std::remove_if(d.begin(), d.end(),
                           [this](const std::weak_ptr<Operation>& w) {
                             auto s = w.lock();
                             return !s || s.get() == this;
                           }),
            d.end());
  }
  willChangeValueForKey(kOperationIsReadyKey);
  didChangeValueForKey(kOperationIsReadyKey);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dependencies_;
}

Operation::QueuePriority Operation::queuePriority() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return priority_;
}

void Operation::setQueuePriority(QueuePriority priority) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    priority_ = priority;
  }
  willChangeValueForKey("queuePriority");
  didChangeValueForKey("queuePriority");
}

std::function<void()> Operation::completionBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completion_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  completion_ = std::move(block);
}

std::function<void()> Operation::takeCompletionBlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Leaves the completion empty, so finishedNotice finds nothing to run.
  std::function<void()> taken = std::move(completion_);
  completion_ = nullptr;
  return taken;
}

void Operation::waitUntilFinished() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits for finishedNotice and not the finished flag, which is set before the notice goes out.
  finishedCv_.wait(lock, [&] { return completionFired_; });
}

std::string Operation::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void Operation::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

std::uint64_t Operation::onStateChange(StateObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t token = nextToken_++;
  // Each change builds a new list, so a snapshot held by notifyObservers stays unchanged while
  // observers run without the lock.
  auto list = observers_ ? std::make_shared<ObserverList>(*observers_) : std::make_shared<ObserverList>();
  list->emplace_back(token, std::move(observer));
  observers_ = std::move(list);
  return token;
}

void Operation::removeStateObserver(std::uint64_t token) {
  std::shared_ptr<const ObserverList> released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (!observers_) return;
  auto it = std::find_if(observers_->begin(), observers_->end(), [&](const auto& o) { return o.first == token; });
  if (it == observers_->end()) return;
  released = std::move(observers_);
  // Removing the last observer leaves observers_ null.
  if (released->size() == 1) return;
  auto list = std::make_shared<ObserverList>();
  list->reserve(released->size() - 1);
  for (const auto& o : *released) {
    if (o.first != token) list->push_back(o);
  }
  observers_ = std::move(list);
}

std::shared_ptr<const Operation::ObserverList> Operation::observerSnapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_;
}

void Operation::notifyObservers(const std::string& key, bool prior) {
  // The observers at the time of the notice: one added or removed by an observer takes part
  // from the next notice on.
  auto list = observerSnapshot();
  if (!list) return;
  for (const auto& o : *list) o.second(*this, key, prior);
}

void Operation::willChangeValueForKey(const std::string& key) {
  auto keep = weak_from_this().lock();
  notifyObservers(key, true);
}

void Operation::didChangeValueForKey(const std::string& key) {
  // Observers (a queue) may drop the last other reference to this operation.
  auto keep = weak_from_this().lock();
  notifyObservers(key, false);
  // Only a change that leaves the operation finished sends the notice, and finishedNotice acts at
  // most once.
  if (key == kOperationIsFinishedKey && isFinished()) finishedNotice();
}

void Operation::dependencyFinished() {
  willChangeValueForKey(kOperationIsReadyKey);
  didChangeValueForKey(kOperationIsReadyKey);
}

void Operation::finishedNotice() {
  std::function<void()> completion;
  std::vector<std::weak_ptr<Operation>> dependents;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // completionFired_ makes this run once. Dependents are copied and the completion taken under
    // the lock; both are called after it, the completion on the default global queue and not
    // inside this call.
    if (completionFired_) return;
    completionFired_ = true;
    completion = std::move(completion_);
    completion_ = nullptr;
    dependents = dependents_;
    finishedCv_.notify_all();
  }
  for (auto& w : dependents) {
    if (auto d = w.lock()) d->dependencyFinished();
  }
  if (completion) DispatchQueue::global().async(std::move(completion));
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  auto op = std::make_shared<BlockOperation>();
  if (block) op->addExecutionBlock(std::move(block));
  return op;
}

void BlockOperation::addExecutionBlock(std::function<void()> block) {
  if (!block) return;
  std::lock_guard<std::mutex> lock(blocksMutex_);
  blocks_.push_back(std::move(block));
}

std::vector<std::function<void()>> BlockOperation::executionBlocks() const {
  std::lock_guard<std::mutex> lock(blocksMutex_);
  return blocks_;
}

void BlockOperation::main() {
  // Copies the blocks first, so blocks added while main runs are not run this time. Example: with
  // three blocks, two go to the global queue under the group, one runs here, then main waits for
  // the group.
  auto blocks = executionBlocks();
  if (blocks.empty()) return;
  DispatchGroup group;
  for (size_t i = 1; i < blocks.size(); ++i) group.async(DispatchQueue::global(), blocks[i]);
  blocks[0]();
  group.wait();
}

}  // namespace platform
