/*
 * Implements dispatch queues on one process-wide worker pool and the main run loop. Global queues
 * hand blocks straight to the pool at their priority. Private queues keep an item list in Impl:
 * schedule() moves items to the pool as the serial, concurrent, barrier and suspend rules allow,
 * and finished() calls it again after each block. Main-queue blocks go to the main run loop, and a
 * MainQueueBatch can hold them per thread. A thread-local stack of running queues lets sync on the
 * current queue run inline and answers isCurrent. Delayed blocks use timers on their own run-loop
 * thread, and groups count entered blocks under a mutex.
 */
#include "platform/dispatch/DispatchQueue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "platform/dispatch/Internal.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Sandbox.h"

namespace platform {

namespace {

constexpr int kPriorityLevels = 4;  // high, default, low, background

// Gives a priority its slot in WorkerPool's queues, where slot 0 is taken first; the trailing
// return covers values outside the enum.
int priorityIndex(DispatchQueue::Priority p) {
  switch (p) {
    case DispatchQueue::Priority::High: return 0;
    case DispatchQueue::Priority::Default: return 1;
    case DispatchQueue::Priority::Low: return 2;
    case DispatchQueue::Priority::Background: return 3;
  }
  return 1;
}

// Worker threads shared by every queue. Up to one per core starts as soon as a block waits for
// a thread; beyond that a thread is added only when the busy ones stop taking blocks for a
// moment, so a block that waits for another block cannot starve the pool, while a burst of
// short blocks does not start a thread for each.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static auto* pool = new WorkerPool;  // never destroyed: workers outlive static destruction
    return *pool;
  }

  // Decides under the lock how the new block gets a thread. If idle workers are at least as many
  // as queued blocks, one is woken; otherwise a worker starts while below eagerThreads_; otherwise
  // the watcher starts once; after that it is only nudged. Example: with 8 eager threads all
  // running and none idle, a ninth block goes to the watcher and does not start a thread.
  void submit(std::function<void()> task, int priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    queues_[priority].push_back(std::move(task));
    ++queued_;
    if (queued_ <= idle_) {
      cv_.notify_one();
    } else if (threads_ < eagerThreads_) {
      startThreadLocked();
    } else if (!watching_) {
      watching_ = true;
      std::thread([this] { watch(); }).detach();
    } else {
      watchCv_.notify_one();
    }
  }

 private:
  // The watcher adds no worker once threads_ reaches this count.
  static constexpr int kMaxThreads = 256;
  // How long every busy worker may go without taking a waiting block before one more starts.
  static constexpr auto kStall = std::chrono::milliseconds(1);

  // Caller holds mutex_; threads_ counts the worker before it runs, so the next submit already
  // sees it.
  void startThreadLocked() {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

  // Adds a thread whenever blocks wait and no worker took one for kStall.
  void watch() {
    pthread_setname_np(pthread_self(), "dispatch-watch");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Nothing waits unserved, or the cap is reached: sleep until submit nudges again.
      if (queued_ <= idle_ || threads_ >= kMaxThreads) {
        watchCv_.wait(lock);
        continue;
      }
      // Snapshot of taken_, so after the timed wait the watcher can tell whether any worker took a
      // block meanwhile; a nudge from submit also ends the wait early, and the check then runs at
      // once.
      const std::uint64_t seen = taken_;
      watchCv_.wait_for(lock, kStall);
      if (taken_ == seen && queued_ > idle_ && threads_ < kMaxThreads) startThreadLocked();
    }
  }

