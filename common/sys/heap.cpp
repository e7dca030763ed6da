/*
 * Passes the limits to glibc's malloc through mallopt; with another C library the call does
 * nothing.
 */
#include "common/sys/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnu::sys {

void KeepFreedHeap(size_t trim_threshold, size_t top_pad, size_t mmap_threshold, int max_arenas) {
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(trim_threshold));
  mallopt(M_TOP_PAD, static_cast<int>(top_pad));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmap_threshold));
  // Zero or less leaves glibc's own arena limit in place.
  if (max_arenas > 0) mallopt(M_ARENA_MAX, max_arenas);
#else
  (void)trim_threshold;
  (void)top_pad;
  (void)mmap_threshold;
  (void)max_arenas;
#endif
}

}  // namespace varnu::sys
