#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "worker/worker.h"

namespace worker {
namespace {

// A one-shot wake-up for one waiting thread, straight on a futex: the
// standard semaphores spin and yield the processor before they sleep, which
// on a busy machine costs more switches than the sleep it may save.
class Wakeup {
 public:
  void Post() {
    state_.store(1, std::memory_order_release);
    syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Whether Post came within `timeout`; consumes it.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (state_.load(std::memory_order_acquire) == 0) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>((left - seconds).count())};
      syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, 0, &wait, nullptr, 0);
    }
    state_.store(0, std::memory_order_relaxed);
    return true;
  }
  void Wait() {
    while (!WaitFor(std::chrono::hours(1))) {
    }
  }

 private:
  std::atomic<uint32_t> state_{0};
};

class Pool {
 public:
  void Submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      // The thread that went idle last takes the job: its stack and data are
      // the likeliest still in cache, and the threads that stay idle longest
      // are the ones that end when fewer are needed.
      Waiter* waiter = idle_.back();
      idle_.pop_back();
      waiter->job = std::move(job);
      lock.unlock();
      waiter->wake.Post();
      return;
    }
    try {
      jobs_.push_back(std::move(job));
      if (threads_ < kMaxThreads) {
        // The new thread takes the lock only after this call returns it.
        std::thread([this] { Serve(); }).detach();
        ++threads_;
      }
    } catch (const std::exception& e) {
      // Out of threads or memory: the job is failed rather than left waiting
      // for a thread that may never come, and the caller's thread (an event
      // loop) carries on.
      if (!job) {
        job = std::move(jobs_.back());
        jobs_.pop_back();
      }
      lock.unlock();
      job->Abandon(std::make_exception_ptr(
          Unavailable(std::string("cannot start a thread for the call: ") + e.what())));
    }
  }

 private:
  // An idle thread: woken by the submitter that handed it a job.
  struct Waiter {
    Wakeup wake;
    std::unique_ptr<Job> job;  // set under `mu_` before `wake` is posted
  };

  void Serve() {
    Waiter self;
    std::unique_lock lock(mu_);
    while (true) {
      std::unique_ptr<Job> job;
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        idle_.push_back(&self);
        lock.unlock();
        if (!self.wake.WaitFor(kIdleTimeout)) {
          lock.lock();
          const auto mine = std::find(idle_.begin(), idle_.end(), &self);
          if (mine != idle_.end()) {
            idle_.erase(mine);
            break;
          }
          // A submitter took this thread as the time ran out; its release
          // follows at once.
          lock.unlock();
          self.wake.Wait();
        }
        job = std::move(self.job);
      }
      if (lock.owns_lock()) lock.unlock();
      job->Execute();
      job.reset();
      lock.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::deque<std::unique_ptr<Job>> jobs_;  // waiting while no thread is idle
  std::vector<Waiter*> idle_;              // the last to go idle at the back
  size_t threads_ = 0;
};

// Never destroyed: detached threads may still touch it while the process ends.
Pool& Instance() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace

void Submit(std::unique_ptr<Job> job) { Instance().Submit(std::move(job)); }

}  // namespace worker
