// A small pool of threads for the calls that really block (name resolution,
// a driver call that may wait for server selection), so that I/O threads never
// wait. Lookups wait for the database as suspended fibers, not on threads, so
// the pool stays small whatever the number of lookups in flight.
//
// Thread-safety: `Submit` may be called from any thread. The pool is
// process-wide and lives until the process ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "errors/error.h"

namespace worker {

inline constexpr size_t kMaxThreads = 16;
inline constexpr std::chrono::seconds kIdleTimeout{30};

// One unit of work for a pool thread. A job that posts to an event loop must
// hold the loop's work (an executor_work_guard) until it has left the loop for
// good, so the loop cannot run out of work, and be destroyed, under it.
class Job {
 public:
  virtual ~Job() = default;
  // Does the work and delivers its outcome.
  virtual void Execute() = 0;
  // Delivers `failure` instead, without doing the work.
  virtual void Abandon(errors::Error failure) = 0;
};

// Hands `job` to the thread that went idle last, else to a new one, up to
// kMaxThreads; beyond that, jobs queue until a thread is free. A thread idle
// for kIdleTimeout ends; as the last to go idle is woken first, threads beyond
// what the load needs stay idle long enough to end. When a new thread is
// needed and none can be started, `job` is abandoned on the calling thread
// with the failure "cannot start a thread for the call: <why>", and the pool
// stays as it was.
void Submit(std::unique_ptr<Job> job);

}  // namespace worker
