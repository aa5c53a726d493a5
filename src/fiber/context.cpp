#include "fiber/context.h"

#include <cstdint>
#include <cstring>

namespace fiber::detail {

#if defined(__x86_64__)

// currency_fiber_switch(void** save, void* next): pushes the callee-saved
// registers and the x87 and SSE control words, stores the stack pointer in
// *save, takes `next` as the stack pointer and pops the same from it.
extern "C" void currency_fiber_switch(void** save, void* next);
asm(R"(
  .text
  .p2align 4
  .type currency_fiber_switch, @function
currency_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw (%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  fldcw (%rsp)
  ldmxcsr 8(%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size currency_fiber_switch, .-currency_fiber_switch
)");

void Prepare(Context& context, char* bottom, size_t size, void (*entry)()) {
  // The first switch pops what a switch pushes, then returns into `entry`
  // as if it had been called: above it a null return address, where stack
  // walks end.
  auto top = reinterpret_cast<uintptr_t>(bottom + size) & ~uintptr_t{15};
  auto* slot = reinterpret_cast<uint64_t*>(top);
  *--slot = 0;                                  // entry's return address
  *--slot = reinterpret_cast<uint64_t>(entry);  // the switch returns here
  for (int i = 0; i < 6; ++i) *--slot = 0;      // rbp rbx r12 r13 r14 r15
  slot -= 2;                                    // the control words
  uint32_t mxcsr = 0;
  uint16_t x87 = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(x87));
  std::memcpy(reinterpret_cast<char*>(slot) + 8, &mxcsr, sizeof mxcsr);
  std::memcpy(slot, &x87, sizeof x87);
  context.stackPointer = slot;
}

void Switch(Context& from, Context& to) {
  currency_fiber_switch(&from.stackPointer, to.stackPointer);
}

#else

void Prepare(Context& context, char* bottom, size_t size, void (*entry)()) {
  getcontext(&context.context);
  context.context.uc_stack.ss_sp = bottom;
  context.context.uc_stack.ss_size = size;
  context.context.uc_link = nullptr;
  makecontext(&context.context, entry, 0);
}

void Switch(Context& from, Context& to) { swapcontext(&from.context, &to.context); }

#endif

}  // namespace fiber::detail
