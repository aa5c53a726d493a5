#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using Outcome = fiber::Readiness::Outcome;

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
// itself that makes each socket ready, after every fiber has started waiting.
TEST(FiberReadiness, WaitingFibersDoNotHoldUpTheLoop) {
  constexpr int kFibers = 50;
  asio::io_context io;
  std::vector<SocketPair> pairs(kFibers);
  std::vector<Outcome> outcomes(kFibers, Outcome::kFailed);
  std::vector<std::string> received(kFibers);
  int waiting = 0;
  for (int i = 0; i < kFibers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto wait = [&, i] {
            fiber::Readiness readiness(pairs[i].fd[0]);
            ++waiting;
            outcomes[i] = readiness.Wait(false, 10000);
            char buffer[16] = {};
            const ssize_t n = read(pairs[i].fd[0], buffer, sizeof buffer);
            received[i].assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
          };
          co_await fiber::Run(std::move(wait));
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
  for (int i = 0; i < kFibers; ++i) {
    EXPECT_EQ(outcomes[i], Outcome::kReady) << i;
    EXPECT_EQ(received[i], "reply " + std::to_string(i));
  }
}

TEST(FiberReadiness, TimesOutOnTheLoopAndOffIt) {
  asio::io_context io;
  SocketPair pair;
  Outcome onLoop = Outcome::kReady;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto wait = [&] {
          fiber::Readiness readiness(pair.fd[0]);
          onLoop = readiness.Wait(false, 20);
        };
        co_await fiber::Run(std::move(wait));
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  RunFor(io);
  EXPECT_EQ(onLoop, Outcome::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  fiber::Readiness plain(pair.fd[0]);
  EXPECT_EQ(plain.Wait(false, 10), Outcome::kTimedOut);
  EXPECT_EQ(plain.Wait(true, 10), Outcome::kReady);
}

// A fiber that leaves its loop finishes on a pool thread, where it may block,
// and its result still reaches the coroutine on the loop's thread. Meanwhile
// the loop serves others.
TEST(FiberLeaveLoop, FinishesOnAPoolThreadWhileTheLoopGoesOn) {
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  std::thread::id leftFor;
  bool onLoopAfter = true;
  bool timerRanDuringTheBlock = false;
  std::atomic<bool> blocking{false};
  std::thread::id resumedOn;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = [&] {
          errors::Error err = fiber::LeaveLoop();
          EXPECT_FALSE(err) << err.Text();
          leftFor = std::this_thread::get_id();
          onLoopAfter = fiber::OnLoop();
          EXPECT_FALSE(fiber::LeaveLoop());  // already off the loop: nothing to do
          blocking = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          blocking = false;
          return 7;
        };
        EXPECT_EQ(co_await fiber::Run(std::move(call)), 7);
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  asio::steady_timer probe(io, std::chrono::milliseconds(50));
  probe.async_wait([&](const boost::system::error_code&) { timerRanDuringTheBlock = blocking; });
  RunFor(io);
  EXPECT_NE(leftFor, ioThread);
  EXPECT_FALSE(onLoopAfter);
  EXPECT_TRUE(timerRanDuringTheBlock);
  EXPECT_EQ(resumedOn, ioThread);
}

}  // namespace
