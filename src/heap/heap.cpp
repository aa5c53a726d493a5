#include "heap/heap.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

namespace heap {
namespace {

// Bytes the allocator holds free, in every arena, whether still resident or
// already handed back.
size_t FreeBytes() { return mallinfo2().fordblks; }

// Hands memory back once more than kMostFreedKept has been freed since the
// least the heap held free after the last time: requests in flight reuse
// what their predecessors freed, and a burst's memory goes back within a
// look or two after it ends.
[[noreturn]] void HandBackFreed() {
  size_t least = FreeBytes();
  while (true) {
    std::this_thread::sleep_for(kLookEvery);
    const size_t free = FreeBytes();
    if (free > least + kMostFreedKept) {
      malloc_trim(0);
      least = FreeBytes();
    } else {
      least = std::min(least, free);
    }
  }
}

}  // namespace

void Manage() {
  // One heap for every thread: the allocator hands back the free top of its
  // first heap on request, while that of a thread's own heap goes back only
  // as a block is freed into it.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestKept));
  // The top of the heap is handed back by the thread, not by each free.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargestKept));
  std::thread thread(HandBackFreed);
  pthread_setname_np(thread.native_handle(), "heap");
  thread.detach();
}

}  // namespace heap
