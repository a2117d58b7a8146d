/*
 * Wraps dispatch queues so callers can run work on a chosen queue and be called back on the main
 * queue. performBlock is the core step: it runs a block on the wrapped queue and then posts the
 * completion to the main queue. performBlocks chains such steps one after another, and the
 * GCDispatch helpers pick the shared main or background wrapper. Condition waits poll on their own
 * shared queue, and the once helper is guarded by an atomic token.
 */
#include "app/util/GCDispatch.h"

#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/Thread.h"

GCDispatchQueue::GCDispatchQueue(platform::DispatchQueue queue) : queue_(std::move(queue)), label_(queue_.label()) {}

GCDispatchQueue::GCDispatchQueue(std::string label, std::int32_t concurrency)
    : queue_(label, dispatchAttrFromConcurrency(concurrency)), label_(std::move(label)) {}

std::shared_ptr<GCDispatchQueue> GCDispatchQueue::mainQueue() {
  // Function-local statics are created once, thread-safely, and the same wrapper is returned to
  // every caller.
  static const auto queue = std::make_shared<GCDispatchQueue>(platform::DispatchQueue::main());
  return queue;
}

std::shared_ptr<GCDispatchQueue> GCDispatchQueue::backgroundQueue() {
  static const auto queue =
      std::make_shared<GCDispatchQueue>(platform::DispatchQueue::global(platform::DispatchQueue::Priority::Background));
  return queue;
}

platform::DispatchQueue::Attribute GCDispatchQueue::dispatchAttrFromConcurrency(std::int32_t concurrency) {
  // A concurrency of 1 selects a concurrent queue; every other value, 0 included, selects a serial
  // one.
  return concurrency == 1 ? platform::DispatchQueue::Attribute::Concurrent : platform::DispatchQueue::Attribute::Serial;
}

bool GCDispatchQueue::currentQueueIsMainQueue() { return platform::Thread::isMainThread(); }

void GCDispatchQueue::performBlock(Block block, Block completion) const {
  queue_.async([block = std::move(block), completion = std::move(completion)] {
    if (block) block();
    // The completion is posted even when the block is empty, and it always goes to the main queue,
    // whatever queue ran the block.
    if (completion) platform::DispatchQueue::main().async(completion);
  });
}

namespace {

struct BlockChain {
  std::vector<GCDispatchQueue::Block> blocks;
  GCDispatchQueue::Block completion;
  std::size_t next = 0;
};

// One step of a chain: runs the next block on the queue with the following step as its
// completion (so on the main queue), or the chain's completion after the last block.
void runChainStep(const GCDispatchQueue& queue, const std::shared_ptr<BlockChain>& chain) {
  if (chain->next >= chain->blocks.size()) {
    if (chain->completion) platform::DispatchQueue::main().async(chain->completion);
    return;
  }
  GCDispatchQueue::Block current = chain->blocks[chain->next++];
  // The next block is enqueued only after the previous one has finished and its completion has run
  // on the main queue. So the blocks run strictly in order even on a concurrent queue, with a
  // main-queue hop between each pair.
  queue.performBlock(std::move(current), [queue, chain] { runChainStep(queue, chain); });
}

}  // namespace

void GCDispatchQueue::performBlocks(std::vector<Block> blocks, Block completion) const {
  // Every step's closure shares the chain, which keeps it alive until the final completion is
  // posted.
  auto chain = std::make_shared<BlockChain>(BlockChain{std::move(blocks), std::move(completion)});
  // The wrapper is copied into the closure, so the chain does not depend on this object outliving
  // the call.
  queue_.async([queue = *this, chain] { runChainStep(queue, chain); });
}

