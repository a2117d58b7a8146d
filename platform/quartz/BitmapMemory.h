#pragma once

// Memory for the bitmaps of content about to be made, touched before the frame that needs it.
// A new page's pictures and text bitmaps (some 2.5 MB at scale 2) are new memory: every 4 KB
// of it is a page fault on first touch, and on this kind of machine those faults cost more than
// drawing the page. prepare() leaves that much memory already touched in the heap of the
// calling thread: it reserves the block there, a worker thread touches every page of it and
// frees it again, and the next allocations of that heap are served from it. For that, the heap
// keeps bitmaps of up to 32 MB itself (not mapped anew each time) and does not hand freed
// memory back to the system below 64 MB; both are set once, for the process, on the first call.
// Bitmaps of a megabyte and more are large blocks (Heap.h): that much of those is made ready too.
// Call from the thread that will allocate (the main thread); at most one block is in work.

#include <cstddef>

namespace platform {

class BitmapMemory {
 public:
  // Touches `bytes` of heap memory off this thread for the allocations that follow; nothing
  // when an earlier block is still being touched.
  static void prepare(std::size_t bytes);
  // Whether a block is still being touched (tests).
  static bool isPreparing();
};

}  // namespace platform