  void work() {
    pthread_setname_np(pthread_self(), "dispatch-worker");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // idle_ tells submit whether a notify is enough. A worker idle for 30 seconds with nothing
      // queued exits and gives up its place in threads_; a spurious or early wake just loops.
      while (queued_ == 0) {
        ++idle_;
        auto status = cv_.wait_for(lock, std::chrono::seconds(30));
        --idle_;
        if (status == std::cv_status::timeout && queued_ == 0) {
          --threads_;
          return;
        }
      }
      std::function<void()> task;
      // Scans from slot 0, so higher priorities always go first; queued_ above zero means one
      // deque holds a block.
      for (auto& q : queues_) {
        if (!q.empty()) {
          task = std::move(q.front());
          q.pop_front();
          break;
        }
      }
      --queued_;
      ++taken_;
      // Runs the block without the lock so other workers and submits go on; task is reset before
      // relocking, so its captures are destroyed outside mutex_.
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queues_[kPriorityLevels];
  int queued_ = 0;
  int idle_ = 0;
  int threads_ = 0;
  // At least 2, even when hardware_concurrency reports 0 or 1.
  const int eagerThreads_ = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::condition_variable watchCv_;
  bool watching_ = false;
  std::uint64_t taken_ = 0;  // blocks taken by workers so far
};

// Queues whose blocks this thread is running, innermost last; nested sync calls push further
// entries.
thread_local std::vector<const DispatchQueue::Impl*> t_queueStack;

// The push and pop are tied to scope, so the stack stays balanced when a block throws.
struct QueueScope {
  explicit QueueScope(const DispatchQueue::Impl* q) { t_queueStack.push_back(q); }
  ~QueueScope() { t_queueStack.pop_back(); }
};

bool stackContains(const DispatchQueue::Impl* q) {
  return std::find(t_queueStack.begin(), t_queueStack.end(), q) != t_queueStack.end();
}

// The loop that times `after` blocks for every queue but main, made on first use.
std::atomic<bool> g_timerLoopMade{false};
// The function-local static starts the timer thread exactly once, even with concurrent first
// callers; the flag lets resetDispatchTimers skip making the loop just to empty it.
std::shared_ptr<RunLoop> timerLoop() {
  static std::shared_ptr<RunLoop> loop = [] {
    auto thread = Thread::create([] { RunLoop::current()->run(); });
    thread->setName("dispatch-timers");
    thread->start();
    g_timerLoopMade = true;
    return thread->runLoop();
  }();
  return loop;
}

}  // namespace

// Shared state of one queue. Items wait in `items` until schedule() admits them. `running` counts
// admitted blocks. exclusiveRunning marks that an exclusive block (any block of a serial queue, or
// a barrier) is among them; while it is set nothing else is admitted.
struct DispatchQueue::Impl : std::enable_shared_from_this<DispatchQueue::Impl> {
  enum class Kind { Main, Global, Private };

  // Lets a sync caller block on its own thread until schedule() gives it its turn; `open` covers
  // spurious wake-ups and a notify that comes before the wait starts.
  struct SyncGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  struct Item {
    std::function<void()> block;
    bool barrier = false;
    std::shared_ptr<SyncGate> gate;  // a sync caller waiting for its turn
  };

  Impl(Kind k, std::string l, bool c, int p) : kind(k), label(std::move(l)), concurrent(c), priority(p) {}

  const Kind kind;
  const std::string label;
  const bool concurrent;
  const int priority;

  std::mutex mutex;
  std::deque<Item> items;
  int running = 0;
  bool exclusiveRunning = false;
  int suspendCount = 0;

  // On a serial queue every item is exclusive, so serial queues and barriers share one path.
  bool exclusive(const Item& item) const { return item.barrier || !concurrent; }

