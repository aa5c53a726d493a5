#include "logging/logger.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "logging/stack.h"

namespace logging {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// How long one write waits for a non-blocking output that is full.
constexpr int kWriteWaitMs = 1000;
// How often `Log` tries the lock before it sleeps on it.
constexpr int kLockSpins = 200;
// A per-thread buffer that grew past this for one large record is released
// after it, so that a thread does not keep its peak size for good.
constexpr size_t kKeptBufferCapacity = 64 << 10;

// A field of the record being built: its key and where its encoded value
// lies in the thread's value buffer.
struct Entry {
  std::string_view key;
  size_t offset, size;
};

// Field keys that would hide a fixed key move aside, so no field key equals
// one of them.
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

// The batch of the calling thread, if any.
thread_local Batch* currentBatch = nullptr;

// The per-thread buffer a record is built in, emptied.
std::string& LineBuffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

// Frees `buffer`'s storage when one large use grew it past kKeptBufferCapacity.
template <class Buffer>
void ReleaseIfLarge(Buffer& buffer) {
  if (buffer.capacity() > kKeptBufferCapacity) Buffer().swap(buffer);
}

// Appends the quoted local time of `t` to whole seconds. Records come many
// per second, so each thread formats a second once and copies it after; a
// zone set anew with tzset(3) (which updates `timezone` and `tzname`) starts
// over.
void AppendRecordTime(std::string& out, std::chrono::system_clock::time_point t) {
  struct Key {
    std::chrono::sys_seconds second;
    long offset;
    const char* names[2];
    bool operator==(const Key&) const = default;
  };
  thread_local Key cachedKey{std::chrono::sys_seconds::min(), 0, {nullptr, nullptr}};
  thread_local std::string cachedText;
  const Key key{std::chrono::floor<std::chrono::seconds>(t), timezone, {tzname[0], tzname[1]}};
  if (!(key == cachedKey)) {
    cachedText.clear();
    json::AppendTime(cachedText, key.second, false);
    cachedKey = key;
  }
  out += cachedText;
}

// The keys every record has, in ascending order.
enum Fixed : size_t { kLevel, kMsg, kTime, kFixedCount };
constexpr std::array<std::string_view, kFixedCount> kFixedKeys = {"level", "msg", "time"};

// The "level" member of a record at each level, with its trailing comma.
constexpr std::array<std::string_view, 7> kLevelMembers = {
    R"("level":"panic",)", R"("level":"fatal",)", R"("level":"error",)", R"("level":"warning",)",
    R"("level":"info",)",  R"("level":"debug",)", R"("level":"trace",)"};
static_assert([] {
  constexpr std::string_view kPrefix = R"("level":")", kSuffix = R"(",)";
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    const std::string_view member = kLevelMembers[i];
    if (member.size() != kPrefix.size() + kLevelNames[i].size() + kSuffix.size() ||
        !member.starts_with(kPrefix) || !member.ends_with(kSuffix) ||
        member.substr(kPrefix.size(), kLevelNames[i].size()) != kLevelNames[i]) {
      return false;
    }
  }
  return true;
}());

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<size_t>(level)]; }

Field F(std::string_view key, const errors::Error& err) {
  return {key, &err, [](std::string& out, const void* e) {
            json::AppendString(out, static_cast<const errors::Error*>(e)->Text());
            return errors::Error();
          }};
}

Logger::Logger(int fd, int errFd, Level threshold, Clock clock)
    : fd_(fd), errFd_(errFd), threshold_(threshold), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level == Level::kPanic) Panic(msg, fields);
  if (!Enabled(level)) return;
  if (Batch* batch = currentBatch; batch != nullptr && &batch->logger_ == this) {
    errors::Error err;
    const bool first = batch->held_.empty();
    {
      const std::lock_guard held(batch->mu_);
      const size_t end = batch->held_.size();
      err = FormatInto(batch->held_, level, msg, fields);
      if (err) batch->held_.resize(end);
    }
    if (err) {
      const std::unique_lock lock = Lock();
      Emit({}, err);
    } else if (first) {
      batch->schedule_();
    }
    return;
  }
  std::string& line = LineBuffer();
  const errors::Error err = FormatInto(line, level, msg, fields);
  {
    const std::unique_lock lock = Lock();
    Emit(line, err);
  }
  ReleaseIfLarge(line);
}