void GCDispatch::performBlockInMainQueue(Block block, Block completion) {
  GCDispatchQueue::mainQueue()->performBlock(std::move(block), std::move(completion));
}
void GCDispatch::performBlocksInMainQueue(std::vector<Block> blocks, Block completion) {
  GCDispatchQueue::mainQueue()->performBlocks(std::move(blocks), std::move(completion));
}
void GCDispatch::performBlockInBackgroundQueue(Block block, Block completion) {
  GCDispatchQueue::backgroundQueue()->performBlock(std::move(block), std::move(completion));
}
void GCDispatch::performBlocksInBackgroundQueue(std::vector<Block> blocks, Block completion) {
  GCDispatchQueue::backgroundQueue()->performBlocks(std::move(blocks), std::move(completion));
}

void GCDispatch::performBlockAfterDelay(Block block, const GCDispatchQueue& queue, double delay) {
  // An empty block is dropped here rather than scheduled.
  if (block) queue.internalQueue().after(delay, std::move(block));
}
void GCDispatch::performBlockInMainQueueAfterDelay(Block block, double delay) {
  performBlockAfterDelay(std::move(block), *GCDispatchQueue::mainQueue(), delay);
}

void GCDispatch::performBlockNumberOfTimes(const std::function<void(std::size_t)>& block, const GCDispatchQueue& queue,
                                           std::int64_t count) {
  if (!block || count <= 0) return;
  auto iterations = static_cast<std::size_t>(count);
  // When the caller is already on the target queue, the iterations run inline in index order
  // instead of being applied to that queue.
  if (queue.internalQueue().isCurrent()) {
    for (std::size_t i = 0; i < iterations; ++i) block(i);
    return;
  }
  queue.internalQueue().apply(iterations, block);
}
void GCDispatch::performBlockInMainQueueNumberOfTimes(const std::function<void(std::size_t)>& block,
                                                      std::int64_t count) {
  performBlockNumberOfTimes(block, *GCDispatchQueue::mainQueue(), count);
}

const std::shared_ptr<GCDispatchQueue>& GCDispatch::conditionQueue() {
  // Concurrency 1 makes this a concurrent queue, so several waits may evaluate their conditions at
  // the same time.
  static const auto queue = std::make_shared<GCDispatchQueue>("GCDispatch.conditionalEvaluationQueue", 1);
  return queue;
}

namespace {

void pollCondition(std::shared_ptr<GCDispatch::Block> block, std::shared_ptr<GCDispatchQueue> queue,
                   std::shared_ptr<std::function<bool()>> condition) {
  // The condition is evaluated on the condition queue, not on the target queue. Once it is true,
  // the block goes to the target queue with no completion; otherwise it is checked again after
  // 1.0. A condition that never becomes true keeps rescheduling itself.
  if ((*condition)()) {
    queue->performBlock(*block);
    return;
  }
  GCDispatch::conditionQueue()->internalQueue().after(
      1.0, [block, queue, condition] { pollCondition(block, queue, condition); });
}

}  // namespace

void GCDispatch::performBlockWhen(Block block, std::shared_ptr<GCDispatchQueue> queue,
                                  std::function<bool()> condition) {
  if (!block || !queue || !condition) return;
  // The block and the condition are held by shared pointers, so each re-poll copies only the
  // pointers.
  auto b = std::make_shared<Block>(std::move(block));
  auto c = std::make_shared<std::function<bool()>>(std::move(condition));
  conditionQueue()->internalQueue().async([b, queue = std::move(queue), c] { pollCondition(b, queue, c); });
}
void GCDispatch::performBlockInMainQueueWhen(Block block, std::function<bool()> condition) {
  performBlockWhen(std::move(block), GCDispatchQueue::mainQueue(), std::move(condition));
}

bool GCDispatch::performBlockOnceInMainQueueWithToken(Block block, GCDispatchOnceToken& token) {
  std::int64_t expected = token.load();
  // Only the caller whose compare-exchange moves the token to done goes on; a later caller, or one
  // that loses the race, gets false and runs nothing.
  if (expected == kGCDispatchOnceDone || !token.compare_exchange_strong(expected, kGCDispatchOnceDone)) return false;
  // The winner returns true even with an empty block, and the token is spent either way.
  if (!block) return true;
  platform::runOnMain(std::move(block));
  return true;
}