  void enqueue(Item item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.push_back(std::move(item));
    }
    schedule();
  }

  // Admits items in order while the queue is not suspended and no exclusive block runs.
  // Non-exclusive items are taken in a row; an exclusive one only when running is 0, and it ends
  // the scan. Example: a concurrent queue holding A, B, barrier C, D admits A and B; C waits until
  // both finish, and D waits for C. Launching happens after the lock is dropped.
  void schedule() {
    std::vector<Item> launch;
    {
      std::lock_guard<std::mutex> lock(mutex);
      while (suspendCount == 0 && !exclusiveRunning && !items.empty()) {
        bool excl = exclusive(items.front());
        if (excl) {
          if (running > 0) break;
          exclusiveRunning = true;
        }
        ++running;
        launch.push_back(std::move(items.front()));
        items.pop_front();
        if (excl) break;
      }
    }
    for (auto& item : launch) {
      // A sync item is already counted in running; opening the gate lets its waiting caller run it
      // on its own thread, and that caller calls finished().
      if (item.gate) {
        std::lock_guard<std::mutex> lock(item.gate->mutex);
        item.gate->open = true;
        item.gate->cv.notify_all();
        continue;
      }
      bool excl = exclusive(item);
      // The pool task holds a shared_ptr to the queue, so the queue lives while any of its blocks
      // remain.
      auto self = shared_from_this();
      WorkerPool::shared().submit(
          [self, excl, block = std::move(item.block)]() mutable {
            // Done calls finished() even when the block throws, so running and exclusiveRunning
            // are never left set. It is declared before the scope, so the stack entry is popped
            // and the block reset before finished() admits the next item.
            struct Done {
              Impl* q;
              bool excl;
              ~Done() { q->finished(excl); }
            } done{self.get(), excl};
            QueueScope scope(self.get());
            block();
            block = nullptr;
          },
          priority);
    }
  }

  // Called once per admitted block; calling schedule() here is what starts the next items after a
  // serial or barrier block ends.
  void finished(bool excl) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --running;
      if (excl) exclusiveRunning = false;
    }
    schedule();
  }

  // A concurrent, non-barrier sync runs at once only when nothing is queued, so it never overtakes
  // earlier async items. Otherwise the caller enqueues a gated item, keeps its place in the order,
  // and waits for schedule() to open the gate.
  void runSync(const std::function<void()>& block, bool barrier) {
    if (concurrent && !barrier) {
      // Nothing waits before it and no barrier runs: its turn is now, without a gate to open.
      std::unique_lock<std::mutex> lock(mutex);
      if (suspendCount == 0 && !exclusiveRunning && items.empty()) {
        ++running;
        lock.unlock();
        struct Done {
          Impl* q;
          ~Done() { q->finished(false); }
        } done{this};
        QueueScope scope(this);
        block();
        return;
      }
    }
    Item item;
    item.barrier = barrier;
    item.gate = std::make_shared<SyncGate>();
    auto gate = item.gate;
    // excl is taken before the item is moved into the queue.
    bool excl = exclusive(item);
    enqueue(std::move(item));
    {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    struct Done {
      Impl* q;
      bool excl;
      ~Done() { q->finished(excl); }
    } done{this, excl};
    QueueScope scope(this);
    block();
  }
};

namespace {

// A leaked heap shared_ptr, never destroyed during static teardown, so shared_from_this works for
// DispatchQueue::main() at any time.
DispatchQueue::Impl* mainImpl() {
  static auto* impl = new std::shared_ptr<DispatchQueue::Impl>(
      std::make_shared<DispatchQueue::Impl>(DispatchQueue::Impl::Kind::Main, "com.apple.main-thread", false, 0));
  return impl->get();
}

// Four concurrent global queues, one per pool slot; the index must come from priorityIndex, 0 to
// 3.
std::shared_ptr<DispatchQueue::Impl> globalImpl(int index) {
  static auto* impls = new std::vector<std::shared_ptr<DispatchQueue::Impl>>{
      std::make_shared<DispatchQueue::Impl>(DispatchQueue::Impl::Kind::Global, "com.apple.root.user-initiated-qos",
                                            true, 0),
      std::make_shared<DispatchQueue::Impl>(DispatchQueue::Impl::Kind::Global, "com.apple.root.default-qos", true, 1),
      std::make_shared<DispatchQueue::Impl>(DispatchQueue::Impl::Kind::Global, "com.apple.root.utility-qos", true, 2),
      std::make_shared<DispatchQueue::Impl>(DispatchQueue::Impl::Kind::Global, "com.apple.root.background-qos", true,
                                            3),
  };
  return (*impls)[static_cast<size_t>(index)];
}

// `after` blocks of a finished test must not fire into the next one.
void resetDispatchTimers() {
  // With no timer loop ever made, the reset does not start the timer thread.
  if (!g_timerLoopMade) return;
  for (auto& t : RunLoopAccess::timers(*timerLoop())) t->invalidate();
}

// Registers the reset hook while statics are initialised.
struct Initializer {
  Initializer() { registerProcessReset(&resetDispatchTimers); }
} g_initializer;

// Main-queue blocks held by a MainQueueBatch of this thread.
struct HeldMainBlocks {
  int depth = 0;
  std::vector<std::function<void()>> blocks;
};
thread_local HeldMainBlocks t_heldMain;

// Each main-queue block runs with the main queue on the stack, which isCurrent and
// currentQueueLabel read.
void postToMain(std::function<void()> block) {
  const DispatchQueue::Impl* q = mainImpl();
  RunLoop::main()->perform([q, block = std::move(block)] {
    QueueScope scope(q);
    block();
  });
}

// Hands this thread's held main blocks to the main loop. A single block is posted alone; several
// go as one posted block that runs them in order. The list is swapped out first, so t_heldMain is
// empty before anything is posted.
void handOverHeldMainBlocks() {
  if (t_heldMain.blocks.empty()) return;
  std::vector<std::function<void()>> blocks;
  blocks.swap(t_heldMain.blocks);
  if (blocks.size() == 1) {
    postToMain(std::move(blocks.front()));
    blocks.clear();
    t_heldMain.blocks.swap(blocks);  // the emptied list keeps its room for the next batch
    return;
  }
  const DispatchQueue::Impl* q = mainImpl();
  // The blocks (and all they hold: an operation, a caller's objects) go with the posted block
  // only: kept here as well, they would be destroyed on this thread whenever main ran them first.
  RunLoop::main()->perform([q, blocks = std::move(blocks)]() mutable {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      try {
        QueueScope scope(q);
        blocks[i]();
      } catch (...) {
        // The rest still run, each as its own block, as if they had been posted one by one.
        for (std::size_t j = i + 1; j < blocks.size(); ++j) postToMain(std::move(blocks[j]));
        // After the rest are reposted, the exception still leaves this posted block.
        throw;
      }
    }
  });
}

}  // namespace

