// A small pool of threads for the calls that really block (name
// resolution, a driver call that may wait for server selection), so that
// I/O threads never wait.
//
// `co_await worker::Run(fn)` runs `fn` on a pool thread and resumes the
// awaiting coroutine on its own executor (its I/O thread) with `fn`'s result;
// an exception thrown by `fn` is rethrown in the awaiting coroutine. When no
// thread can take the call (the system refuses to start one), `fn` does not
// run and `Unavailable` is thrown in the awaiting coroutine instead.
//
// The pool starts empty and grows on demand: a job goes to the thread that
// went idle last, else starts a new one, up to kMaxThreads; beyond that, jobs
// queue until a thread is free. A thread that stays idle for kIdleTimeout
// ends; as the last to go idle is woken first, threads beyond what the load
// needs stay idle long enough to end. Lookups wait for the database as
// suspended fibers, not on threads, so the pool stays small whatever the
// number of lookups in flight.
//
// Lifetime: the awaiting side's executor counts the call as outstanding work
// until the pool thread has left that executor for good, after its wake-up.
// So an event loop does not run out of work (its run() does not return, and
// its owner may not destroy it) while a pool thread still touches it.
//
// Thread-safety: `Run` and `Submit` may be called from any thread. The pool is
// process-wide and lives until the process ends.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace worker {

inline constexpr size_t kMaxThreads = 16;
inline constexpr std::chrono::seconds kIdleTimeout{30};

// The pool could not start a thread for a call; what() says why.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One unit of work for a pool thread.
class Job {
 public:
  virtual ~Job() = default;
  // Does the work and delivers its outcome.
  virtual void Execute() = 0;
  // Delivers `failure` instead, without doing the work.
  virtual void Abandon(std::exception_ptr failure) = 0;
};

// Queues `job` for a pool thread. When it needs a new thread and none can be
// started, `job` is abandoned with an `Unavailable` on the calling thread and
// the pool stays as it was.
void Submit(std::unique_ptr<Job> job);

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

template <class F, class Handler>
class CallJob final : public Job {
  using R = std::invoke_result_t<F&>;

 public:
  CallJob(F fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void Execute() override {
    outcome_.Take(*fn_);
    Complete();
  }

  void Abandon(std::exception_ptr failure) override {
    outcome_.failure = failure;
    Complete();
  }

 private:
  // Resumes the awaiting side on its own executor, never on this thread.
  // Whatever the call owned is gone before it resumes. The work guard is
  // released last: post() still touches the executor after the completion is
  // queued (it wakes the executor's thread), and until the guard goes the
  // executor cannot run out of work and be destroyed under this thread.
  void Complete() {
    fn_.reset();
    boost::asio::post(work_.get_executor(),
                      [handler = std::move(handler_), outcome = std::move(outcome_)]() mutable {
                        outcome.Deliver(handler);
                      });
    work_.reset();
  }

  std::optional<F> fn_;
  Handler handler_;
  Outcome<R> outcome_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

// Runs `fn` on a pool thread; see the top of this file. `fn`'s result type
// must be void or default-constructible.
//
// Inside a coroutine, pass a named callable (`co_await Run(std::move(call))`)
// when it owns non-trivial state (the coroutine rules in web/request_context.h).
template <class F>
auto Run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     typename detail::Signature<R>::type>(
      [](auto handler, F fn) {
        Submit(std::make_unique<detail::CallJob<F, decltype(handler)>>(std::move(fn),
                                                                       std::move(handler)));
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace worker
