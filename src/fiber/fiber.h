// Fibers: blocking-style calls that wait for sockets without holding up an
// event loop.
//
// `co_await fiber::Run(fn)` runs `fn` at once on a stack of its own, on the
// awaiting coroutine's thread (an event loop). Where `fn` waits for a socket
// (`Channel`), the fiber is suspended and the loop goes on serving;
// the loop resumes the fiber when the socket is ready. Where `fn` is about to
// do something that may block the thread (`LeaveLoop`), the fiber moves to a
// worker-pool thread and finishes there. Either way the coroutine resumes on
// its own executor with `fn`'s result; an exception thrown by `fn` is
// rethrown in the coroutine.
//
// Rules for code that runs on a fiber: call `LeaveLoop` before anything that
// may block other than a `Channel` operation (name resolution, a connect, a
// lock held by other threads for long); take no lock across a wait or across
// `LeaveLoop`; keep no address of a thread-local variable across either (the
// fiber may resume on another thread).
//
// Lifetime: like worker::Run, the awaiting side's executor counts the call as
// outstanding work until the fiber has finished and its result is posted, so
// a loop does not run out of work while a fiber of its own is suspended.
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
#include <type_traits>
#include <utility>

#include "errors/error.h"
#include "worker/worker.h"

namespace fiber {

// Whether the caller runs on a fiber that is on an event loop, where it must
// not block.
bool OnLoop();

// Moves the calling fiber off its event loop to a worker-pool thread, where
// it may block; it stays there until it ends. Does nothing where the caller
// may already block. When no worker thread can take it, the fiber stays on
// its loop and the pool's failure is returned.
errors::Error LeaveLoop();

// Reads and writes of one socket that, on a fiber on an event loop, suspend
// the fiber until they can proceed and elsewhere wait in poll(2). The
// descriptor is the owner's: it must outlive this object and is not closed
// here.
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
// post whatever it delivers to `loop`. When no fiber can be made (no memory
// for its stack), both run on a pool thread instead.
void Start(boost::asio::any_io_executor loop, std::function<void()> body,
           std::function<void()> done);

}  // namespace detail

// Runs `fn` on a fiber; see the top of this file. `fn`'s result type must be
// void or default-constructible. As with worker::Run, pass a named callable
// when it owns non-trivial state (the coroutine rules of GCC 12).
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
        detail::Start(
            loop, [state] { state->outcome.Take(state->fn); },
            [state, loop] {
              boost::asio::post(loop, [state] { state->outcome.Deliver(state->handler); });
            });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace fiber