void Logger::WriteLine(std::string_view line) {
  const std::unique_lock lock = Lock();
  if (Batch* batch = currentBatch; batch != nullptr && &batch->logger_ == this) {
    EmitHeldBack(*batch);
  }
  WriteAll(fd_, line);
}

void Logger::EmitHeldBack(Batch& batch) {
  const std::lock_guard held(batch.mu_);
  if (batch.held_.empty()) return;
  Emit(batch.held_, {});
  batch.held_.clear();
  ReleaseIfLarge(batch.held_);
}

std::unique_lock<std::mutex> Logger::Lock() {
  std::unique_lock lock(mu_, std::defer_lock);
  // The lock is held for one write(2). Waiting that out is cheaper than
  // sleeping on the lock and being woken, which costs two system calls and
  // two context switches whenever threads log at once.
  for (int spin = 0; !lock.try_lock() && spin < kLockSpins; ++spin) __builtin_ia32_pause();
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

void Logger::Panic(std::string_view msg, std::initializer_list<Field> fields) {
  std::string& line = LineBuffer();
  const errors::Error err = FormatInto(line, Level::kPanic, msg, fields);
  // Never released: no record may follow the panic record.
  mu_.lock();
  {
    // Records held back by any thread were logged before this one. Their
    // owners may go on appending, under each batch's lock, until they wait
    // for `mu_`; nothing is cleared, as nothing follows.
    const std::lock_guard registered(batchesMu_);
    for (Batch* batch : batches_) {
      const std::lock_guard held(batch->mu_);
      if (!batch->held_.empty()) Emit(batch->held_, {});
    }
  }
  Emit(line, err);

  std::string report = "panic: ";
  report += msg;
  report += "\n\n";
  WriteAll(errFd_, report);
  WriteStack(errFd_);
  _exit(2);
}

namespace {

// Appends `value` as `width` decimal digits at `out`; returns the end.
char* Digits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

// `lock` taken within about 100 ms, or not.
template <class Mutex>
bool TryLockAWhile(Mutex& lock) {
  for (int i = 0; i < 1000; ++i) {
    if (lock.try_lock()) return true;
    const timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

void Logger::PanicFromSignal(const char* msg) {
  char line[256];
  char* out = line;
  const auto put = [&out, &line](std::string_view text) {
    const size_t room = sizeof line - 40 - static_cast<size_t>(out - line);
    const size_t n = std::min(text.size(), room);
    std::memcpy(out, text.data(), n);
    out += n;
  };
  put(R"({"level":"panic","msg":")");
  put(msg);
  put(R"(","time":")");
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  out = Digits(out, local.tm_year + 1900L, 4);
  *out++ = '-';
  out = Digits(out, local.tm_mon + 1, 2);
  *out++ = '-';
  out = Digits(out, local.tm_mday, 2);
  *out++ = 'T';
  out = Digits(out, local.tm_hour, 2);
  *out++ = ':';
  out = Digits(out, local.tm_min, 2);
  *out++ = ':';
  out = Digits(out, local.tm_sec, 2);
  if (local.tm_gmtoff == 0) {
    *out++ = 'Z';
  } else {
    const long minutes = (local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff) / 60;
    *out++ = local.tm_gmtoff < 0 ? '-' : '+';
    out = Digits(out, minutes / 60, 2);
    *out++ = ':';
    out = Digits(out, minutes % 60, 2);
  }
  put("\"}\n");
  if (TryLockAWhile(mu_)) {
    // What other threads held back was logged before this record.
    if (TryLockAWhile(batchesMu_)) {
      for (Batch* batch : batches_) {
        if (!TryLockAWhile(batch->mu_)) continue;
        if (!batch->held_.empty()) WriteAll(fd_, batch->held_);
      }
    }
  }
  WriteAll(fd_, std::string_view(line, static_cast<size_t>(out - line)));
  WriteAll(errFd_, "panic: ");
  WriteAll(errFd_, msg);
  WriteAll(errFd_, "\n\n");
  WriteStack(errFd_);
  _exit(2);
}

errors::Result<std::string> Logger::Format(Level level, std::string_view msg,
                                           std::initializer_list<Field> fields) const {
  std::string line;
  if (errors::Error err = FormatInto(line, level, msg, fields)) return err;
  return line;
}

errors::Error Logger::FormatInto(std::string& out, Level level, std::string_view msg,
                                 std::initializer_list<Field> fields) const {
  using namespace std::string_view_literals;
  // Values are encoded in the order given, so that of several failing
  // fields the first one's failure is reported.
  thread_local std::vector<Entry> entries;
  thread_local std::string values;
  entries.clear();
  values.clear();
  for (const Field& field : fields) {
    const size_t offset = values.size();
    if (errors::Error err = field.encode(values, field.value)) {
      ReleaseIfLarge(values);
      return err;
    }
    entries.push_back({FieldKey(field.key), offset, values.size() - offset});
  }
  SortByKey(entries);

  // Every member is written with a trailing comma; the last one's becomes
  // the closing brace.
  const auto writeFixed = [&](size_t fixed) {
    switch (fixed) {
      case kLevel:
        out += kLevelMembers[static_cast<size_t>(level)];
        return;
      case kMsg:
        if (msg.empty()) {
          out += R"("msg":"",)"sv;
          return;
        }
        out += R"("msg":)"sv;
        json::AppendString(out, msg);
        out += ',';
        return;
      case kTime:
        out += R"("time":)"sv;
        AppendRecordTime(out, clock_());
        out += ',';
        return;
    }
  };
  out += '{';
  size_t nextFixed = kLevel;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    // A key set twice keeps its last value.
    if (i + 1 < entries.size() && entries[i + 1].key == entry.key) continue;
    for (; nextFixed < kFixedCount && kFixedKeys[nextFixed] < entry.key; ++nextFixed) {
      writeFixed(nextFixed);
    }
    json::AppendString(out, entry.key);
    out += ':';
    out.append(values, entry.offset, entry.size);
    out += ',';
  }
  for (; nextFixed < kFixedCount; ++nextFixed) writeFixed(nextFixed);
  out.back() = '}';
  out += '\n';
  ReleaseIfLarge(values);
  ReleaseIfLarge(entries);
  return {};
}

void Logger::Emit(const std::string& line, const errors::Error& err) {
  if (err) {
    WriteAll(errFd_,
             "Failed to obtain reader, failed to marshal fields to JSON, " + err.Text() + "\n");
    return;
  }
  if (const int errnum = WriteAll(fd_, line)) {
    WriteAll(errFd_, "Failed to write to log, " + errors::ErrnoText(errnum) + "\n");
  }
}

Batch::Batch(Logger& logger, std::function<void()> schedule)
    : logger_(logger), schedule_(std::move(schedule)) {
  {
    const std::lock_guard registered(logger_.batchesMu_);
    logger_.batches_.push_back(this);
  }
  currentBatch = this;
}

Batch::~Batch() {
  Flush();
  currentBatch = nullptr;
  const std::lock_guard registered(logger_.batchesMu_);
  std::erase(logger_.batches_, this);
}

void Flush() {
  Batch* batch = currentBatch;
  // Only this thread adds to the batch, so an empty one stays empty here.
  if (batch == nullptr || batch->held_.empty()) return;
  const std::unique_lock lock = batch->logger_.Lock();
  batch->logger_.EmitHeldBack(*batch);
}

Logger& Default() {
  static Logger* const logger = new Logger(STDOUT_FILENO, STDERR_FILENO, Level::kDebug);
  return *logger;
}

void Panic(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Panic(msg, fields);
}

}  // namespace logging
