#include "platform/dispatch/OperationQueue.h"

#include <algorithm>
#include <cstdio>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/Internal.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

// What "the system chooses" means here: enough that operations which wait (for the network,
// for each other) do not starve the queue.
constexpr long kSystemOperationWidth = 64;

thread_local std::weak_ptr<OperationQueue> t_currentQueue;

struct CurrentQueueScope {
  std::weak_ptr<OperationQueue> saved;
  explicit CurrentQueueScope(const std::shared_ptr<OperationQueue>& q) : saved(t_currentQueue) { t_currentQueue = q; }
  ~CurrentQueueScope() { t_currentQueue = saved; }
};

struct MainQueueHolder {
  std::mutex mutex;
  std::shared_ptr<OperationQueue> queue;
};
MainQueueHolder& mainHolder() {
  static auto* h = new MainQueueHolder;
  return *h;
}

void resetMainQueue() {
  std::shared_ptr<OperationQueue> old;
  auto& h = mainHolder();
  std::lock_guard<std::mutex> lock(h.mutex);
  old = std::move(h.queue);
}

struct Initializer {
  Initializer() { registerProcessReset(&resetMainQueue); }
} g_initializer;

}  // namespace

OperationQueue::OperationQueue() = default;
OperationQueue::~OperationQueue() = default;

std::shared_ptr<OperationQueue> OperationQueue::create() { return std::make_shared<OperationQueue>(); }

std::shared_ptr<OperationQueue> OperationQueue::mainQueue() {
  auto& h = mainHolder();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.queue) {
    h.queue = std::make_shared<OperationQueue>();
    h.queue->isMain_ = true;
    h.queue->maxCount_ = 1;
    h.queue->name_ = "NSOperationQueue Main Queue";
  }
  return h.queue;
}

std::shared_ptr<OperationQueue> OperationQueue::currentQueue() {
  if (auto q = t_currentQueue.lock()) return q;
  if (Thread::isMainThread()) return mainQueue();
  return nullptr;
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
  if (!operation || operation->isFinished()) return;
  if (operation->enqueued_.exchange(true)) return;
  std::weak_ptr<OperationQueue> weak = weak_from_this();
  std::uint64_t token = operation->onStateChange([weak](Operation& op, const std::string& key, bool prior) {
    if (prior) return;
    if (auto q = weak.lock()) q->stateChanged(op, key);
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry e;
    e.operation = operation;
    e.sequence = nextSequence_++;
    e.observer = token;
    entries_.push_back(std::move(e));
    if (!selfHold_) selfHold_ = shared_from_this();
  }
  // It may have finished before the observer was in place.
  if (operation->isFinished()) stateChanged(*operation, kOperationIsFinishedKey);
  requestSchedule(true);
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished) {
  for (const auto& op : operations) addOperation(op);
  if (!waitUntilFinished) return;
  for (const auto& op : operations) {
    if (op) op->waitUntilFinished();
  }
}

std::shared_ptr<Operation> OperationQueue::addOperationWithBlock(std::function<void()> block) {
  auto op = BlockOperation::create(std::move(block));
  addOperation(op);
  return op;
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Operation>> out;
  for (const auto& e : entries_) out.push_back(e.operation);
  return out;
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

long OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxCount_;
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isMain_) return;
    maxCount_ = count;
  }
  requestSchedule();
}

long OperationQueue::effectiveWidthLocked() const {
  if (isMain_) return 1;
  if (maxCount_ < 0) return kSystemOperationWidth;
  return maxCount_;
}

bool OperationQueue::isSuspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    suspended_ = suspended;
  }
  if (!suspended) requestSchedule();
}

std::string OperationQueue::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

