// Structured logger writing one JSON object per line: the record's fields
// plus "level", "msg" and "time", keys in ascending byte order.
//
// Thread-safety: every member may be called from any thread, except where a
// declaration says otherwise. Records are queued in the order they are
// logged and a thread of the logger's own writes them, each whole, so no
// caller ever waits on the output; the queue's bound is kept by callers that
// wait for room (`AwaitRoom`), without blocking their thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "json/writer.h"
#include "locks/mutex.h"

namespace logging {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The value of a level as records show it: "panic", "fatal", ...
std::string_view LevelName(Level level);

// One field of a record: its key and a reference to its value, which is
// encoded when the record is written. A field refers to both, so build it in
// the argument list of the call that logs it: `Debug("", {F("id", id)})`.
struct Field {
  std::string_view key;
  const void* value;
  // Appends the value's JSON to `out`; the failure when it has no JSON form.
  errors::Error (*encode)(std::string& out, const void* value);
};

// A field whose value is encoded by the JSON rules (json::Write).
template <class T>
Field F(std::string_view key, const T& value) {
  return {key, &value, [](std::string& out, const void* v) -> errors::Error {
            const T& value = *static_cast<const T*>(v);
            // Texts, request IDs above all, need no encoder state.
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
              json::AppendString(out, value);
              return {};
            } else {
              return json::Encode(out, value);
            }
          }};
}
// An error is written as its text.
Field F(std::string_view key, const errors::Error& err);

class RoomWaiters;

// A record is built in a buffer of the calling thread (one that grew past
// 64 KiB for a large record is released after it) and appended to the
// logger's queue; the threshold is read without a lock. A field named
// "level", "msg" or "time" is written as "fields.<key>"; "time" is the local
// time to whole seconds.
//
// The writer takes what is queued, a millisecond's worth at a time, and
// writes it in pieces of whole records: several records to one write(2),
// a record never split between two pieces (a piece the output takes only
// in part is continued at once). A piece whose write fails loses the records
// not wholly written: each gets its own line "Failed to write to log, <err>"
// on `errFd`.
//
// The queue has no hard limit, so that logging never waits; its bound is
// upheld by those who log: a request that logged waits (`AwaitRoom`) until
// at most `queueBytes` of output lie before the end of its records. While
// the output is not read, the queue holds the bound plus what requests
// logged before they came to wait.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  static constexpr size_t kDefaultQueueBytes = 1 << 20;

  // Writes to file descriptor `fd`; failures are reported on `errFd`.
  Logger(int fd, int errFd, Level threshold, Clock clock = std::chrono::system_clock::now,
         size_t queueBytes = kDefaultQueueBytes);
  // Writes out what is queued, then ends the writer. No RoomWaiters of this
  // logger may be left.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return level <= threshold_.load(std::memory_order_relaxed); }
  void SetThreshold(Level level) { threshold_.store(level, std::memory_order_relaxed); }

  // Queues one record; one below the threshold is dropped. When a field
  // cannot be encoded the record is dropped and `errFd` gets "Failed to obtain
  // reader, failed to marshal fields to JSON, <err>" (through the queue too).
  // A panic record does not return.
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
  // Writes what is queued, then a panic record, then the failure report (a
  // "panic: <msg>" line, a blank line and the stack of the calling thread) to
  // `errFd`, and ends the process with status 2. Records of other threads
  // wait behind it for good. It waits for a write in progress to end.
  [[noreturn]] void Panic(std::string_view msg, std::initializer_list<Field> fields = {});
  // As Panic, for a signal handler on a thread that may hold any lock (of
  // the allocator too): nothing is allocated, and locks that stay taken are
  // waited for a short while only (what is queued is then left out). `msg`
  // needs no escaping.
  [[noreturn]] void PanicFromSignal(const char* msg);
  // Queues `line` as it is (not a record) among the records, so neither
  // splits the other; when its write fails it is lost without a report. For
  // other writers of the same output, such as the HTTP layer's error log.
  void WriteLine(std::string_view line);

  // Returns once everything queued before the call is written (or lost and
  // reported). Blocks; never call it on an event loop.
  void Sync();

  // Where the output that the calling thread queued last (through this
  // logger) ends: a position in the stream of all output queued here, which
  // only grows; 0 before the thread queued anything.
  uint64_t Mark() const;
  // Whether the output up to position `mark` lies within the queue's bound:
  // at most `queueBytes` of it are left to write.
  bool HasRoom(uint64_t mark) const {
    return mark <= done_.load(std::memory_order_acquire) + queueBytes_;
  }
  // Calls `resume` once HasRoom(mark): on a thread with RoomWaiters of this
  // logger, parks it there until the writer has made room (or calls it at
  // once when there is room now); on any other thread, calls it at once.
  void AwaitRoom(uint64_t mark, std::function<void()> resume);

  // The record exactly as `Log` would write it (line feed included), or the
  // encoding failure. Exposed for tests.
  errors::Result<std::string> Format(Level level, std::string_view msg,
                                     std::initializer_list<Field> fields) const;

 private:
  // Where a record or line ends in the queued output, and whether its loss
  // is reported.
  struct Unit {
    size_t end;
    bool record;
  };

  // Appends the record to `out`; on an encoding failure returns it and `out`
  // holds garbage.
  errors::Error FormatInto(std::string& out, Level level, std::string_view msg,
                           std::initializer_list<Field> fields) const;
  // Queues `data`, one unit of output to `fd_` or else to `errFd_`.
  void Enqueue(std::string_view data, bool toFd, bool record);
  // Takes `queueMu_`, spinning a while before sleeping on it.
  void LockQueue() ACQUIRE(queueMu_);
  // The writer thread: takes what is queued and writes it, until stopped.
  void WriteQueued() EXCLUDES(queueMu_, writeMu_);
  // Writes what `queueMu_` guards, letting it go meanwhile, then returns with
  // it taken again; `writeMu_` is held while it writes.
  void WriteTake() REQUIRES(queueMu_) EXCLUDES(writeMu_);
  // Writes `data`, whose units are `units`, in pieces of whole units;
  // reports the records of a failed piece. With `publish`, makes each piece
  // count as done as it ends.
  void WriteUnits(std::string_view data, const std::vector<Unit>& units, bool publish)
      REQUIRES(writeMu_);
  // Counts `bytes` more of the stream as done, and wakes what that made room for.
  void Advance(size_t bytes) EXCLUDES(roomMu_);
  // Whether `queueMu_` and then `writeMu_` could each be had within a while,
  // for a panic: they stay taken for good whatever the outcome, which the
  // analysis has no form for.
  bool TakeForPanic() NO_THREAD_SAFETY_ANALYSIS;
  // Wakes the writer, asleep or about to be.
  void WakeWriter();

  friend class RoomWaiters;
  friend void ResumeWaiting();

  int fd_;
  int errFd_;
  std::atomic<Level> threshold_;
  Clock clock_;
  const size_t queueBytes_;
  const uint64_t serial_;  // tells this logger's Mark from another's

  // What is queued and not yet taken by the writer.
  locks::Mutex queueMu_;
  bool writerIdle_ GUARDED_BY(queueMu_) = true;  // the writer waits for WakeWriter
  bool stopping_ GUARDED_BY(queueMu_) = false;
  std::string pendingOut_ GUARDED_BY(queueMu_);
  std::vector<Unit> pendingUnits_ GUARDED_BY(queueMu_);
  std::string pendingErr_ GUARDED_BY(queueMu_);
  uint64_t admitted_ GUARDED_BY(queueMu_) = 0;  // bytes ever queued

  // Held by whoever writes: the writer for one take, a panic for good. It
  // guards the take: what was last taken from the queue.
  locks::Mutex writeMu_;
  std::string takenOut_ GUARDED_BY(writeMu_);
  std::vector<Unit> takenUnits_ GUARDED_BY(writeMu_);
  std::string takenErr_ GUARDED_BY(writeMu_);

  // Progress of the writer and who waits for it.
  mutable locks::Mutex roomMu_;
  locks::CondVar advanced_;
  std::atomic<uint64_t> done_{0};  // bytes written or lost; changed under roomMu_
  std::vector<RoomWaiters*> waiters_ GUARDED_BY(roomMu_);

  // Set to 1 to wake the writer (WakeWriter); the writer clears it as it
  // wakes. Four bytes, which the standard waits wait on directly (a futex).
  std::atomic<uint32_t> writerWake_{0};

  // Started last: it uses all of the above. Not joinable when no thread
  // could be had; then each caller writes what it queues itself.
  std::thread writer_;
};

