// The calling thread's stack, for failure reports: the same frames (at most
// 64, innermost first, one symbolised frame a line) either as text or written
// straight to a file descriptor.
//
// Thread-safety: both may be called from any thread; each reports the stack
// of its caller.
#pragma once

#include <cstddef>
#include <string>

namespace logging {

// The stack as text, cut at `maxBytes`. Allocates.
std::string StackText(size_t maxBytes);

// The stack written to `fd` without allocating, for a process about to end.
void WriteStack(int fd);

}  // namespace logging
