#include "fiber/fiber.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "fiber/internal/stack.h"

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

// What the call returns comes back as a value (a result, or the very error
// it returned, or none for a call that returns nothing); what it throws is
// rethrown in the awaiting coroutine, on the coroutine's thread.
TEST(FiberRun, ResultsAndExceptionsReachTheAwaitingCoroutineOnItsThread) {
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  const errors::Error failure = errors::Error::New("the call's own failure");
  std::string result;
  errors::Error returned;
  errors::Error ofNothing = errors::Error::New("not run");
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
        const errors::Result<std::string> text = co_await fiber::Run(std::move(call));
        result = text.ok() ? *text : text.error().Text();
        resumedOn = std::this_thread::get_id();
        auto fails = [&failure] { return failure; };
        returned = co_await fiber::Run(std::move(fails));
        auto nothing = [] {};
        ofNothing = co_await fiber::Run(std::move(nothing));
        try {
          (void)co_await fiber::Run([]() -> int { throw std::runtime_error("from the fiber"); });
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
  EXPECT_TRUE(returned == failure) << returned.Text();
  EXPECT_FALSE(ofNothing) << ofNothing.Text();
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
            const Result r = channel.ReadSome(buffer, sizeof buffer,
                                              fiber::Deadline::In(std::chrono::seconds(10)));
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

// Makes every mmap(2) of `length` bytes from now on fail with ENOMEM, in
// this process and those it starts (a seccomp filter, never lifted); false
// when the system does not allow that.
bool RefuseMappingsOf(size_t length) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
  // The length's two halves, the lower first (both machines are little-endian).
  const auto low = static_cast<uint32_t>(length);
  const auto high = static_cast<uint32_t>(uint64_t{length} >> 32);
  constexpr uint32_t kLength = offsetof(seccomp_data, args) + sizeof(uint64_t);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLength),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kLength + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether a process may set a seccomp filter (qemu-user refuses them): a
// child tries one that refuses nothing anybody maps.
bool SeccompFilters() {
  const pid_t child = fork();
  if (child == 0) _exit(RefuseMappingsOf(1) ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Without a stack for its fiber the call does not run, and the awaiting
// coroutine gets the failure as a value. New stacks cannot be mapped in the
// death test's own process (started afresh, so no stack is kept from before),
// which writes what it saw.
TEST(FiberRunDeathTest, WithoutAStackTheCallDoesNotRunAndFailsAsAValue) {
  if (!SeccompFilters()) GTEST_SKIP() << "no seccomp filter can be set here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto withoutStacks = [] {
    if (!RefuseMappingsOf(fiber::detail::kGuardSize + fiber::detail::kStackSize)) {
      std::fprintf(stderr, "no seccomp filter could be set\n");
      std::_Exit(1);
    }
    asio::io_context io;
    bool ran = false;
    std::string outcome = "none";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto call = [&ran] {
            ran = true;
            return 1;
          };
          const errors::Result<int> result = co_await fiber::Run(std::move(call));
          outcome = result.ok() ? "a value" : result.error().Text();
        },
        asio::detached);
    io.run();
    std::fprintf(stderr, "ran: %s; outcome: %s\n", ran ? "yes" : "no", outcome.c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(withoutStacks(), ::testing::ExitedWithCode(0),
              "ran: no; outcome: cannot map a stack for the call\n");
}

// Time-outs, deadlines that have passed, the end of the stream and refused
// writes, on a loop and off it. A passed deadline does what can be done at
// once and times out what cannot.
TEST(FiberChannel, TimeOutsEndsAndFailuresOnTheLoopAndOffIt) {
  for (const bool onLoop : {true, false}) {
    SCOPED_TRACE(onLoop ? "on a loop" : "off a loop");
    SocketPair pair;
    std::vector<Result> results;
    auto calls = [&] {
      fiber::Channel channel(pair.fd[0]);
      const auto in = [](int ms) { return fiber::Deadline::In(std::chrono::milliseconds(ms)); };
      char buffer[8];
      results.push_back(channel.ReadSome(buffer, sizeof buffer, in(20)));  // nothing comes
      results.push_back(channel.ReadSome(buffer, sizeof buffer, in(0)));   // nor at once
      EXPECT_EQ(write(pair.fd[1], "ab", 2), 2);
      results.push_back(channel.ReadSome(buffer, sizeof buffer, in(0)));  // there at once
      const char text[] = "x";
      const iovec part{const_cast<char*>(text), 1};
      results.push_back(channel.WriteSome(&part, 1, in(0)));  // room at once
      results.push_back(channel.WaitWritable(in(0)));
      shutdown(pair.fd[1], SHUT_WR);
      results.push_back(channel.ReadSome(buffer, sizeof buffer, in(1000)));  // the peer closed
      close(pair.fd[1]);
      pair.fd[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // closed again at the end
      results.push_back(channel.WriteSome(&part, 1, fiber::Deadline::Never()));  // nobody reads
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
    const std::vector<std::pair<ssize_t, int>> expected = {
        {-1, ETIMEDOUT}, {-1, ETIMEDOUT}, {2, 0}, {1, 0}, {0, 0}, {0, 0}, {-1, EPIPE}};
    ASSERT_EQ(results.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(std::make_pair(results[i].bytes, results[i].error), expected[i]) << "call " << i;
    }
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
        const errors::Result<int> ran = co_await fiber::Run(std::move(call));
        EXPECT_TRUE(ran.ok() && *ran == 7) << ran.error().Text();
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
          fiber::Suspend([&waking](fiber::Waker<> wake) {
            waking = std::thread([wake] {
              wake();
              wake();
            });
          });
          woken.push_back(true);
          // Woken before it even waits.
          fiber::Suspend([](fiber::Waker<> wake) { wake(); });
          woken.push_back(true);
        };
        co_await fiber::Run(std::move(calls));
      },
      asio::detached);
  RunFor(io);
  waking.join();
  EXPECT_EQ(woken, (std::vector<bool>{true, true}));
}

// A coroutine resumes on its own thread with the first value handed to its
// waker, from any thread, even one handed before it waits; a value that can
// only be moved is moved through.
TEST(FiberAwait, ACoroutineResumesOnItsThreadWithTheFirstValueHanded) {
  asio::io_context io;
  const std::thread::id ioThread = std::this_thread::get_id();
  using Value = std::unique_ptr<int>;
  std::vector<int> received;
  std::vector<std::thread::id> resumedOn;
  std::thread waking;  // joined before the loop goes
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto fromAnotherThread = [&waking](const asio::any_io_executor&, fiber::Waker<Value> wake) {
          waking = std::thread([wake] {
            wake(std::make_unique<int>(1));
            wake(std::make_unique<int>(2));
          });
        };
        const Value first = co_await fiber::Await<Value>(std::move(fromAnotherThread));
        received.push_back(*first);
        resumedOn.push_back(std::this_thread::get_id());
        auto atOnce = [](const asio::any_io_executor&, fiber::Waker<Value> wake) {
          wake(std::make_unique<int>(3));
        };
        const Value second = co_await fiber::Await<Value>(std::move(atOnce));
        received.push_back(*second);
        resumedOn.push_back(std::this_thread::get_id());
      },
      asio::detached);
  RunFor(io);
  waking.join();
  EXPECT_EQ(received, (std::vector<int>{1, 3}));
  EXPECT_EQ(resumedOn, (std::vector<std::thread::id>{ioThread, ioThread}));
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

// A wake from another thread counts as work of the waiter's loop until its
// post has returned: the fiber or coroutine it resumes may finish first, and
// a loop that ran out of work then could be gone under the waking thread.
TEST(FiberWaker, AWakeFromAnotherThreadKeepsItsLoopUntilItsPostReturns) {
  for (const bool ofFiber : {true, false}) {
    SCOPED_TRACE(ofFiber ? "a fiber" : "a coroutine");
    asio::io_context io;
    PostGate gate(std::this_thread::get_id());
    const asio::any_io_executor loop(
        PausedAfterQueueing<asio::io_context::executor_type>{io.get_executor(), &gate});
    std::thread waking;
    bool finished = false;
    if (ofFiber) {
      const errors::Error noStack = fiber::detail::Start(
          loop,
          [&waking] {
            fiber::Suspend([&waking](fiber::Waker<> wake) { waking = std::thread(wake); });
          },
          [&io, &finished] { asio::post(io, [&finished] { finished = true; }); });
      ASSERT_FALSE(noStack) << noStack.Text();
    } else {
      auto wait = [&waking, &finished]() -> asio::awaitable<void> {
        auto start = [&waking](const asio::any_io_executor&, fiber::Waker<> wake) {
          waking = std::thread(wake);
        };
        co_await fiber::Await<>(std::move(start));
        finished = true;
      };
      asio::co_spawn(loop, std::move(wait), asio::detached);
      while (!waking.joinable() && io.run_one() > 0) {  // up to the wait
      }
    }
    ASSERT_TRUE(gate.WaitHeld()) << "the wake did not post";
    // The waiter resumes and finishes (a fiber then delivers): all the loop
    // has to do while the waking thread is held.
    while (!finished && io.run_one() > 0) {
    }
    EXPECT_TRUE(finished);
    EXPECT_FALSE(io.stopped()) << "the loop ran out of work during a post to it";
    gate.Open();
    waking.join();
    EXPECT_TRUE(io.stopped()) << "the wake kept its loop's work after its post";
  }
}

}  // namespace
