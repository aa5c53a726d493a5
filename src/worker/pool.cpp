#include "worker/internal/pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

namespace worker {
namespace internal {

void Wakeup::Post() {
  state_.store(1, std::memory_order_release);
  syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool Wakeup::WaitFor(std::chrono::nanoseconds timeout) {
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

void Wakeup::Wait() {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Pool::Pool(size_t maxThreads, std::chrono::nanoseconds idleTimeout, StartThread startThread)
    : maxThreads_(maxThreads), idleTimeout_(idleTimeout), startThread_(std::move(startThread)) {}

void Pool::Submit(std::unique_ptr<Job> job) {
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
    if (threads_ < maxThreads_) {
      // The new thread takes the lock only after this call returns it.
      startThread_([this] { Serve(); });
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
    job->Abandon(
        errors::Error::New(std::string("cannot start a thread for the call: ") + e.what()));
  }
}

Pool::Census Pool::Count() {
  const std::lock_guard lock(mu_);
  return {threads_, idle_.size()};
}

void Pool::Serve() {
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
      if (!self.wake.WaitFor(idleTimeout_)) {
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

}  // namespace internal

namespace {

// Never destroyed: detached threads may still touch it while the process ends.
internal::Pool& Instance() {
  static internal::Pool* const pool = new internal::Pool(
      kMaxThreads, kIdleTimeout,
      [](std::function<void()> serve) { std::thread(std::move(serve)).detach(); });
  return *pool;
}

}  // namespace

void Submit(std::unique_ptr<Job> job) { Instance().Submit(std::move(job)); }

}  // namespace worker
