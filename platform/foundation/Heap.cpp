#include "platform/foundation/Heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

void keepFreedHeapMemory() {
  // Setting either value also stops the library from moving them itself. Bitmaps readied ahead
  // (BitmapMemory) stay below the threshold; more than that free is memory nothing uses. Free
  // memory between blocks in use is handed back at quiet moments (BitmapMemory::releaseFreeMemory).
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // By default every thread that allocates gets a heap of its own (up to 8 per core), each
  // keeping its own free memory: pictures decoded and requests parsed on a dozen threads left
  // some 30 MB free in theirs. The threads other than the main one share a second heap.
  mallopt(M_ARENA_MAX, 2);
}

namespace {
std::atomic<std::size_t> g_largeInUse{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer bitmaps stay on the heap, where overruns are caught.
void* allocateLargeBlock(std::size_t bytes, bool zeroed) {
  void* block = zeroed ? std::calloc(1, bytes) : std::malloc(bytes);
  if (block) g_largeInUse += bytes;
  return block;
}
void freeLargeBlock(void* block, std::size_t bytes) {
  if (block) g_largeInUse -= bytes;
  std::free(block);
}
void reserveLargeBlocks(std::size_t) {}
void releaseKeptLargeBlocks(std::size_t) {}
namespace {
std::size_t keptLargeBlockBytes() { return 0; }
}  // namespace
#else
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Freed blocks kept beyond what a reserve still expects: a turn's worth of bitmaps freed just
// before the next ones are made. The rest goes back to the system at once.
constexpr std::size_t kKeptBound = std::size_t(8) << 20;
constexpr std::size_t kReserveLimit = std::size_t(32) << 20;

struct KeptBlock {
  void* block;
  std::size_t length;
  bool zero;  // never handed out yet
};

struct KeptBlocks {
  std::mutex mutex;
  std::vector<KeptBlock> blocks;  // oldest first
  std::size_t bytes = 0;
  std::size_t expected = 0;  // of the last reserve, not handed out yet
};

// Never destroyed: bitmaps held by static objects are freed after the end of main.
KeptBlocks& kept() {
  static KeptBlocks* k = new KeptBlocks;
  return *k;
}

std::size_t keptLargeBlockBytes() {
  KeptBlocks& k = kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.bytes;
}

std::size_t roundUp(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) & ~(unit - 1); }

// Whole huge pages only when that adds little: a full-screen bitmap of 2.9 MB rounded to 4 MB
// would hold 1.1 MB that nothing uses. Its first 2 MB still get a huge page.
std::size_t blockLength(std::size_t bytes) {
  const std::size_t huge = roundUp(bytes, kHugePage);
  return huge - bytes <= bytes / 8 ? huge : roundUp(bytes, kPage);
}

// A new mapping of `length` (whole pages), zero-filled; when it spans a huge page, it starts at
// a huge-page boundary and is offered for huge pages.
void* mapLargeBlock(std::size_t length) {
  if (length > SIZE_MAX - kHugePage) return nullptr;
  if (length < kHugePage) {
    void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  // Mapped one huge page longer, then trimmed to an aligned start.
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (at + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
  const std::size_t head = start - at;
  if (head > 0) munmap(raw, head);
  munmap(reinterpret_cast<void*>(start + length), kHugePage - head);
  // Without huge pages (switched off in the kernel) the block works the same, only faulting more.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

// Takes the oldest kept blocks off until what is kept fits the bound; they are to be unmapped.
std::vector<KeptBlock> overBoundLocked(KeptBlocks& k, std::size_t bound) {
  std::size_t drop = 0;
  std::size_t bytes = k.bytes;
  while (bytes > bound && drop < k.blocks.size()) bytes -= k.blocks[drop++].length;
  k.bytes = bytes;
  std::vector<KeptBlock> dropped(k.blocks.begin(), k.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
  k.blocks.erase(k.blocks.begin(), k.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
  return dropped;
}

void unmapAll(const std::vector<KeptBlock>& blocks) {
  for (const KeptBlock& b : blocks) munmap(b.block, b.length);
}

}  // namespace

void* allocateLargeBlock(std::size_t bytes, bool zeroed) {
  const std::size_t length = blockLength(bytes);
  if (bytes == 0 || length < bytes) return nullptr;
  {
    KeptBlocks& k = kept();
    std::unique_lock<std::mutex> lock(k.mutex);
    k.expected -= std::min(k.expected, length);
    // The newest block of that length, else the front of the shortest longer one (a reserve,
    // say); any part of a mapping can be unmapped on its own, so the rest stays a block.
    auto found = k.blocks.rend();
    for (auto it = k.blocks.rbegin(); it != k.blocks.rend(); ++it) {
      if (it->length == length) {
        found = it;
        break;
      }
      if (it->length > length && (found == k.blocks.rend() || it->length < found->length)) found = it;
    }
    if (found != k.blocks.rend()) {
      void* block = found->block;
      const bool zero = found->zero;
      if (found->length == length) {
        k.blocks.erase(std::next(found).base());
      } else {
        found->block = static_cast<char*>(block) + length;
        found->length -= length;
      }
      k.bytes -= length;
      lock.unlock();
      g_largeInUse += length;
      if (zeroed && !zero) std::memset(block, 0, bytes);
      return block;
    }
  }
  void* block = mapLargeBlock(length);
  if (block) g_largeInUse += length;
  return block;
}

void freeLargeBlock(void* block, std::size_t bytes) {
  if (!block) return;
  const std::size_t length = blockLength(bytes);
  g_largeInUse -= length;
  std::vector<KeptBlock> dropped;
  {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.blocks.push_back({block, length, false});
    k.bytes += length;
    dropped = overBoundLocked(k, std::max(kKeptBound, k.expected));
  }
  unmapAll(dropped);
}

void reserveLargeBlocks(std::size_t bytes) {
  KeptBlocks& k = kept();
  const std::size_t wanted = std::min(roundUp(bytes, kPage), kReserveLimit);
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.expected = wanted;
    // What is kept already counts, but for pieces too small for any block.
    std::size_t usable = 0;
    for (const KeptBlock& b : k.blocks)
      if (b.length >= kLargeBlockBytes) usable += b.length;
    if (wanted > usable) length = wanted - usable;
  }
  if (length == 0) return;
  auto* block = static_cast<volatile unsigned char*>(mapLargeBlock(length));
  if (!block) return;
  for (std::size_t i = 0; i < length; i += kPage) block[i] = 0;
  std::vector<KeptBlock> dropped;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.blocks.push_back({const_cast<unsigned char*>(block), length, true});
    k.bytes += length;
    dropped = overBoundLocked(k, std::max(kKeptBound, k.expected));
  }
  unmapAll(dropped);
}

void releaseKeptLargeBlocks(std::size_t bytes) {
  KeptBlocks& k = kept();
  std::vector<KeptBlock> dropped;
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.expected = 0;
    dropped = overBoundLocked(k, bytes);
  }
  unmapAll(dropped);
}
#endif

HeapFigures heapFigures() {
  HeapFigures f;
  const struct mallinfo2 info = mallinfo2();
  f.heapInUse = info.uordblks;
  f.heapFree = info.fordblks;
  f.largeInUse = g_largeInUse;
  f.largeKept = keptLargeBlockBytes();
  return f;
}

}  // namespace platform
