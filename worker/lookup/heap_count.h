// For tests and benchmarks that measure memory: counts the heap in use and its peak by replacing the
// global allocation functions. Include it in exactly one source file of a program (the replacements
// are definitions), and only in programs of their own.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace heapcount {

inline std::atomic<size_t> current{0};
inline std::atomic<size_t> peak{0};

inline void* take(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = current += malloc_usable_size(p);
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

inline void give(void* p) {
  if (p == nullptr) return;
  current -= malloc_usable_size(p);
  std::free(p);
}

// Starts a measurement: the peak from now on, relative to the heap in use now, which it returns.
inline size_t start() {
  const size_t base = current.load();
  peak = base;
  return base;
}

}  // namespace heapcount

void* operator new(size_t size) { return heapcount::take(size); }
void* operator new[](size_t size) { return heapcount::take(size); }
void operator delete(void* p) noexcept { heapcount::give(p); }
void operator delete[](void* p) noexcept { heapcount::give(p); }
void operator delete(void* p, size_t) noexcept { heapcount::give(p); }
void operator delete[](void* p, size_t) noexcept { heapcount::give(p); }
