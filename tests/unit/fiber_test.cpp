#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using Result = fiber::Channel::Result;

void RunFor(asio::io_context& io, std::chrono::seconds bound = std::chrono::seconds(30)) {
  io.run_for(bound);
  ASSERT_TRUE(io.stopped()) << "coroutines did not finish";
}

// A connected pair of stream sockets, closed at the end of the scope.
struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
  int fd[2];
};

TEST(FiberRun, ResultsAndExceptionsReachTheAwaitingCoroutineOnItsThread) {
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  std::string result;
  std::string thrown;
  bool onLoop = false;
  std::thread::id resumedOn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = [&onLoop, text = std::string(100, 'x')] {
          onLoop = fiber::OnLoop();
          return text;
        };
        result = co_await fiber::Run(std::move(call));
        resumedOn = std::this_thread::get_id();
        try {
          co_await fiber::Run([]() -> int { throw std::runtime_error("from the fiber"); });
        } catch (const std::runtime_error& e) {
          thrown = e.what();
        }
      },
      asio::detached);
  RunFor(io);
  EXPECT_EQ(result, std::string(100, 'x'));
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(fiber::OnLoop());  // not outside a fiber
  EXPECT_EQ(resumedOn, ioThread);
  EXPECT_EQ(thrown, "from the fiber");
}

// While fibers wait for their sockets, the loop goes on: here it is the loop
// itself that writes to each socket, after every fiber has started waiting.
TEST(FiberChannel, WaitingFibersDoNotHoldUpTheLoop) {
  constexpr int kFibers = 50;
  asio::io_context io;
  std::vector<SocketPair> pairs(kFibers);
  std::vector<std::string> received(kFibers);
  int waiting = 0;
  for (int i = 0; i < kFibers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto read = [&, i] {
            fiber::Channel channel(pairs[i].fd[0]);
            ++waiting;
            char buffer[16] = {};
            const Result r = channel.ReadSome(buffer, sizeof buffer, 10000);
            EXPECT_EQ(r.error, 0);
            received[i].assign(buffer, r.bytes > 0 ? static_cast<size_t>(r.bytes) : 0);
          };
          co_await fiber::Run(std::move(read));
        },
        asio::detached);
  }
  asio::steady_timer writer(io, std::chrono::milliseconds(20));
  int waitingWhenWritten = 0;
  writer.async_wait([&](const boost::system::error_code&) {
    waitingWhenWritten = waiting;
    for (int i = 0; i < kFibers; ++i) {
      const std::string text = "reply " + std::to_string(i);
      EXPECT_EQ(write(pairs[i].fd[1], text.data(), text.size()), ssize_t(text.size()));
    }
  });
  RunFor(io);
  EXPECT_EQ(waitingWhenWritten, kFibers);
  for (int i = 0; i < kFibers; ++i) EXPECT_EQ(received[i], "reply " + std::to_string(i));
}

// Time-outs, the end of the stream and refused writes, on a loop and off it.
TEST(FiberChannel, TimeOutsEndsAndFailuresOnTheLoopAndOffIt) {
  for (const bool onLoop : {true, false}) {
    SCOPED_TRACE(onLoop ? "on a loop" : "off a loop");
    SocketPair pair;
    std::vector<Result> results;
    auto calls = [&] {
      fiber::Channel channel(pair.fd[0]);
      char buffer[8];
      results.push_back(channel.ReadSome(buffer, sizeof buffer, 20));  // nothing comes
      results.push_back(channel.ReadSome(buffer, sizeof buffer, 0));   // no wait at all
      shutdown(pair.fd[1], SHUT_WR);
      results.push_back(channel.ReadSome(buffer, sizeof buffer, 1000));  // the peer closed
      close(pair.fd[1]);
      pair.fd[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // closed again at the end
      const char text[] = "x";
      const iovec part{const_cast<char*>(text), 1};
      results.push_back(channel.WriteSome(&part, 1, 1000));  // nobody reads
    };
    const auto start = std::chrono::steady_clock::now();
    if (onLoop) {
      asio::io_context io;
      asio::co_spawn(
          io, [&]() -> asio::awaitable<void> { co_await fiber::Run(std::move(calls)); },
          asio::detached);
      RunFor(io);
    } else {
      calls();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].bytes, -1);
    EXPECT_EQ(results[0].error, ETIMEDOUT);
    EXPECT_EQ(results[1].bytes, -1);
    EXPECT_EQ(results[1].error, EAGAIN);
    EXPECT_EQ(results[2].bytes, 0);
    EXPECT_EQ(results[2].error, 0);
    EXPECT_EQ(results[3].bytes, -1);
    EXPECT_EQ(results[3].error, EPIPE);
  }
}