// Nested batches only raise depth; only the outermost destructor hands blocks over.
MainQueueBatch::MainQueueBatch() { ++t_heldMain.depth; }

MainQueueBatch::~MainQueueBatch() {
  if (--t_heldMain.depth == 0) handOverHeldMainBlocks();
}

DispatchQueue::DispatchQueue(std::string label, Attribute attribute)
    : impl_(std::make_shared<Impl>(Impl::Kind::Private, std::move(label), attribute == Attribute::Concurrent, 1)) {}

DispatchQueue DispatchQueue::main() { return DispatchQueue(mainImpl()->shared_from_this()); }

DispatchQueue DispatchQueue::global(Priority priority) { return DispatchQueue(globalImpl(priorityIndex(priority))); }

// Example: 1 or 2 maps to High, 0 to Default, -1 and -2 to Low, -3 and below to Background.
DispatchQueue DispatchQueue::global(long priority) {
  if (priority >= 1) return global(Priority::High);
  if (priority >= 0) return global(Priority::Default);
  if (priority >= -2) return global(Priority::Low);
  return global(Priority::Background);
}

const std::string& DispatchQueue::label() const { return impl_->label; }
bool DispatchQueue::isMain() const { return impl_->kind == Impl::Kind::Main; }
bool DispatchQueue::isConcurrent() const { return impl_->concurrent; }

// A null block is dropped. Main blocks are held while a batch is open on this thread, and posted
// otherwise. Global blocks go straight to the pool with no per-queue state. Private blocks go
// through Impl's ordering.
void DispatchQueue::async(std::function<void()> block) const {
  if (!block) return;
  if (impl_->kind == Impl::Kind::Main) {
    if (t_heldMain.depth > 0) {
      if (t_heldMain.blocks.capacity() == 0) t_heldMain.blocks.reserve(4);  // a batch's usual few
      t_heldMain.blocks.push_back(std::move(block));
      return;
    }
    postToMain(std::move(block));
    return;
  }
  // Work handed to another queue may post to main itself: what this thread holds for main was
  // posted first, and reaches it first.
  handOverHeldMainBlocks();
  if (impl_->kind == Impl::Kind::Global) {
    auto q = impl_;
    WorkerPool::shared().submit(
        [q, block = std::move(block)] {
          QueueScope scope(q.get());
          block();
        },
        q->priority);
    return;
  }
  Impl::Item item;
  item.block = std::move(block);
  impl_->enqueue(std::move(item));
}

