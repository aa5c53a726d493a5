// Fibers: blocking-style calls that wait without holding up an event loop.
// Code on a fiber blocks only through `Blocking` and takes no lock across a
// wait.
//
// Thread-safety: see each declaration; a fiber stays on its loop's thread.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "errors/error.h"
#include "worker/worker.h"

namespace fiber {

// Whether the caller runs on a fiber, where it must not block.
bool OnLoop();

// Wakes one suspended fiber; see `Suspend`. Copies wake the same fiber; it
// may be called from any thread, and only its first call counts, which holds
// the fiber's loop's work until it returns (the loop cannot run out of work
// and go while the call is still posting to it).
class Waker {
 public:
  void operator()() const;

 private:
  friend void Suspend(const std::function<void(Waker)>& start);
  struct Shared;
  explicit Waker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// On a fiber: calls `start` with the waker of the calling fiber, then
// suspends the fiber until the waker is called (possibly already by `start`).
void Suspend(const std::function<void(Waker)>& start);

// Runs `fn`, which may block: on a fiber, on a pool thread while the fiber
// waits (the loop goes on); elsewhere, on the calling thread. When no pool
// thread can be had, `fn` does not run and the pool's failure is returned.
errors::Error Blocking(const std::function<void()>& fn);

// No stack could be mapped for a fiber; what() says so.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
  // time-out passed, EAGAIN when there was none to wait and nothing could be
  // moved at once).
  struct Result {
    ssize_t bytes;
    int error;
  };

  explicit Channel(int fd) : fd_(fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Reads what has come, up to `size` bytes, waiting up to `timeoutMs`
  // milliseconds for something (negative: no limit; 0: no wait).
  Result ReadSome(void* data, size_t size, int timeoutMs);
  // Writes what the socket takes of `parts`, waiting as ReadSome does.
  Result WriteSome(const iovec* parts, size_t count, int timeoutMs);
  // Waits until the socket can be written to (a connect has completed or
  // failed); bytes is 0 then.
  Result WaitWritable(int timeoutMs);

  // Takes the descriptor off the event loop it is registered with; its owner
  // calls this before closing it. A later operation registers it again.
  void Detach();

 private:
  static int Left(int timeoutMs, std::chrono::steady_clock::time_point start);
  template <class StartOp>
  Result OnLoopOp(int timeoutMs, StartOp startOp);

  int fd_;
  // Registered with the loop of the latest operation that waited on a fiber.
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
  std::optional<boost::asio::steady_timer> timer_;
};

namespace detail {

// Starts `body` on a new fiber on the calling thread, whose loop is `loop`;
// `done` is called once `body` has returned, off the fiber's stack, and must
// post whatever it delivers to `loop`. Throws Unavailable when no stack can
// be had; then neither runs.
void Start(boost::asio::any_io_executor loop, std::function<void()> body,
           std::function<void()> done);

}  // namespace detail

// Runs `fn` at once on a fiber, a stack of its own (Boost.Context,
// internal/stack.h), on the awaiting coroutine's thread, an event loop. Where
// `fn` waits (a socket through `Channel`, or `Suspend`), the fiber is
// suspended and the loop goes on serving until the wait is over; what would
// block the thread runs through `Blocking` on a small pool of threads. The
// coroutine resumes on its own executor with `fn`'s result; an exception
// thrown by `fn` is rethrown there. The executor counts the call as
// outstanding work until the result is posted, so a loop does not run out
// of work while a fiber of its own is suspended.
//
// `fn`'s result type must be void or default-constructible. Pass a named
// callable when it owns non-trivial state (the coroutine rules in
// web/request_context.h).
template <class F>
auto Run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     typename worker::detail::Signature<R>::type>(
      [](auto handler, F fn) {
        using Handler = decltype(handler);
        struct State {
          F fn;
          Handler handler;
          worker::detail::Outcome<R> outcome;
        };
        auto loop = boost::asio::any_io_executor(boost::asio::get_associated_executor(handler));
        auto state = std::make_shared<State>(State{std::move(fn), std::move(handler), {}});
        try {
          detail::Start(
              loop, [state] { state->outcome.Take(state->fn); },
              [state, loop] {
                boost::asio::post(loop, [state] { state->outcome.Deliver(state->handler); });
              });
        } catch (const Unavailable&) {
          state->outcome.failure = std::current_exception();
          boost::asio::post(loop, [state] { state->outcome.Deliver(state->handler); });
        }
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace fiber
