#pragma once

// Measures how much memory code under test holds at its peak, through the global operator new.
// Replaces the global allocation functions: include this header in exactly one source file of a
// test executable. Allocations that bypass operator new (C libraries calling malloc) are not seen.

#include <malloc.h>

#if defined(__GNUC__) && !defined(__clang__)
// operator delete below frees what operator new got from malloc; GCC cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tollivance_test {

inline std::atomic<long long> gAllocatedBytes{0};
inline std::atomic<long long> gPeakBytes{0};

inline void noteAllocation(void* p) {
  const long long now = gAllocatedBytes += static_cast<long long>(malloc_usable_size(p));
  long long peak = gPeakBytes.load();
  while (now > peak && !gPeakBytes.compare_exchange_weak(peak, now)) {
  }
}

inline void noteRelease(void* p) { gAllocatedBytes -= static_cast<long long>(malloc_usable_size(p)); }

// Peak of the bytes held since construction, above what was held at construction.
class AllocationMeter {
 public:
  AllocationMeter() : base_(gAllocatedBytes.load()) { gPeakBytes = base_; }
  long long peakBytes() const { return gPeakBytes.load() - base_; }

 private:
  long long base_;
};

inline void* allocateTracked(std::size_t n, std::size_t alignment = 0) {
  if (n == 0) n = 1;
  void* p = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&p, alignment, n) != 0) p = nullptr;
  } else {
    p = std::malloc(n);
  }
  if (p) noteAllocation(p);
  return p;
}

inline void releaseTracked(void* p) {
  if (!p) return;
  noteRelease(p);
  std::free(p);
}

}  // namespace tollivance_test

void* operator new(std::size_t n) {
  if (void* p = tollivance_test::allocateTracked(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return tollivance_test::allocateTracked(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return tollivance_test::allocateTracked(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = tollivance_test::allocateTracked(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { tollivance_test::releaseTracked(p); }
void operator delete[](void* p) noexcept { tollivance_test::releaseTracked(p); }
void operator delete(void* p, std::size_t) noexcept { tollivance_test::releaseTracked(p); }
void operator delete[](void* p, std::size_t) noexcept { tollivance_test::releaseTracked(p); }
void operator delete(void* p, std::align_val_t) noexcept { tollivance_test::releaseTracked(p); }
void operator delete[](void* p, std::align_val_t) noexcept { tollivance_test::releaseTracked(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tollivance_test::releaseTracked(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { tollivance_test::releaseTracked(p); }
