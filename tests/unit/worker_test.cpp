#include "worker/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "worker/internal/pool.h"

namespace {

using worker::internal::Pool;

// A job that waits until `calls` jobs have started, so they can only all
// finish when the pool runs them at the same time.
struct Rendezvous {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  int timedOut = 0;
  int abandoned = 0;
};

class WaitForAll final : public worker::Job {
 public:
  WaitForAll(Rendezvous& r, int calls) : r_(r), calls_(calls) {}
  void Execute() override {
    std::unique_lock lock(r_.mu);
    ++r_.started;
    r_.changed.notify_all();
    if (!r_.changed.wait_for(lock, std::chrono::seconds(20),
                             [&] { return r_.started == calls_; })) {
      ++r_.timedOut;
    }
    ++r_.finished;
    r_.changed.notify_all();
  }
  void Abandon(errors::Error) override {
    const std::lock_guard lock(r_.mu);
    ++r_.abandoned;
    ++r_.finished;
    r_.changed.notify_all();
  }

 private:
  Rendezvous& r_;
  const int calls_;
};

void AwaitFinished(Rendezvous& r, int calls) {
  std::unique_lock lock(r.mu);
  ASSERT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return r.finished == calls;
  })) << "jobs did not finish";
}

// What a job saw: the thread it ran on, or the failure it was abandoned with.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
  std::vector<int> order;
  std::string failure;
};

class Note final : public worker::Job {
 public:
  Note(Seen& seen, int index) : seen_(seen), index_(index) {}
  void Execute() override {
    const std::lock_guard lock(seen_.mu);
    seen_.threads.push_back(std::this_thread::get_id());
    seen_.order.push_back(index_);
    seen_.changed.notify_all();
  }
  void Abandon(errors::Error failure) override { seen_.failure = failure.Text(); }

 private:
  Seen& seen_;
  const int index_;
};

// A job that holds its thread until the test opens the gate.
struct Gate {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  void Open() {
    const std::lock_guard lock(mu);
    open = true;
    opened.notify_all();
  }
};

class WaitAtGate final : public worker::Job {
 public:
  explicit WaitAtGate(Gate& gate) : gate_(gate) {}
  void Execute() override {
    std::unique_lock lock(gate_.mu);
    gate_.opened.wait(lock, [&] { return gate_.open; });
  }
  void Abandon(errors::Error) override {}

 private:
  Gate& gate_;
};

void AwaitNoted(Seen& seen, size_t jobs) {
  std::unique_lock lock(seen.mu);
  ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return seen.threads.size() == jobs; }));
}

// Polls `pool` until `done` holds of its census, at most 10,000 times 1 ms apart.
bool Eventually(Pool& pool, const std::function<bool(Pool::Census)>& done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done(pool.Count())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void Detached(std::function<void()> serve) { std::thread(std::move(serve)).detach(); }

// Pools live as long as the process, as the real one does: their threads may
// still be leaving when a test ends. Listed, they are not leaks.
Pool& NewPool(size_t maxThreads, std::chrono::nanoseconds idleTimeout,
              Pool::StartThread start = Detached) {
  static auto* const pools = new std::vector<Pool*>;
  pools->push_back(new Pool(maxThreads, idleTimeout, std::move(start)));
  return *pools->back();
}

// Jobs that block until all of them have started finish only if the pool grows
// to run them at once; the submitting thread is never held up.
TEST(WorkerPool, GrowsSoBlockingJobsRunConcurrently) {
  constexpr int kCalls = static_cast<int>(worker::kMaxThreads);
  Rendezvous r;
  for (int i = 0; i < kCalls; ++i) worker::Submit(std::make_unique<WaitForAll>(r, kCalls));
  AwaitFinished(r, kCalls);
  EXPECT_EQ(r.timedOut, 0);
  EXPECT_EQ(r.abandoned, 0);
}

TEST(WorkerPool, BeyondItsThreadsJobsWaitAndRunInTheOrderSubmitted) {
  Pool& pool = NewPool(1, std::chrono::hours(1));
  Gate gate;
  pool.Submit(std::make_unique<WaitAtGate>(gate));  // holds the only thread
  Seen seen;
  for (int i = 0; i < 5; ++i) pool.Submit(std::make_unique<Note>(seen, i));
  EXPECT_EQ(pool.Count().threads, 1u);
  gate.Open();
  AwaitNoted(seen, 5);
  EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The thread that went idle last takes the next job, so under a steady load
// the same thread serves and the others reach their idle time-out and end.
TEST(WorkerPool, TheLastIdleThreadServesAndSurplusThreadsEnd) {
  Pool& pool = NewPool(3, std::chrono::milliseconds(50));
  Rendezvous burst;
  for (int i = 0; i < 3; ++i) pool.Submit(std::make_unique<WaitForAll>(burst, 3));
  AwaitFinished(burst, 3);
  ASSERT_TRUE(Eventually(pool, [](Pool::Census c) { return c.idle == 3; }));

  Seen seen;
  size_t jobs = 0;
  const bool shrank = Eventually(pool, [&](Pool::Census c) {
    if (c.threads == 1) return true;
    pool.Submit(std::make_unique<Note>(seen, static_cast<int>(jobs)));
    AwaitNoted(seen, ++jobs);
    return false;
  });
  ASSERT_TRUE(shrank) << pool.Count().threads << " threads left";
  for (const auto& thread : seen.threads) EXPECT_EQ(thread, seen.threads.front());
  ASSERT_TRUE(Eventually(pool, [](Pool::Census c) { return c.threads == 0; }));
}

TEST(WorkerPool, AJobNoThreadCanBeStartedForIsAbandonedAndThePoolGoesOn) {
  int starts = 0;
  Pool& pool = NewPool(2, std::chrono::hours(1), [&starts](std::function<void()> serve) {
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "no threads");
    Detached(std::move(serve));
  });
  Seen seen;
  pool.Submit(std::make_unique<Note>(seen, 0));
  EXPECT_EQ(seen.failure, "cannot start a thread for the call: no threads: " +
                              std::generic_category().message(EAGAIN));
  EXPECT_EQ(pool.Count().threads, 0u);

  pool.Submit(std::make_unique<Note>(seen, 1));
  AwaitNoted(seen, 1);
  EXPECT_EQ(seen.order, std::vector<int>{1});
}

}  // namespace
