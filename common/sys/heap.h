// Heap settings for long-running daemons.
#pragma once

#include <cstddef>

namespace varnu::sys {

// A daemon allocates and frees the same few hundred kilobytes over and over (an OPC UA
// response, a batch of readings). With glibc's defaults, each free hands the top of the
// heap back to the kernel and the next request takes page faults to get it back, which
// costs more CPU than the work itself. This keeps up to `trim_threshold` of freed heap
// (and grows it `top_pad` at a time): a bounded amount of resident memory for that CPU.
// Blocks up to `mmap_threshold` come from the heap too: setting the trim threshold stops
// glibc from raising its 128 KiB mmap threshold by itself, and a megabyte-sized pull
// answer would otherwise be mapped, faulted in and unmapped every time.
// Every thread that allocates would otherwise get an arena of its own (up to eight per
// core), each keeping its own freed heap: `max_arenas` bounds what is kept in all.
// Call it at start-up, before threads exist.
void KeepFreedHeap(size_t trim_threshold = size_t{8} << 20, size_t top_pad = size_t{1} << 20,
                   size_t mmap_threshold = size_t{32} << 20, int max_arenas = 4);

}  // namespace varnu::sys
