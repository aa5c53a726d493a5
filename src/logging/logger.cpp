#include "logging/logger.h"

#include <execinfo.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace logging {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// How long one write waits for a non-blocking output that is full.
constexpr int kWriteWaitMs = 1000;
constexpr int kMaxStackFrames = 64;

// What a record holds under one key: a field's encoded value or one of the
// three values every record has.
enum class Slot { kField, kLevel, kMsg, kTime };

struct Entry {
  std::string_view key;
  Slot slot;
  const std::string* json;  // the field's value, for Slot::kField
};

// Field keys that would hide a fixed key move aside.
std::string_view FieldKey(std::string_view key) {
  if (key == "level") return "fields.level";
  if (key == "msg") return "fields.msg";
  if (key == "time") return "fields.time";
  return key;
}

// Stable, so that of equal keys the one set last stays last.
void SortByKey(std::vector<Entry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    const Entry entry = entries[i];
    size_t j = i;
    for (; j > 0 && entry.key < entries[j - 1].key; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

// Writes all of `data`; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // The descriptor is non-blocking and full: wait for room, but not forever.
    pollfd writable{fd, POLLOUT, 0};
    const int ready = poll(&writable, 1, kWriteWaitMs);
    if (ready == 0) return EAGAIN;
    if (ready < 0 && errno != EINTR) return errno;
  }
  return 0;
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  return strerror_r(errnum, buffer, sizeof buffer);
}

// The per-thread buffer a record is built in, emptied.
std::string& LineBuffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<size_t>(level)]; }

Field F(std::string key, const errors::Error& err) {
  Field f{std::move(key), {}, {}};
  json::AppendString(f.json, err.Text());
  return f;
}

Logger::Logger(int fd, int errFd, Level threshold, Clock clock)
    : fd_(fd), errFd_(errFd), threshold_(threshold), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level == Level::kPanic) Panic(msg, fields);
  if (!Enabled(level)) return;
  std::string& line = LineBuffer();
  const errors::Error err = FormatInto(line, level, msg, fields);
  std::lock_guard lock(mu_);
  Emit(line, err);
}

void Logger::Panic(std::string_view msg, std::initializer_list<Field> fields) {
  std::string& line = LineBuffer();
  const errors::Error err = FormatInto(line, Level::kPanic, msg, fields);
  // Never released: no record may follow the panic record.
  mu_.lock();
  Emit(line, err);

  std::string report = "panic: ";
  report += msg;
  report += "\n\n";
  WriteAll(errFd_, report);
  void* frames[kMaxStackFrames];
  backtrace_symbols_fd(frames, backtrace(frames, kMaxStackFrames), errFd_);
  _exit(2);
}

errors::Result<std::string> Logger::Format(Level level, std::string_view msg,
                                           std::initializer_list<Field> fields) const {
  errors::Result<std::string> result;
  result.err = FormatInto(result.value, level, msg, fields);
  if (result.err) result.value.clear();
  return result;
}

errors::Error Logger::FormatInto(std::string& out, Level level, std::string_view msg,
                                 std::initializer_list<Field> fields) const {
  thread_local std::vector<Entry> entries;
  entries.clear();
  for (const Field& field : fields) {
    if (field.err) return field.err;
    entries.push_back({FieldKey(field.key), Slot::kField, &field.json});
  }
  entries.push_back({"level", Slot::kLevel, nullptr});
  entries.push_back({"msg", Slot::kMsg, nullptr});
  entries.push_back({"time", Slot::kTime, nullptr});
  SortByKey(entries);

  out += '{';
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    // A key set twice keeps its last value.
    if (i + 1 < entries.size() && entries[i + 1].key == entry.key) continue;
    if (!first) out += ',';
    first = false;
    json::AppendString(out, entry.key);
    out += ':';
    switch (entry.slot) {
      case Slot::kField:
        out += *entry.json;
        break;
      case Slot::kLevel:
        json::AppendString(out, LevelName(level));
        break;
      case Slot::kMsg:
        json::AppendString(out, msg);
        break;
      case Slot::kTime:
        json::AppendTime(out, clock_(), false);
        break;
    }
  }
  out += "}\n";
  return {};
}

void Logger::Emit(const std::string& line, const errors::Error& err) {
  if (err) {
    WriteAll(errFd_,
             "Failed to obtain reader, failed to marshal fields to JSON, " + err.Text() + "\n");
    return;
  }
  if (const int errnum = WriteAll(fd_, line)) {
    WriteAll(errFd_, "Failed to write to log, " + ErrnoText(errnum) + "\n");
  }
}

Logger& Default() {
  static Logger* const logger = new Logger(STDOUT_FILENO, STDERR_FILENO, Level::kDebug);
  return *logger;
}

void Panic(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Panic(msg, fields);
}

}  // namespace logging
