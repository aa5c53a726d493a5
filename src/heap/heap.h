// How the process's allocator keeps the memory that requests free.
//
// A large answer (thousands of records) passes through a few blocks of a
// megabyte or more: the driver's reply as read and as kept, the decoded
// records, the JSON. Mapped afresh for each request, each of their pages is
// faulted in and zeroed by the kernel, at a cost above that of writing the
// answer. Kept in the heap instead, they serve the next request as they
// are; a thread of its own hands what has been freed back to the system
// soon after, so an idle service returns to its idle size.
//
// Thread-safety: call Manage once, at start-up, before other threads
// start. The thread it starts lives until the process ends.
#pragma once

#include <chrono>
#include <cstddef>

namespace heap {

// Blocks up to this size come from the heap; larger ones are mapped on their
// own and unmapped when freed.
inline constexpr size_t kLargestKept = size_t{32} << 20;
// How often the thread looks at the heap, and how much memory may have been
// freed since it last handed memory back before it does so again.
inline constexpr std::chrono::milliseconds kLookEvery{250};
inline constexpr size_t kMostFreedKept = size_t{4} << 20;

// Sets the allocator so, and starts the thread that hands freed memory back.
void Manage();

}  // namespace heap
