#include "platform/quartz/BitmapMemory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Heap.h"

namespace platform {

namespace {
std::atomic<bool> g_preparing{false};

// Readying and handing back run one after the other: a release never drops a reserve being made.
const DispatchQueue& memoryQueue() {
  static const auto* queue = new DispatchQueue("com.vantor.tollivance.bitmap-memory", DispatchQueue::Attribute::Serial);
  return *queue;
}
}  // namespace

void BitmapMemory::prepare(std::size_t bytes) {
  static std::once_flag once;
  std::call_once(once, keepFreedHeapMemory);
  if (bytes == 0 || g_preparing.exchange(true)) return;
  // A page's bitmaps are large blocks for the most part (pictures, half-page snapshots); text
  // and small views take about half as much of the heap.
  const std::size_t blockBytes = bytes;
  // Reserved here, so that it comes from this thread's heap; touched and freed on a worker.
  // Allocations made meanwhile may keep the block from merging with the free memory after it:
  // a sixteenth more leaves room for the allocator's headers of the bitmaps carved from it.
  const std::size_t heapBytes = bytes / 2 + bytes / 16;
  auto* block = static_cast<volatile unsigned char*>(std::malloc(heapBytes));
  if (!block) {
    g_preparing = false;
    return;
  }
  memoryQueue().async([block, heapBytes, blockBytes] {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (std::size_t i = 0; i < heapBytes; i += page) block[i] = 0;
    std::free(const_cast<unsigned char*>(block));
    reserveLargeBlocks(blockBytes);
    g_preparing = false;
  });
}

void BitmapMemory::releaseFreeMemory() {
  memoryQueue().async([] {
    malloc_trim(0);
    releaseKeptLargeBlocks(0);
  });
}

namespace {
std::vector<std::function<void()>>& quietReleases() {
  static auto* releases = new std::vector<std::function<void()>>;
  return *releases;
}
}  // namespace

void BitmapMemory::addQuietRelease(std::function<void()> release) {
  if (release) quietReleases().push_back(std::move(release));
}

void BitmapMemory::releaseWhenQuiet() {
  for (const auto& release : quietReleases()) release();
  releaseFreeMemory();
}

bool BitmapMemory::isPreparing() { return g_preparing; }

}  // namespace platform