// A blocking call runs on a pool thread while its fiber waits and the loop
// serves others; the fiber goes on on its own thread.
TEST(FiberBlocking, RunsOnAPoolThreadWhileTheLoopGoesOn) {
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  std::thread::id ranOn, fiberAfter;
  bool timerRanDuringTheBlock = false;
  std::atomic<bool> blocking{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = [&] {
          errors::Error err = fiber::Blocking([&] {
            ranOn = std::this_thread::get_id();
            blocking = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            blocking = false;
          });
          EXPECT_FALSE(err) << err.Text();
          fiberAfter = std::this_thread::get_id();
          return 7;
        };
        EXPECT_EQ(co_await fiber::Run(std::move(call)), 7);
      },
      asio::detached);
  asio::steady_timer probe(io, std::chrono::milliseconds(50));
  probe.async_wait([&](const boost::system::error_code&) { timerRanDuringTheBlock = blocking; });
  RunFor(io);
  EXPECT_NE(ranOn, ioThread);
  EXPECT_EQ(fiberAfter, ioThread);
  EXPECT_TRUE(timerRanDuringTheBlock);
}

// A suspended fiber is woken once by its waker, from any thread, even when
// it is called before the fiber waits.
TEST(FiberSuspend, WokenOnceByItsWaker) {
  asio::io_context io;
  std::vector<bool> woken;
  std::thread waking;  // joined before the loop goes
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto calls = [&] {
          // Woken from another thread, twice; the second call does nothing.
          fiber::Suspend([&waking](fiber::Waker wake) {
            waking = std::thread([wake] {
              wake();
              wake();
            });
          });
          woken.push_back(true);
          // Woken before it even waits.
          fiber::Suspend([](fiber::Waker wake) { wake(); });
          woken.push_back(true);
        };
        co_await fiber::Run(std::move(calls));
      },
      asio::detached);
  RunFor(io);
  waking.join();
  EXPECT_EQ(woken, (std::vector<bool>{true, true}));
}

// Holds the threads other than the loop's that queue a handler through
// `PausedAfterQueueing`, right after the handler is queued, until `Open`:
// the tail of a post from another thread, drawn out.
class PostGate {
 public:
  explicit PostGate(std::thread::id loopThread) : loopThread_(loopThread) {}
  void AfterQueueing() {
    if (std::this_thread::get_id() == loopThread_) return;
    std::unique_lock lock(mu_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const std::thread::id loopThread_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// An executor of an io_context whose posts from other threads stop at `gate`
// once their handler is queued; every property is the inner executor's.
template <class Inner>
struct PausedAfterQueueing {
  Inner inner;
  PostGate* gate;

  template <class F>
  void execute(F&& f) const {
    inner.execute(std::forward<F>(f));
    gate->AfterQueueing();
  }
  template <class Property>
  auto query(const Property& p) const -> decltype(asio::query(inner, p)) {
    return asio::query(inner, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> PausedAfterQueueing<std::decay_t<decltype(asio::require(inner, p))>> {
    return {asio::require(inner, p), gate};
  }
  friend bool operator==(const PausedAfterQueueing& a, const PausedAfterQueueing& b) noexcept {
    return a.inner == b.inner && a.gate == b.gate;
  }
  friend bool operator!=(const PausedAfterQueueing& a, const PausedAfterQueueing& b) noexcept {
    return !(a == b);
  }
};

// A wake from another thread counts as work of the fiber's loop until its
// post has returned: the fiber it resumes may finish first, and a loop that
// ran out of work then could be gone under the waking thread.
TEST(FiberSuspend, AWakeFromAnotherThreadKeepsItsLoopUntilItsPostReturns) {
  asio::io_context io;
  PostGate gate(std::this_thread::get_id());
  const asio::any_io_executor loop(
      PausedAfterQueueing<asio::io_context::executor_type>{io.get_executor(), &gate});
  std::thread waking;
  bool finished = false;
  fiber::detail::Start(
      loop,
      [&waking] { fiber::Suspend([&waking](fiber::Waker wake) { waking = std::thread(wake); }); },
      [&io, &finished] { asio::post(io, [&finished] { finished = true; }); });
  ASSERT_TRUE(gate.WaitHeld()) << "the wake did not post";
  // The fiber resumes and finishes, then what it delivered runs: all the
  // loop has to do while the waking thread is held.
  while (!finished && io.run_one() > 0) {
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(io.stopped()) << "the loop ran out of work during a post to it";
  gate.Open();
  waking.join();
  EXPECT_TRUE(io.stopped()) << "the wake kept its loop's work after its post";
}

}  // namespace