void OperationQueue::cancelAllOperations() {
  for (auto& op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  if (isMain_ && Thread::isMainThread()) {
    auto loop = RunLoop::main();
    while (operationCount() > 0 && loop->isAlive()) loop->runOnce(0.01);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  emptied_.wait(lock, [&] { return entries_.empty(); });
}

void OperationQueue::stateChanged(Operation& operation, const std::string& key) {
  if (key == kOperationIsFinishedKey) {
    if (!operation.isFinished()) return;
    std::shared_ptr<OperationQueue> keep;  // released last: the queue may go with it
    std::shared_ptr<Operation> removed;
    std::uint64_t token = 0;
    bool freedRoom;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.operation.get() == &operation; });
      if (it == entries_.end()) return;
      freedRoom = it->started && it->counts;
      if (freedRoom) --running_;
      removed = std::move(it->operation);
      token = it->observer;
      entries_.erase(it);
      if (entries_.empty()) {
        keep = std::move(selfHold_);
        emptied_.notify_all();
      }
    }
    removed->removeStateObserver(token);
    // Only a finish that frees room can let another operation start. (Others would also take
    // over the scheduling from a thread adding a burst, whose operations would then start on
    // workers instead of where they were added.)
    if (freedRoom) requestSchedule();
    return;
  }
  if (key == kOperationIsReadyKey || key == kOperationIsCancelledKey || key == "queuePriority") requestSchedule();
}

void OperationQueue::requestSchedule(bool startHere) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scheduling_) {
      rescheduleRequested_ = true;
      return;
    }
    scheduling_ = true;
  }
  // One thread schedules at a time; others leave a request instead of waiting, so nobody
  // blocks here while holding an operation's own lock.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rescheduleRequested_ = false;
    }
    scheduleOnce(startHere);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!rescheduleRequested_) {
      scheduling_ = false;
      return;
    }
  }
}

void OperationQueue::scheduleOnce(bool startHere) {
  for (;;) {
    struct Candidate {
      std::shared_ptr<Operation> op;
      std::uint64_t sequence;
      long priority;
      bool counts;
    };
    std::vector<Candidate> candidates;
    bool full;
    bool unbounded;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (suspended_) return;
      full = running_ >= effectiveWidthLocked();
      // Under the system's width an operation that starts without blocking holds no thread while
      // it runs (it waits for the network, say): it does not count against that width.
      unbounded = maxCount_ < 0 && !isMain_;
      if (full && !unbounded) return;
      for (const auto& e : entries_) {
        if (!e.started) candidates.push_back({e.operation, e.sequence, 0, true});
      }
    }
    if (candidates.empty()) return;
    // Operation state is read without the queue's lock held.
    for (auto& c : candidates) {
      c.priority = static_cast<long>(c.op->queuePriority());
      c.counts = !(unbounded && c.op->startsWithoutBlocking());
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.priority != b.priority ? a.priority > b.priority : a.sequence < b.sequence;
    });
    const Candidate* chosen = nullptr;
    for (const auto& c : candidates) {
      if ((!full || !c.counts) && c.op->isReady()) {
        chosen = &c;
        break;
      }
    }
    if (!chosen) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (suspended_) return;
      if (chosen->counts && running_ >= effectiveWidthLocked()) continue;  // filled meanwhile: choose again
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.sequence == chosen->sequence; });
      if (it == entries_.end() || it->started) continue;
      it->started = true;
      it->counts = chosen->counts;
      if (it->counts) ++running_;
    }
    launch(chosen->op, chosen->sequence, startHere);
  }
}

void OperationQueue::launch(const std::shared_ptr<Operation>& operation, std::uint64_t sequence, bool startHere) {
  auto self = shared_from_this();
  auto task = [self, operation, sequence] {
    // A dependency added after the choice and before this moment still holds.
    if (!operation->isReady()) {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        auto it = std::find_if(self->entries_.begin(), self->entries_.end(),
                               [&](const Entry& e) { return e.sequence == sequence; });
        if (it != self->entries_.end() && it->started) {
          it->started = false;
          if (it->counts) --self->running_;
        }
      }
      self->requestSchedule();
      return;
    }
    CurrentQueueScope scope(self);
    operation->start();
  };
  if (isMain_) {
    DispatchQueue::main().async(std::move(task));
  } else if (startHere && operation->startsWithoutBlocking()) {
    // Its start only hands the work on (to the network thread, say): a hop through a worker
    // would add a thread switch and nothing else, also for each of a burst (the workers would
    // only wait for each other at the hand-over).
    task();
  } else {
    DispatchQueue::global().async(std::move(task));
  }
}

}  // namespace platform
