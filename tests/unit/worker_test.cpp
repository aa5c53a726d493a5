#include "worker/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace {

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
  void Abandon(std::exception_ptr) override {
    const std::lock_guard lock(r_.mu);
    ++r_.abandoned;
    ++r_.finished;
    r_.changed.notify_all();
  }

 private:
  Rendezvous& r_;
  const int calls_;
};

// Jobs that block until all of them have started finish only if the pool grows
// to run them at once; the submitting thread is never held up.
TEST(WorkerPool, GrowsSoBlockingJobsRunConcurrently) {
  constexpr int kCalls = static_cast<int>(worker::kMaxThreads);
  Rendezvous r;
  for (int i = 0; i < kCalls; ++i) worker::Submit(std::make_unique<WaitForAll>(r, kCalls));
  std::unique_lock lock(r.mu);
  ASSERT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(30), [&] {
    return r.finished == kCalls;
  })) << "jobs did not finish";
  EXPECT_EQ(r.timedOut, 0);
  EXPECT_EQ(r.abandoned, 0);
}

}  // namespace
