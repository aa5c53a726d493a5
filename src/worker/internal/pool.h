// The pool behind worker::Submit, with its limits and the way it starts a
// thread as parameters, so that tests can run one with a short idle time-out
// or a thread start that fails. The process-wide pool uses kMaxThreads,
// kIdleTimeout and std::thread.
//
// Thread-safety: every member may be called from any thread. A pool must
// outlive its threads: the process-wide one is never destroyed; a test's
// lives until the process ends too.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <semaphore>
#include <vector>

#include "locks/mutex.h"
#include "worker/worker.h"

namespace worker::internal {

class Pool {
 public:
  // Starts a thread that runs `serve`; throws (std::system_error,
  // std::bad_alloc) when none can be started.
  using StartThread = std::function<void(std::function<void()> serve)>;

  Pool(size_t maxThreads, std::chrono::nanoseconds idleTimeout, StartThread startThread);

  // As worker::Submit.
  void Submit(std::unique_ptr<Job> job) EXCLUDES(mu_);

  struct Census {
    size_t threads;  // started and not ended
    size_t idle;     // of those, waiting for a job
  };
  Census Count() EXCLUDES(mu_);

 private:
  // An idle thread: woken by the submitter that handed it a job, once. The
  // semaphore spins and yields a few times before it sleeps, some
  // microseconds of CPU per hand-off, small beside the blocking calls that
  // the pool runs.
  struct Waiter {
    std::binary_semaphore wake{0};
    std::unique_ptr<Job> job;  // set under `mu_` before `wake` is released
  };

  void Serve() EXCLUDES(mu_);

  const size_t maxThreads_;
  const std::chrono::nanoseconds idleTimeout_;
  const StartThread startThread_;
  locks::Mutex mu_;
  std::deque<std::unique_ptr<Job>> jobs_ GUARDED_BY(mu_);  // waiting while no thread is idle
  std::vector<Waiter*> idle_ GUARDED_BY(mu_);              // the last to go idle at the back
  size_t threads_ GUARDED_BY(mu_) = 0;
};

}  // namespace worker::internal
