// Stacks for fibers (a Boost.Context stack allocator with a guard region
// below each) and the panic record of an overflow.
//
// Thread-safety: `Stacks` may be used from any thread; `WatchOverflows` and
// `SetRunning` concern the calling thread.
#pragma once

#include <boost/context/stack_context.hpp>
#include <cstddef>

namespace fiber::detail {

inline constexpr size_t kStackSize = 256 << 10;
inline constexpr size_t kGuardSize = 64 << 10;

// Each stack is one mapping: a guard region of kGuardSize bytes that may not
// be touched, then kStackSize usable bytes; pages are committed only when
// touched. With -fstack-clash-protection every frame probes its pages in
// order, so an overflow faults in the guard region rather than jumping over
// it into a neighbouring mapping. `WatchOverflows` turns such a fault into a
// panic record that says so (it runs on an alternate signal stack, as the
// thread's own stack is the one that overflowed).
//
// Boost.Context's StackAllocator: stacks of finished fibers are kept (up to
// a few dozen) for the next ones. `allocate` throws std::bad_alloc when no
// mapping can be made.
struct Stacks {
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack) noexcept;
};

// Makes faults in a guard region of the stack that runs on this thread a
// panic record ("fiber stack overflow") and exit status 2. Sets up the
// process's handler once and this thread's alternate signal stack once.
void WatchOverflows();

// The stack that the calling thread runs now, or none (null).
void SetRunning(const boost::context::stack_context* stack);

}  // namespace fiber::detail
