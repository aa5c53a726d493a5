/*
 * Maps fiber stacks, keeps finished ones for reuse, and reports a fault in the running stack's
 * guard region as an overflow. The spare stacks are shared by the process under one mutex, while
 * the guard bounds and the signal stack are per thread. For an overflow to be reported, its thread
 * must have called WatchOverflows, and SetRunning must name the stack it runs on.
 */
#include "fiber/internal/stack.h"

#include <signal.h>
#include <sys/mman.h>

#include <mutex>
#include <new>
#include <vector>

#include "locks/mutex.h"
#include "logging/logger.h"

namespace fiber::detail {
namespace {

namespace ctx = boost::context;

constexpr size_t kSpareStacks = 64;
// Enough for the report: formatting the record and walking the stack.
constexpr size_t kSignalStackSize = 64 << 10;

locks::Mutex sparesMu;
std::vector<ctx::stack_context>& Spares() REQUIRES(sparesMu) {
  static auto* spares = new std::vector<ctx::stack_context>;  // fibers may end during exit
  return *spares;
}

// Start of the mapping, below the guard region. sp is the top, since stacks grow down: here 256 +
// 64 = 320 KiB above the base.
char* Base(const ctx::stack_context& stack) {
  return static_cast<char*>(stack.sp) - stack.size - kGuardSize;
}

// The guard region of the stack that this thread runs, [low, high).
thread_local const char* guardLow = nullptr;
thread_local const char* guardHigh = nullptr;

struct sigaction previousSegv, previousBus;

void OnFault(int signal, siginfo_t* info, void*) {
  const auto* address = static_cast<const char*>(info->si_addr);
  // The bounds are thread-local and a fault is delivered to the thread that caused it, so they
  // describe the stack that faulted.
  if (address >= guardLow && address < guardHigh) {
    logging::Default().PanicFromSignal("fiber stack overflow");
  }
  // Not ours: the handler before ours (or the default action) takes the
  // fault when the instruction runs again.
  sigaction(signal, signal == SIGSEGV ? &previousSegv : &previousBus, nullptr);
}

// This thread's alternate signal stack, released when the thread ends.
struct SignalStack {
  void* base = nullptr;
  SignalStack() {
    stack_t current{};
    // An alternate stack already in place is kept; base stays null, so the destructor leaves it
    // alone.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    base =
        mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      base = nullptr;
      return;
    }
    stack_t mine{};
    mine.ss_sp = base;
    mine.ss_size = kSignalStackSize;
    sigaltstack(&mine, nullptr);
  }
  ~SignalStack() {
    if (base == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Switched off before the unmapping, so that no signal lands on released memory.
    sigaltstack(&off, nullptr);
    munmap(base, kSignalStackSize);
  }
};

}  // namespace

ctx::stack_context Stacks::allocate() {
  {
    const locks::MutexLock lock(sparesMu);
    if (!Spares().empty()) {
      // A spare's guard region is still protected, so it needs no system call.
      ctx::stack_context stack = Spares().back();
      Spares().pop_back();
      return stack;
    }
  }
  void* base = mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(base, kGuardSize, PROT_NONE) != 0) {
    munmap(base, kGuardSize + kStackSize);
    throw std::bad_alloc();
  }
  ctx::stack_context stack;
  stack.size = kStackSize;
  stack.sp = static_cast<char*>(base) + kGuardSize + kStackSize;
  return stack;
}

void Stacks::deallocate(ctx::stack_context& stack) noexcept {
  {
    const locks::MutexLock lock(sparesMu);
    if (Spares().size() < kSpareStacks) {
      Spares().push_back(stack);
      return;
    }
  }
  munmap(Base(stack), kGuardSize + kStackSize);
}

void WatchOverflows() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    // Without SA_ONSTACK the handler would need room on the very stack that has none left.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
  });
  // Built on each thread's first call, so it stays outside call_once.
  static thread_local SignalStack signalStack;
}

void SetRunning(const ctx::stack_context* stack) {
  if (stack == nullptr) {
    // An empty range, which matches no address.
    guardLow = guardHigh = nullptr;
    return;
  }
  guardLow = Base(*stack);
  guardHigh = guardLow + kGuardSize;
}

}  // namespace fiber::detail
