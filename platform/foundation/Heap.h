#pragma once

// The process heap's policy. By default the C library hands freed memory at the top of the heap
// back to the system once more than 128 KB is free, so a screen that loads and drops ten thousand
// records page-faults all of that memory in again on its next load (on this kind of machine the
// faults cost more than the loading); new page bitmaps likewise land in memory already touched.
// Called once at start, before threads are made (the page-flip bitmaps call it too, idempotently).

#include <cstddef>

namespace platform {

// Keeps up to 8 MB of freed heap at its top, serves blocks below 32 MB from the heap, and has
// other threads share one.
void keepFreedHeapMemory();

// Large blocks (bitmaps): a mapping each, in whole pages (whole 2 MB when that adds at most an
// eighth); from 2 MB on, 2 MB-aligned and offered for huge pages. A fresh 4 KB page costs a fault
// of about 10 µs on this kind of machine: a new full-screen bitmap took 8 ms of faults. Freed
// blocks are kept for reuse up to 8 MB, or what the last reserve still expects; the rest is unmapped.
inline constexpr std::size_t kLargeBlockBytes = std::size_t(1) << 20;
// nullptr when out of memory. zeroed: every byte 0, else the contents are unspecified.
void* allocateLargeBlock(std::size_t bytes, bool zeroed);
// bytes: as given to allocateLargeBlock.
void freeLargeBlock(void* block, std::size_t bytes);
// Maps and touches what the kept blocks lack of `bytes` (at most 32 MB) for the blocks that follow.
// Slow: call it off the threads that draw.
void reserveLargeBlocks(std::size_t bytes);
// Unmaps the kept blocks beyond `bytes` (the oldest first) and forgets what a reserve still
// expected: for a moment when no bitmaps are about to be made.
void releaseKeptLargeBlocks(std::size_t bytes);

// Where the process's memory goes, in bytes: the heaps' blocks in use and free inside them (free
// memory handed back to the system included), large blocks handed out and kept for reuse.
struct HeapFigures {
  std::size_t heapInUse = 0;
  std::size_t heapFree = 0;
  std::size_t largeInUse = 0;
  std::size_t largeKept = 0;
};
HeapFigures heapFigures();

}  // namespace platform
