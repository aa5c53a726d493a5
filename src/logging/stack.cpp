#include "logging/stack.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace logging {
namespace {

constexpr int kMaxFrames = 64;

// backtrace(3) loads the unwinder on its first call, which allocates; a report
// from a signal handler (a stack overflow) must not be that first call.
[[maybe_unused]] const bool unwinderLoaded = [] {
  void* frame[1];
  return backtrace(frame, 1) >= 0;
}();

}  // namespace

std::string StackText(size_t maxBytes) {
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string trace;
  for (int i = 0; symbols && i < n && trace.size() < maxBytes; ++i) {
    trace.append(symbols.get()[i]).push_back('\n');
  }
  if (trace.size() > maxBytes) trace.resize(maxBytes);
  return trace;
}

void WriteStack(int fd) {
  void* frames[kMaxFrames];
  backtrace_symbols_fd(frames, backtrace(frames, kMaxFrames), fd);
}

}  // namespace logging
