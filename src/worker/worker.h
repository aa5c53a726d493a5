// A small pool of threads for the calls that really block (name resolution,
// a driver call that may wait for server selection), so that I/O threads never
// wait. Lookups wait for the database as suspended fibers, not on threads, so
// the pool stays small whatever the number of lookups in flight.
//
// Thread-safety: `Submit` may be called from any thread. The pool is
// process-wide and lives until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace worker {

inline constexpr size_t kMaxThreads = 16;
inline constexpr std::chrono::seconds kIdleTimeout{30};

// The pool could not start a thread for a call; what() says why.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One unit of work for a pool thread. A job that posts to an event loop must
// hold the loop's work (an executor_work_guard) until it has left the loop for
// good, so the loop cannot run out of work, and be destroyed, under it.
class Job {
 public:
  virtual ~Job() = default;
  // Does the work and delivers its outcome.
  virtual void Execute() = 0;
  // Delivers `failure` instead, without doing the work.
  virtual void Abandon(std::exception_ptr failure) = 0;
};

// Hands `job` to the thread that went idle last, else to a new one, up to
// kMaxThreads; beyond that, jobs queue until a thread is free. A thread idle
// for kIdleTimeout ends; as the last to go idle is woken first, threads beyond
// what the load needs stay idle long enough to end. When a new thread is
// needed and none can be started, `job` is abandoned with an `Unavailable` on
// the calling thread and the pool stays as it was.
void Submit(std::unique_ptr<Job> job);

// How a call's outcome reaches its awaiting coroutine (fiber::Run).
namespace detail {

// The completion signature of a call returning R: its value beside the
// exception it may have thrown.
template <class R>
struct Signature {
  using type = void(std::exception_ptr, R);
};
template <>
struct Signature<void> {
  using type = void(std::exception_ptr);
};

// What a call produced: its value or the exception it threw, delivered to a
// completion handler of `Signature<R>`. Beside an exception the value is a
// default one, never read: co_await rethrows.
template <class R>
struct Outcome {
  std::exception_ptr failure;
  std::optional<R> value;
  template <class F>
  void Take(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
  }
  template <class Handler>
  void Deliver(Handler& handler) {
    std::move(handler)(failure, value ? std::move(*value) : R{});
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr failure;
  template <class F>
  void Take(F& fn) {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  template <class Handler>
  void Deliver(Handler& handler) {
    std::move(handler)(failure);
  }
};

}  // namespace detail

}  // namespace worker
