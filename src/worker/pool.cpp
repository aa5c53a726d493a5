#include "worker/internal/pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

namespace worker {
namespace internal {

Pool::Pool(size_t maxThreads, std::chrono::nanoseconds idleTimeout, StartThread startThread)
    : maxThreads_(maxThreads), idleTimeout_(idleTimeout), startThread_(std::move(startThread)) {}

void Pool::Submit(std::unique_ptr<Job> job) {
  locks::MutexLock lock(mu_);
  if (!idle_.empty()) {
    // The thread that went idle last takes the job: its stack and data are
    // the likeliest still in cache, and the threads that stay idle longest
    // are the ones that end when fewer are needed.
    Waiter* waiter = idle_.back();
    idle_.pop_back();
    waiter->job = std::move(job);
    lock.Unlock();
    waiter->wake.release();
    return;
  }
  std::string failure;
  try {
    jobs_.push_back(std::move(job));
    if (threads_ < maxThreads_) {
      // The new thread takes the lock only after this call returns it.
      startThread_([this] { Serve(); });
      ++threads_;
    }
    return;
  } catch (const std::exception& e) {
    if (!job) {
      job = std::move(jobs_.back());
      jobs_.pop_back();
    }
    failure = e.what();
  }
  // Out of threads or memory: the job is failed rather than left waiting for
  // a thread that may never come, and the caller's thread (an event loop)
  // carries on.
  lock.Unlock();
  job->Abandon(errors::Error::New("cannot start a thread for the call: " + failure));
}

Pool::Census Pool::Count() {
  const locks::MutexLock lock(mu_);
  return {threads_, idle_.size()};
}

void Pool::Serve() {
  Waiter self;
  locks::MutexLock lock(mu_);
  while (true) {
    std::unique_ptr<Job> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
    } else {
      idle_.push_back(&self);
      lock.Unlock();
      if (!self.wake.try_acquire_for(idleTimeout_)) {
        lock.Lock();
        const auto mine = std::find(idle_.begin(), idle_.end(), &self);
        if (mine != idle_.end()) {
          idle_.erase(mine);
          break;
        }
        // A submitter took this thread as the time ran out; its release
        // follows at once.
        lock.Unlock();
        self.wake.acquire();
      }
      job = std::move(self.job);
    }
    job->Execute();
    job.reset();
    lock.Lock();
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
