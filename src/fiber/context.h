// Saved execution contexts and the switch between them, for fibers.
//
// On x86-64 a switch saves and restores only what the calling convention
// asks a callee to keep (six registers, the stack pointer and the
// floating-point control words): no system call. Elsewhere it falls back to
// swapcontext(3), which also saves the signal mask with a system call.
#pragma once

#include <cstddef>

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

namespace fiber::detail {

struct Context {
#if defined(__x86_64__)
  void* stackPointer = nullptr;
#else
  ucontext_t context{};
#endif
};

// Makes `context` start `entry` on the stack [bottom, bottom + size) when it
// is first switched to. `entry` must never return.
void Prepare(Context& context, char* bottom, size_t size, void (*entry)());

// Saves the running context in `from` and continues `to`; returns when
// something switches back to `from`.
void Switch(Context& from, Context& to);

}  // namespace fiber::detail
