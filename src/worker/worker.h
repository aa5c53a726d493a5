// A pool of threads for blocking calls, so that I/O threads never wait.
//
// `co_await worker::Run(fn)` runs `fn` on a pool thread and resumes the
// awaiting coroutine on its own executor (its I/O thread) with `fn`'s result;
// an exception thrown by `fn` is rethrown in the awaiting coroutine.
//
// The pool starts empty and grows on demand: a job that finds no idle thread
// starts a new one, up to kMaxThreads; beyond that, jobs queue until a thread
// is free. A thread that stays idle for kIdleTimeout ends. The cap follows the
// MongoDB client's default socket pool limit per server (4096), the most
// blocking calls that can make progress at once; more threads would only wait.
//
// Thread-safety: `Run` and `Submit` may be called from any thread. The pool is
// process-wide and lives until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace worker {

inline constexpr size_t kMaxThreads = 4096;
inline constexpr std::chrono::seconds kIdleTimeout{30};

// One unit of work for a pool thread.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Execute() = 0;
};

// Queues `job` for a pool thread.
void Submit(std::unique_ptr<Job> job);

namespace detail {

// The outcome of a call: its value (std::monostate for void) or its exception.
template <class R>
using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F>
Value<std::invoke_result_t<F&>> Call(F& fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    return {};
  } else {
    return fn();
  }
}

template <class F, class Handler>
class CallJob final : public Job {
 public:
  CallJob(F fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void Execute() override {
    using V = Value<std::invoke_result_t<F&>>;
    std::optional<V> value;
    std::exception_ptr failure;
    try {
      value.emplace(Call(fn_));
    } catch (...) {
      failure = std::current_exception();
    }
    // Resume on the awaiting side's executor, never on this thread.
    auto executor = work_.get_executor();
    boost::asio::post(executor, [handler = std::move(handler_), failure, value = std::move(value),
                                 work = std::move(work_)]() mutable {
      std::move(handler)(failure, std::move(value));
    });
  }

 private:
  F fn_;
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

// Runs `fn` on a pool thread; see the top of this file.
template <class F>
auto Run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = detail::Value<R>;
  // The value is absent only beside an exception, which co_await rethrows.
  std::optional<V> result = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<V>)>(
      [](auto handler, F fn) {
        Submit(std::make_unique<detail::CallJob<F, decltype(handler)>>(std::move(fn),
                                                                       std::move(handler)));
      },
      boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace worker
