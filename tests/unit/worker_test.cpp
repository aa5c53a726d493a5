#include "worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// Runs the io_context on this thread until its work is done, with a generous
// bound so a lost completion fails the test instead of hanging it.
void RunFor(asio::io_context& io, std::chrono::seconds bound = std::chrono::seconds(30)) {
  io.run_for(bound);
  ASSERT_TRUE(io.stopped()) << "coroutines did not finish";
}

TEST(WorkerRun, RunsOffTheCallerThreadAndResumesOnIt) {
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  std::thread::id ranOn, resumedOn;
  int result = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await worker::Run([&] {
          ranOn = std::this_thread::get_id();
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        co_await worker::Run([] {});  // a void call completes too
      },
      asio::detached);
  RunFor(io);
  EXPECT_EQ(result, 42);
  EXPECT_NE(ranOn, ioThread);
  EXPECT_EQ(resumedOn, ioThread);
}

TEST(WorkerRun, OwningCallableAndResultCrossIntact) {
  asio::io_context io;
  std::string result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string small = "short";
        std::string large(200, 'x');
        auto call = [small = std::move(small), large = std::move(large)] { return small + large; };
        result = co_await worker::Run(std::move(call));
      },
      asio::detached);
  RunFor(io);
  EXPECT_EQ(result, "short" + std::string(200, 'x'));
}

TEST(WorkerRun, ExceptionReachesTheAwaitingCoroutine) {
  asio::io_context io;
  std::string caught;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await worker::Run([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  RunFor(io);
  EXPECT_EQ(caught, "boom");
}

// Calls that block until all of them have started can only finish when the
// pool runs them at the same time; the I/O thread stays free meanwhile.
TEST(WorkerRun, GrowsSoBlockingCallsRunConcurrently) {
  constexpr int kCalls = 16;
  asio::io_context io;
  std::mutex mu;
  std::condition_variable allStarted;
  int started = 0;
  std::atomic<int> finished = 0;
  std::atomic<int> timedOut = 0;
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await worker::Run([&] {
            std::unique_lock lock(mu);
            ++started;
            allStarted.notify_all();
            if (!allStarted.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return started == kCalls; })) {
              ++timedOut;
            }
          });
          ++finished;
        },
        asio::detached);
  }
  RunFor(io);
  EXPECT_EQ(finished, kCalls);
  EXPECT_EQ(timedOut, 0);
}

}  // namespace
