// The options of the memory allocator (jemalloc) that both programs are linked with
// (CMakeLists.txt, currency_allocator). jemalloc reads them once, on the first allocation,
// before main; MALLOC_CONF in the environment is read after them and overrides them.
// Thread-safety: constant data, read once by the allocator.
#include <jemalloc/jemalloc.h>

// - background_thread: freed pages go back to the system from jemalloc's own thread, on time
//   also while the process makes no allocations (an idle service makes none, and without the
//   thread only the next allocation would purge), and the I/O threads never purge inline.
// - max_background_threads:1: one such thread for the whole process, whatever the number of
//   CPUs and arenas; purging is little work, and every thread more is a thread an operator
//   counts.
// - dirty_decay_ms:1000: pages freed by a lookup stay for about a second, so that the next
//   large answers reuse them instead of mapping and faulting in fresh ones; after a burst the
//   service is back near its idle size within a second or two. jemalloc's default of 10 s
//   would keep a burst's memory that long.
// - muzzy_decay_ms:0: purged pages are unmapped at once (MADV_DONTNEED) rather than marked
//   lazily freeable (MADV_FREE), which the kernel takes back only under memory pressure and
//   which count in the resident size that a container's limit sees until then.
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
