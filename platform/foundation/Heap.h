#pragma once

// The process heap's policy. By default the C library hands freed memory at the top of the heap
// back to the system once more than 128 KB is free, so a screen that loads and drops ten thousand
// records page-faults all of that memory in again on its next load (on this kind of machine the
// faults cost more than the loading); new page bitmaps likewise land in memory already touched.
// Called once at start, before threads are made (the page-flip bitmaps call it too, idempotently).

namespace platform {

// Keeps up to 64 MB of freed heap for reuse and serves blocks below 32 MB (a full-screen bitmap) from the heap.
void keepFreedHeapMemory();

}  // namespace platform