// While it lives, requests on its thread (an event loop) that find the queue
// of `logger` full are parked here (`Logger::AwaitRoom`) and the thread goes
// on. Once the writer has made room for a parked request it calls `wake`,
// which must arrange for `ResumeWaiting` to run on this thread soon: an event
// loop posts it. Requests still parked when it ends are dropped unresumed.
//
// Thread-safety: it belongs to the thread that made it, which alone may
// destroy it; a thread has at most one at a time.
class RoomWaiters {
 public:
  RoomWaiters(Logger& logger, std::function<void()> wake);
  ~RoomWaiters();
  RoomWaiters(const RoomWaiters&) = delete;
  RoomWaiters& operator=(const RoomWaiters&) = delete;

 private:
  friend class Logger;
  friend void ResumeWaiting();

  Logger& logger_;
  const std::function<void()> wake_;
  std::vector<std::pair<uint64_t, std::function<void()>>> parked_ GUARDED_BY(logger_.roomMu_);
  uint64_t lowest_ GUARDED_BY(logger_.roomMu_) = 0;  // the lowest mark parked
  // The writer is to call wake_ once lowest_ has room.
  bool armed_ GUARDED_BY(logger_.roomMu_) = false;
};

// Resumes the calling thread's parked requests that now have room, in the
// order they were parked.
void ResumeWaiting();

// The process-wide logger: standard output, failures to standard error,
// threshold debug, the real clock. It is never destroyed, so threads may log
// while the process exits; what is queued is written before a normal exit.
Logger& Default();

inline void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Default().Log(Level::kDebug, msg, fields);
}
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Default().Log(Level::kInfo, msg, fields);
}
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Default().Log(Level::kError, msg, fields);
}
[[noreturn]] void Panic(std::string_view msg, std::initializer_list<Field> fields = {});

}  // namespace logging
