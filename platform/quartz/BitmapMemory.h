#pragma once

// Memory for the bitmaps of content about to be made, touched before the frame that needs it.
// A new page's pictures and text bitmaps (some 2.5 MB at scale 2) are new memory: every 4 KB
// of it is a page fault on first touch, and on this kind of machine those faults cost more than
// drawing the page. prepare(bytes) readies that much of large blocks (Heap.h), where pictures
// and page-sized bitmaps go, and half as much of the heap of the calling thread for the smaller
// ones: it reserves the heap block there, a worker thread touches every page of it and frees it
// again, and the next allocations of that heap are served from it. For that, the heap keeps
// bitmaps of up to 32 MB itself (not mapped anew each time) and does not hand freed memory back
// to the system below 16 MB; both are set once, for the process, on the first call.
// Call from the thread that will allocate (the main thread); at most one block is in work.

#include <cstddef>
#include <functional>

namespace platform {

class BitmapMemory {
 public:
  // Readies `bytes` of large blocks and half that of heap off this thread for the allocations
  // that follow; nothing when an earlier block is still being touched.
  static void prepare(std::size_t bytes);
  // Hands the free memory inside the heaps and the kept large blocks back to the system, off
  // this thread: for a memory warning, once caches have let go, and when a page and the one
  // after it are ready (freed bitmaps and pictures leave holes between blocks in use that the
  // heaps keep resident otherwise). Not while pages are being made: their bitmaps would land in
  // those holes and fault every page of them in again; the next prepare() readies what the
  // next turn needs.
  static void releaseFreeMemory();
  // Caches of bitmaps above this layer (view snapshots kept for page turns) add what they let go
  // of once the app has gone quiet. Main thread.
  static void addQuietRelease(std::function<void()> release);
  // For the host once the app has drawn nothing for a while: the quiet releases run, then
  // releaseFreeMemory(). Main thread.
  static void releaseWhenQuiet();
  // Whether a block is still being touched (tests).
  static bool isPreparing();
};

}  // namespace platform
