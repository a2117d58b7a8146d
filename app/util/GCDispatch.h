#pragma once

// A small object layer over dispatch queues: a labelled queue wrapper that runs blocks singly or
// as an ordered chain with a completion on the main queue, and class-level helpers for the main
// and background queues with delayed, repeated, once-only and condition-gated execution.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"

class GCDispatchQueue {
 public:
  using Block = std::function<void()>;

  // Wraps an existing queue; the label is the queue's own.
  explicit GCDispatchQueue(platform::DispatchQueue queue);
  // A new queue: concurrent for concurrency 1, serial for any other value.
  explicit GCDispatchQueue(std::string label, std::int32_t concurrency = 0);

  static std::shared_ptr<GCDispatchQueue> mainQueue();
  static std::shared_ptr<GCDispatchQueue> backgroundQueue();
  static platform::DispatchQueue::Attribute dispatchAttrFromConcurrency(std::int32_t concurrency);
  static bool currentQueueIsMainQueue();

  const platform::DispatchQueue& internalQueue() const { return queue_; }
  const std::string& label() const { return label_; }

  // Runs the block asynchronously on the queue, then the completion (if any) on the main queue.
  void performBlock(Block block, Block completion = nullptr) const;
  // Runs the blocks one after another in order, each only after the one before has finished
  // (with a pass through the main queue between two), then the completion on the main queue.
  void performBlocks(std::vector<Block> blocks, Block completion = nullptr) const;

  // Same queue and same label.
  bool isEqual(const GCDispatchQueue& other) const { return queue_ == other.queue_ && label_ == other.label_; }

 private:
  platform::DispatchQueue queue_;
  std::string label_;
};

// The done value of a once-token: a token starts at 0 and holds kGCDispatchOnceDone once its
// block has been handed on.
inline constexpr std::int64_t kGCDispatchOnceDone = -1;
using GCDispatchOnceToken = std::atomic<std::int64_t>;

class GCDispatch {
 public:
  using Block = GCDispatchQueue::Block;

  static void performBlockInMainQueue(Block block, Block completion = nullptr);
  static void performBlocksInMainQueue(std::vector<Block> blocks, Block completion = nullptr);
  static void performBlockInBackgroundQueue(Block block, Block completion = nullptr);
  static void performBlocksInBackgroundQueue(std::vector<Block> blocks, Block completion = nullptr);

  // After `delay` seconds on the one clock, on the wrapper's queue.
  static void performBlockAfterDelay(Block block, const GCDispatchQueue& queue, double delay);
  static void performBlockInMainQueueAfterDelay(Block block, double delay);

  // block(0 ... count-1) on the wrapper's queue; returns when all have run. Called from a block
  // already running on that queue (the main queue from the main thread included), the
  // iterations run in order on the caller instead of waiting on itself.
  static void performBlockNumberOfTimes(const std::function<void(std::size_t)>& block, const GCDispatchQueue& queue,
                                        std::int64_t count);
  static void performBlockInMainQueueNumberOfTimes(const std::function<void(std::size_t)>& block, std::int64_t count);

  // Evaluates the condition now and then once a second (on the one clock) on a queue of its
  // own, and runs the block on the wrapper's queue once it holds. No thread waits meanwhile.
  static void performBlockWhen(Block block, std::shared_ptr<GCDispatchQueue> queue, std::function<bool()> condition);
  static void performBlockInMainQueueWhen(Block block, std::function<bool()> condition);

  // Runs the block on the main queue (at once when called on the main thread) the first time
  // the token is used; the token keeps that it was used, so later calls with it do nothing.
  // Answers whether this call ran (or queued) the block.
  static bool performBlockOnceInMainQueueWithToken(Block block, GCDispatchOnceToken& token);

  // The queue the conditions are evaluated on ("GCDispatch.conditionalEvaluationQueue").
  static const std::shared_ptr<GCDispatchQueue>& conditionQueue();
};
