// Structured logger writing one JSON object per line: the record's fields
// plus "level", "msg" and "time", keys in ascending byte order.
//
// Thread-safety: `Log` may be called from any thread; each record goes out in
// one write(2), so lines never interleave. A thread that holds a `Batch`
// keeps its records back and writes them together.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/error.h"
#include "json/writer.h"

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

class Batch;

// A record is built outside the lock, in a buffer of the calling thread (one
// that grew past 64 KiB for a large record is released after it), and written
// under it; the threshold is read without the lock. A field named "level",
// "msg" or "time" is written as "fields.<key>"; "time" is the local time to
// whole seconds.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to file descriptor `fd`; failures are reported on `errFd`.
  Logger(int fd, int errFd, Level threshold, Clock clock = std::chrono::system_clock::now);

  bool Enabled(Level level) const { return level <= threshold_.load(std::memory_order_relaxed); }
  void SetThreshold(Level level) { threshold_.store(level, std::memory_order_relaxed); }

  // Writes one record; one below the threshold is dropped. When a field
  // cannot be encoded the record is dropped and `errFd` gets "Failed to obtain
  // reader, failed to marshal fields to JSON, <err>"; when the write fails it
  // gets "Failed to write to log, <err>". A panic record does not return.
  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
  // Writes a panic record, then the failure report (a "panic: <msg>" line, a
  // blank line and the stack of the calling thread) to `errFd`, and ends the
  // process with status 2. Records of other threads wait behind it for good.
  [[noreturn]] void Panic(std::string_view msg, std::initializer_list<Field> fields = {});
  // As Panic, for a signal handler on a thread that may hold any lock (of
  // the allocator too): nothing is allocated, and locks that stay taken are
  // waited for a short while only. `msg` needs no escaping.
  [[noreturn]] void PanicFromSignal(const char* msg);
  // Writes `line` as it is (not a record) under the lock that records are
  // written under, so neither splits the other; a failure is ignored. For
  // other writers of the same output, such as the HTTP layer's error log.
  void WriteLine(std::string_view line);

  // The record exactly as `Log` would write it (line feed included), or the
  // encoding failure. Exposed for tests.
  errors::Result<std::string> Format(Level level, std::string_view msg,
                                     std::initializer_list<Field> fields) const;

 private:
  // Appends the record to `out`; on an encoding failure returns it and `out`
  // holds garbage.
  errors::Error FormatInto(std::string& out, Level level, std::string_view msg,
                           std::initializer_list<Field> fields) const;
  // Writes `line`, or the failure line for `err`; `mu_` must be held.
  void Emit(const std::string& line, const errors::Error& err);
  // Takes `mu_`, spinning a while before sleeping on it.
  std::unique_lock<std::mutex> Lock();
  // Writes out what `batch` holds back; `mu_` must be held.
  void EmitHeldBack(Batch& batch);

  friend class Batch;
  friend void Flush();

  int fd_;
  int errFd_;
  std::atomic<Level> threshold_;
  Clock clock_;
  std::mutex mu_;
  // The batches of all threads, so that a panic writes what they hold back.
  std::mutex batchesMu_;
  std::vector<Batch*> batches_;
};

// While it lives, the records that its thread logs through `logger` are held
// back and go out together, in one write(2), at the next `Flush` on that
// thread or when the batch ends. When it starts holding records back, the
// batch calls `schedule`, which arranges for a `Flush` on its thread soon: an
// event loop posts one behind the handlers that are ready, so the records of
// one round of handlers (a request's stretch of work between two waits, or
// several requests') cost one system call, and no record waits while the loop
// is idle. Records of one thread keep their order; a line written through
// `WriteLine` on that thread, and a panic on any thread, first write out what
// is held back, so nothing logged before a panic is lost. A failed write is
// reported as one write of records always is.
//
// Thread-safety: a batch belongs to the thread that made it, which alone may
// destroy it; a thread has at most one at a time.
class Batch {
 public:
  Batch(Logger& logger, std::function<void()> schedule);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

 private:
  friend class Logger;
  friend void Flush();

  Logger& logger_;
  std::function<void()> schedule_;
  // Taken by the owning thread while it appends, and by a panic.
  std::mutex mu_;
  std::string held_;
};

// Writes out what the calling thread's batch holds back, if anything.
void Flush();

// The process-wide logger: standard output, failures to standard error,
// threshold debug, the real clock. It is never destroyed, so threads may log
// while the process exits.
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
