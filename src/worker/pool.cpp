#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "worker/worker.h"

namespace worker {
namespace {

class Pool {
 public:
  void Submit(std::unique_ptr<Job> job) {
    std::unique_lock lock(mu_);
    try {
      jobs_.push_back(std::move(job));
      if (idle_ < jobs_.size() && threads_ < kMaxThreads) {
        // The new thread takes the lock only after this call returns it.
        std::thread([this] { Serve(); }).detach();
        ++threads_;
        return;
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
      return;
    }
    // Woken while the lock is still held, the thread would at once sleep
    // again, on the lock.
    lock.unlock();
    ready_.notify_one();
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      const bool woken = ready_.wait_for(lock, kIdleTimeout, [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) break;
      std::unique_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->Execute();
      job.reset();
      lock.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;  // threads waiting for a job
};

// Never destroyed: detached threads may still touch it while the process ends.
Pool& Instance() {
  static Pool* const pool = new Pool;
  return *pool;
}

}  // namespace

void Submit(std::unique_ptr<Job> job) { Instance().Submit(std::move(job)); }

}  // namespace worker
