#include "platform/foundation/Heap.h"

#include <malloc.h>

namespace platform {

void keepFreedHeapMemory() {
  // Setting either value also stops the library from moving them itself.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace platform
