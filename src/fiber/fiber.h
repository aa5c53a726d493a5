// Fibers: blocking-style calls that wait without holding up an event loop;
// and the one way that a callback ends a wait (`Waker`), of a coroutine
// (`Await`) or of a fiber (`Suspend`). Code on a fiber blocks only through
// `Blocking` and takes no lock across a wait.
//
// Thread-safety: see each declaration; a fiber stays on its loop's thread.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors/error.h"
#include "fiber/deadline.h"

namespace fiber {

// Whether the caller runs on a fiber, where it must not block.
bool OnLoop();

template <class... T>
class Waker;

namespace detail {

// What every copy of one waker shares: the waiter's loop, counted as
// outstanding work until the wake has been posted, and the resumption of
// the waiter, run there once.
template <class... T>
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& loop)
      : work_(boost::asio::prefer(loop, boost::asio::execution::outstanding_work.tracked)) {}
  virtual ~Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

 private:
  friend class Waker<T...>;
  // On the waiter's loop, once.
  virtual void Resume(T... value) = 0;
  static void Fire(const std::shared_ptr<Wake>& self, T... value) {
    if (self->fired_.exchange(true, std::memory_order_acq_rel)) return;
    // The post counts as work of the loop until it has returned: once the
    // handler is queued, the waiter may resume and finish, and its loop run
    // out of work and go, while this thread is still inside the post. Only
    // this call touches `work_` now.
    const boost::asio::any_io_executor work = std::move(self->work_);
    boost::asio::post(work, [self, ... value = std::move(value)]() mutable {
      self->Resume(std::move(value)...);
    });
  }

  boost::asio::any_io_executor work_;
  std::atomic<bool> fired_{false};
};

}  // namespace detail

// The one way a callback ends a wait: it hands the outcome (`T...`: nothing
// or one value) to the waiter, a coroutine in `Await` or a fiber in
// `Suspend`, resumed on its own loop. Copies are the same waker; it may be
// called from any thread, and only the first call of any copy counts. That
// call holds the waiter's loop's work until its post to the loop returns
// (the loop cannot run out of work and go while the call is still posting
// to it); a waker never called holds the loop as long as a copy lives.
template <class... T>
class Waker {
 public:
  // Made by `Await` and `Suspend`.
  explicit Waker(std::shared_ptr<detail::Wake<T...>> wake) : wake_(std::move(wake)) {}
  void operator()(T... value) const { detail::Wake<T...>::Fire(wake_, std::move(value)...); }

 private:
  std::shared_ptr<detail::Wake<T...>> wake_;
};

// In a coroutine: calls `start(loop, wake)` with the awaiting coroutine's
// executor and a `Waker<T...>`, then waits, holding no thread or stack,
// until the waker is called (possibly already by `start`, possibly from
// another thread). The coroutine resumes on its executor with the value
// handed to the waker (`T...` empty: with nothing).
template <class... T, class Start>
auto Await(Start start) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(T...)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        class ToCoroutine final : public detail::Wake<T...> {
         public:
          ToCoroutine(const boost::asio::any_io_executor& loop, Handler handler)
              : detail::Wake<T...>(loop), handler_(std::move(handler)) {}

         private:
          void Resume(T... value) override { std::move(handler_)(std::move(value)...); }
          Handler handler_;
        };
        const boost::asio::any_io_executor loop(boost::asio::get_associated_executor(handler));
        start(loop, Waker<T...>(std::make_shared<ToCoroutine>(loop, std::move(handler))));
      },
      boost::asio::use_awaitable, std::move(start));
}

// On a fiber: calls `start` with a waker of the calling fiber, then suspends
// the fiber until the waker is called (possibly already by `start`).
void Suspend(const std::function<void(Waker<>)>& start);

// Runs `fn`, which may block: on a fiber, on a pool thread while the fiber
// waits (the loop goes on); elsewhere, on the calling thread. When no pool
// thread can be had, `fn` does not run and the pool's failure is returned.
errors::Error Blocking(const std::function<void()>& fn);

