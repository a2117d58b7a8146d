#include "platform/foundation/Heap.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

void keepFreedHeapMemory() {
  // Setting either value also stops the library from moving them itself.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer bitmaps stay on the heap, where overruns are caught.
void* allocateLargeBlock(std::size_t bytes, bool zeroed) { return zeroed ? std::calloc(1, bytes) : std::malloc(bytes); }
void freeLargeBlock(void* block, std::size_t) { std::free(block); }
void reserveLargeBlocks(std::size_t) {}
#else
namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kKeptLimit = std::size_t(64) << 20;

struct KeptBlock {
  void* block;
  std::size_t length;
  bool zero;  // never handed out yet
};

struct KeptBlocks {
  std::mutex mutex;
  std::vector<KeptBlock> blocks;  // oldest first
  std::size_t bytes = 0;
};

// Never destroyed: bitmaps held by static objects are freed after the end of main.
KeptBlocks& kept() {
  static KeptBlocks* k = new KeptBlocks;
  return *k;
}

std::size_t wholeHugePages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A new mapping of `length` (whole huge pages) at a huge-page boundary; zero-filled.
void* mapLargeBlock(std::size_t length) {
  if (length > SIZE_MAX - kHugePage) return nullptr;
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

}  // namespace

void* allocateLargeBlock(std::size_t bytes, bool zeroed) {
  const std::size_t length = wholeHugePages(bytes);
  if (bytes == 0 || length < bytes) return nullptr;
  {
    KeptBlocks& k = kept();
    std::unique_lock<std::mutex> lock(k.mutex);
    // The newest block of that length, else the front of a longer one (a reserve); any part of a
    // mapping can be unmapped on its own, so the rest stays a block of its own.
    auto found = k.blocks.rend();
    for (auto it = k.blocks.rbegin(); it != k.blocks.rend(); ++it) {
      if (it->length == length) {
        found = it;
        break;
      }
      if (it->length > length && found == k.blocks.rend()) found = it;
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
      if (zeroed && !zero) std::memset(block, 0, bytes);
      return block;
    }
  }
  return mapLargeBlock(length);
}

void freeLargeBlock(void* block, std::size_t bytes) {
  if (!block) return;
  const std::size_t length = wholeHugePages(bytes);
  std::vector<KeptBlock> dropped;
  {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (length <= kKeptLimit) {
      std::size_t drop = 0;
      while (k.bytes + length > kKeptLimit && drop < k.blocks.size()) k.bytes -= k.blocks[drop++].length;
      dropped.assign(k.blocks.begin(), k.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
      k.blocks.erase(k.blocks.begin(), k.blocks.begin() + static_cast<std::ptrdiff_t>(drop));
      k.blocks.push_back({block, length, false});
      k.bytes += length;
    } else {
      dropped.push_back({block, length, false});
    }
  }
  for (const KeptBlock& d : dropped) munmap(d.block, d.length);
}

void reserveLargeBlocks(std::size_t bytes) {
  KeptBlocks& k = kept();
  std::size_t length = wholeHugePages(bytes);
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    length = std::min(length, kKeptLimit - std::min(kKeptLimit, k.bytes));
  }
  if (length == 0) return;
  auto* block = static_cast<volatile unsigned char*>(mapLargeBlock(length));
  if (!block) return;
  for (std::size_t i = 0; i < length; i += 4096) block[i] = 0;
  std::lock_guard<std::mutex> lock(k.mutex);
  k.blocks.push_back({const_cast<unsigned char*>(block), length, true});
  k.bytes += length;
}
#endif

}  // namespace platform
