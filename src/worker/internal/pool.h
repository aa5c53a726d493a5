// The pool behind worker::Submit, with its limits and the way it starts a
// thread as parameters, so that tests can run one with a short idle time-out
// or a thread start that fails. The process-wide pool uses kMaxThreads,
// kIdleTimeout and std::thread.
//
// Thread-safety: every member may be called from any thread. A pool must
// outlive its threads: the process-wide one is never destroyed; a test's
// lives until the process ends too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "worker/worker.h"

namespace worker::internal {

// A one-shot wake-up for one waiting thread, straight on a futex: the
// standard semaphores spin and yield the processor before they sleep, which
// on a busy machine costs more switches than the sleep it may save.
class Wakeup {
 public:
  void Post();
  // Whether Post came within `timeout`; consumes it.
  bool WaitFor(std::chrono::nanoseconds timeout);
  void Wait();

 private:
  std::atomic<uint32_t> state_{0};
};

class Pool {
 public:
  // Starts a thread that runs `serve`; throws (std::system_error,
  // std::bad_alloc) when none can be started.
  using StartThread = std::function<void(std::function<void()> serve)>;

  Pool(size_t maxThreads, std::chrono::nanoseconds idleTimeout, StartThread startThread);

  // As worker::Submit.
  void Submit(std::unique_ptr<Job> job);

  struct Census {
    size_t threads;  // started and not ended
    size_t idle;     // of those, waiting for a job
  };
  Census Count();

 private:
  // An idle thread: woken by the submitter that handed it a job.
  struct Waiter {
    Wakeup wake;
    std::unique_ptr<Job> job;  // set under `mu_` before `wake` is posted
  };

  void Serve();

  const size_t maxThreads_;
  const std::chrono::nanoseconds idleTimeout_;
  const StartThread startThread_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Job>> jobs_;  // waiting while no thread is idle
  std::vector<Waiter*> idle_;              // the last to go idle at the back
  size_t threads_ = 0;
};

}  // namespace worker::internal