// Reads and writes of one socket that, on a fiber, suspend the fiber until
// they can proceed and elsewhere wait in poll(2). The descriptor is the
// owner's: it must outlive this object and is not closed here.
//
// Thread-safety: one operation at a time; successive ones may come from
// fibers of different loops (the descriptor is then registered with the new
// loop).
class Channel {
 public:
  // `bytes` > 0: bytes moved; 0 (reads only): the peer closed the
  // connection; -1: failed with `error` (an errno value; ETIMEDOUT when the
  // deadline passed before anything could be moved).
  struct Result {
    ssize_t bytes;
    int error;
  };

  explicit Channel(int fd) : fd_(fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Reads what has come, up to `size` bytes, waiting for something until
  // `deadline`.
  Result ReadSome(void* data, size_t size, Deadline deadline);
  // Writes what the socket takes of `parts`, waiting as ReadSome does.
  Result WriteSome(const iovec* parts, size_t count, Deadline deadline);
  // Waits until the socket can be written to (a connect has completed or
  // failed); bytes is 0 then.
  Result WaitWritable(Deadline deadline);

  // Takes the descriptor off the event loop it is registered with; its owner
  // calls this before closing it. A later operation registers it again.
  void Detach();

 private:
  // On a fiber, before `deadline`: starts the operation and suspends the
  // fiber until it completes or the deadline passes.
  template <class StartOp>
  Result OnLoopOp(Deadline deadline, StartOp startOp);

  int fd_;
  // Registered with the loop of the latest operation that waited on a fiber.
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  std::optional<boost::asio::steady_timer> timer_;
};

namespace detail {

// Starts `body` on a new fiber on the calling thread, whose loop is `loop`;
// `done` is called once `body` has returned, off the fiber's stack, and must
// post whatever it delivers to `loop`. When no stack can be had, neither
// runs and the failure "cannot map a stack for the call" is returned.
errors::Error Start(boost::asio::any_io_executor loop, std::function<void()> body,
                    std::function<void()> done);

// What `Run` yields for a call that returns R.
template <class R>
struct Ran {
  using type = errors::Result<R>;
};
template <>
struct Ran<void> {
  using type = errors::Error;
};
template <>
struct Ran<errors::Error> {
  using type = errors::Error;
};

}  // namespace detail

// The outcome of `Run` for a call returning R: `errors::Result<R>`, or for a
// call that returns nothing or an `errors::Error`, an `errors::Error`.
template <class R>
using RunResult = typename detail::Ran<R>::type;

// Runs `fn` at once on a fiber, a stack of its own (Boost.Context,
// internal/stack.h), on the awaiting coroutine's thread, an event loop. Where
// `fn` waits (a socket through `Channel`, or `Suspend`), the fiber is
// suspended and the loop goes on serving until the wait is over; what would
// block the thread runs through `Blocking` on a small pool of threads. The
// coroutine resumes on its own executor (through `Await`) with what `fn`
// returned; an exception thrown by `fn` is rethrown there. When no stack can
// be had, `fn` does not run and the outcome is the failure "cannot map a
// stack for the call". A fiber counts as outstanding work of its loop until
// it has finished, so a loop does not run out of work while a fiber of its
// own is suspended.
//
// Pass a named callable when it owns non-trivial state (the coroutine rules
// in web/request_context.h).
template <class F>
auto Run(F fn) -> boost::asio::awaitable<RunResult<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  // All of this lives in this frame, suspended until the fiber is done.
  std::optional<RunResult<R>> ran;
  std::exception_ptr thrown;
  errors::Error noStack;
  auto body = [&fn, &ran, &thrown] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        ran.emplace();
      } else {
        ran.emplace(fn());
      }
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  auto start = [&body, &noStack](const boost::asio::any_io_executor& loop, Waker<> wake) {
    if (errors::Error failed = detail::Start(loop, std::ref(body), wake)) {
      noStack = std::move(failed);
      wake();
    }
  };
  co_await Await<>(std::move(start));
  if (noStack) co_return noStack;
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*ran);
}

}  // namespace fiber