void DispatchQueue::barrierAsync(std::function<void()> block) const {
  if (!block) return;
  // Main and global queues have no barriers, so the block runs as a plain async.
  if (impl_->kind != Impl::Kind::Private) return async(std::move(block));
  handOverHeldMainBlocks();  // as async does
  Impl::Item item;
  item.block = std::move(block);
  item.barrier = true;
  impl_->enqueue(std::move(item));
}

// From a background thread, sync on main blocks in performAndWait until the main loop has run the
// block. The lambda captures by reference because the caller waits for it.
static void syncImpl(const std::shared_ptr<DispatchQueue::Impl>& q, const std::function<void()>& block, bool barrier) {
  if (!block) return;
  using Kind = DispatchQueue::Impl::Kind;
  if (q->kind == Kind::Main) {
    handOverHeldMainBlocks();  // blocks posted before this one run before it
    if (callerIsMainThread()) {
      QueueScope scope(q.get());
      block();
      return;
    }
    RunLoop::main()->performAndWait(
        [&] {
          QueueScope scope(q.get());
          block();
        },
        {kRunLoopCommonModes});
    return;
  }
  if (q->kind == Kind::Global || stackContains(q.get())) {
    // Global queues have no order to wait for; a queue the caller already runs on would
    // otherwise wait for itself.
    QueueScope scope(q.get());
    block();
    return;
  }
  // Private queue, not yet on this thread's stack.
  q->runSync(block, barrier);
}

void DispatchQueue::sync(const std::function<void()>& block) const { syncImpl(impl_, block, false); }
void DispatchQueue::barrierSync(const std::function<void()>& block) const { syncImpl(impl_, block, true); }

// Main-queue timers run the block on the main loop itself. Other queues' timers fire on the timer
// thread and only pass the block on with async, so the block does not run on the timer thread.
void DispatchQueue::after(double seconds, std::function<void()> block) const {
  if (!block) return;
  if (impl_->kind == Impl::Kind::Main) {
    const Impl* q = impl_.get();
    auto timer = Timer::create(seconds, false, [q, block = std::move(block)](Timer&) {
      QueueScope scope(q);
      block();
    });
    RunLoop::main()->addTimer(timer, kRunLoopCommonModes);
    return;
  }
  DispatchQueue target = *this;
  auto timer = Timer::create(seconds, false, [target, block = std::move(block)](Timer&) { target.async(block); });
  timerLoop()->addTimer(timer, kRunLoopCommonModes);
}

// On a serial queue all iterations run in one sync block. On a concurrent one, the caller and up
// to cores-1 helper blocks pull indices from a shared atomic counter, and the caller waits until
// done reaches n. Example: 10 iterations on 4 cores start 3 helpers; each of the 4 loops takes the
// next index until fetch_add returns 10 or more.
void DispatchQueue::apply(std::size_t iterations, const std::function<void(std::size_t)>& block) const {
  if (iterations == 0 || !block) return;
  if (!impl_->concurrent) {
    sync([&] {
      for (std::size_t i = 0; i < iterations; ++i) block(i);
    });
    return;
  }
  struct State {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t n = 0;
    // Points at the caller's block. apply does not return before done reaches n, and a helper that
    // starts late only sees an index of n or more and calls nothing.
    const std::function<void(std::size_t)>* block = nullptr;
    std::mutex mutex;
    std::condition_variable cv;
    void work() {
      for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        (*block)(i);
        // The thread that completes the last iteration notifies under the mutex, so the caller
        // cannot miss it between its check and its wait.
        if (done.fetch_add(1) + 1 == n) {
          std::lock_guard<std::mutex> lock(mutex);
          cv.notify_all();
        }
      }
    }
  };
  auto state = std::make_shared<State>();
  state->n = iterations;
  state->block = &block;
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // iterations is at least 1 here, so min(...) is at least 1 and the subtraction cannot wrap.
  std::size_t helpers = std::min(iterations, cores) - 1;
  for (std::size_t k = 0; k < helpers; ++k) async([state] { state->work(); });
  {
    // The caller's share runs with this queue on its stack, so a nested sync on the same queue
    // runs inline.
    QueueScope scope(impl_.get());
    state->work();
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done.load() == state->n; });
}

// Only counts: blocks already admitted keep running, and schedule() admits nothing while the count
// is above zero.
void DispatchQueue::suspend() const {
  if (impl_->kind != Impl::Kind::Private) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  ++impl_->suspendCount;
}

// Extra resumes stop at zero. schedule() starts the items that queued while the queue was
// suspended.
void DispatchQueue::resume() const {
  if (impl_->kind != Impl::Kind::Private) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->suspendCount > 0) --impl_->suspendCount;
  }
  impl_->schedule();
}

bool DispatchQueue::isCurrent() const {
  if (stackContains(impl_.get())) return true;
  return impl_->kind == Impl::Kind::Main && t_queueStack.empty() && callerIsMainThread();
}

std::string DispatchQueue::currentQueueLabel() {
  if (!t_queueStack.empty()) return t_queueStack.back()->label;
  if (callerIsMainThread()) return mainImpl()->label;
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Groups

struct DispatchGroup::State : ClockWakeable {
  std::mutex mutex;
  std::condition_variable cv;
  // count is entered blocks not yet left; notifies holds the blocks to post when it next reaches
  // zero.
  long count = 0;
  std::vector<std::pair<DispatchQueue, std::function<void()>>> notifies;
  bool registered = false;
  // Wakes timed waiters when a manual clock moves, so they check the deadline again.
  void clockMoved() override {
    std::lock_guard<std::mutex> lock(mutex);
    cv.notify_all();
  }
};

DispatchGroup::DispatchGroup() : state_(std::make_shared<State>()) {}

void DispatchGroup::enter() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->count;
}

// Notify blocks are swapped out under the lock and posted after it, so a notify block may use the
// group itself.
void DispatchGroup::leave() const {
  std::vector<std::pair<DispatchQueue, std::function<void()>>> ready;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->count == 0) return;
    if (--state_->count == 0) {
      ready.swap(state_->notifies);
      state_->cv.notify_all();
    }
  }
  for (auto& [queue, block] : ready) queue.async(std::move(block));
}

void DispatchGroup::async(const DispatchQueue& queue, std::function<void()> block) const {
  enter();
  DispatchGroup group = *this;
  queue.async([group, block = std::move(block)] {
    // Leaves in a destructor, so the count drops even when the block throws; the copied group
    // shares the same state.
    struct Leave {
      const DispatchGroup& g;
      ~Leave() { g.leave(); }
    } leave{group};
    if (block) block();
  });
}

// count is checked and the block stored under the same lock leave takes, so a notify is either in
// the list the last leave takes or posted at once.
void DispatchGroup::notify(const DispatchQueue& queue, std::function<void()> block) const {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifies.emplace_back(queue, std::move(block));
      return;
    }
  }
  queue.async(std::move(block));
}

// The deadline is on Clock::current()'s monotonic time. Each pass waits at most an hour, or a full
// hour under a manual clock, where clockMoved wakes it, then checks count and time again. Example:
// timeout 2.5 at monotonic 100 gives deadline 102.5; a wake at 101 waits again for at most 1.5.
bool DispatchGroup::wait(double timeoutSeconds) const {
  auto clock = Clock::current();
  double deadline = timeoutSeconds == kDispatchTimeForever ? kDispatchTimeForever
                                                           : clock->monotonic() + std::max(0.0, timeoutSeconds);
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->registered && deadline != kDispatchTimeForever) {
    state_->registered = true;
    // Registration is done with the state's mutex released, because clockMoved takes that mutex.
    lock.unlock();
    registerClockWakeable(state_);  // a manual clock's advance must end a timed wait
    lock.lock();
  }
  for (;;) {
    if (state_->count == 0) return true;
    clock = Clock::current();
    double now = clock->monotonic();
    if (now >= deadline) return false;
    double span = (clock->isManual() || deadline == kDispatchTimeForever) ? 3600.0 : std::min(3600.0, deadline - now);
    state_->cv.wait_for(lock, std::chrono::duration<double>(span));
  }
}

}  // namespace platform
