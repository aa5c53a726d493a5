#include "logging/logger.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include "logging/stack.h"

namespace logging {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// How long one write waits for a non-blocking output that is full.
constexpr int kWriteWaitMs = 1000;
// The most that one write(2) of the writer carries (unless one record is
// larger): the writer counts its progress, which frees room for waiting
// requests, write by write.
constexpr size_t kPieceBytes = 64 << 10;
// How long the writer, woken by a record, waits for more before it writes:
// under load the records of many requests then share one write(2), and
// their callers seldom need a system call to wake it.
constexpr std::chrono::milliseconds kGather{1};
// How often a caller tries the queue's lock before it sleeps on it.
constexpr int kLockSpins = 200;
// A per-thread buffer that grew past this for one large record is released
// after it, so that a thread does not keep its peak size for good.
constexpr size_t kKeptBufferCapacity = 64 << 10;

// Tells the CPU that this thread spins, waiting for another: x86's `pause`,
// arm64's `yield`; elsewhere the loop just tries again.
void SpinHint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#endif
}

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

// Writes all of `data`; returns 0 or the errno of the failure, after which
// `*written` (when given) holds how much of `data` was written.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr) {
  if (written != nullptr) *written = 0;
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      if (written != nullptr) *written += static_cast<size_t>(n);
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

// The waiters of the calling thread, if any.
thread_local RoomWaiters* currentWaiters = nullptr;

// Which logger the calling thread queued output to last (by its serial
// number: an address may be reused by a later logger), and where that
// output ends in the logger's stream.
struct LastQueued {
  uint64_t logger = 0;
  uint64_t end = 0;
};
thread_local LastQueued lastQueued;
std::atomic<uint64_t> loggerSerials{0};

// The line that reports a record which could not be encoded.
std::string EncodingFailure(const errors::Error& err) {
  return "Failed to obtain reader, failed to marshal fields to JSON, " + err.Text() + "\n";
}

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

Logger::Logger(int fd, int errFd, Level threshold, Clock clock, size_t queueBytes)
    : fd_(fd),
      errFd_(errFd),
      threshold_(threshold),
      clock_(std::move(clock)),
      queueBytes_(queueBytes),
      serial_(++loggerSerials) {
  try {
    writer_ = std::thread([this] { WriteQueued(); });
  } catch (const std::system_error&) {
    return;  // each caller writes what it queues
  }
  pthread_setname_np(writer_.native_handle(), "log writer");
}

Logger::~Logger() {
  if (!writer_.joinable()) return;
  {
    const locks::MutexLock queue(queueMu_);
    stopping_ = true;
  }
  WakeWriter();
  writer_.join();
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level == Level::kPanic) Panic(msg, fields);
  if (!Enabled(level)) return;
  std::string& line = LineBuffer();
  if (const errors::Error err = FormatInto(line, level, msg, fields)) {
    Enqueue(EncodingFailure(err), false, false);
  } else {
    Enqueue(line, true, true);
  }
  ReleaseIfLarge(line);
}

void Logger::WriteLine(std::string_view line) {
  if (!line.empty()) Enqueue(line, true, false);
}

void Logger::Enqueue(std::string_view data, bool toFd, bool record) {
  LockQueue();
  locks::MutexLock queue(queueMu_, locks::kAdoptLock);
  if (toFd) {
    pendingOut_.append(data);
    pendingUnits_.push_back({pendingOut_.size(), record});
  } else {
    pendingErr_.append(data);
  }
  admitted_ += data.size();
  lastQueued = {serial_, admitted_};
  if (!writer_.joinable()) {
    WriteTake();
    return;
  }
  const bool wake = writerIdle_;
  writerIdle_ = false;
  queue.Unlock();
  if (wake) WakeWriter();
}

void Logger::WakeWriter() {
  writerWake_.store(1, std::memory_order_release);
  writerWake_.notify_one();
}

void Logger::LockQueue() {
  // The lock is held to append one record. Waiting that out is cheaper than
  // sleeping on the lock and being woken, which costs two system calls and
  // two context switches whenever threads log at once.
  for (int spin = 0; spin < kLockSpins; ++spin) {
    if (queueMu_.TryLock()) return;
    SpinHint();
  }
  queueMu_.Lock();
}

void Logger::WriteQueued() {
  for (;;) {
    // Asleep, the writer holds no lock of the logger's: a forked child (a
    // death test) finds them all free.
    while (writerWake_.exchange(0, std::memory_order_acquire) == 0) {
      writerWake_.wait(0, std::memory_order_relaxed);
    }
    for (;;) {
      // Records that come meanwhile go out with these, and their callers
      // need not wake the writer. A wake before it (the logger ending) skips
      // it. A timed wait on the standard semaphores would spin and yield the
      // processor before it sleeps, several system calls a millisecond.
      if (writerWake_.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(kGather);
      locks::MutexLock queue(queueMu_);
      if (pendingOut_.empty() && pendingErr_.empty()) {
        if (stopping_) return;
        writerIdle_ = true;
        break;
      }
      WriteTake();
    }
  }
}

void Logger::WriteTake() {
  // Taken before the queue is let go, so that a panic, which takes both in
  // the same order, finds the queue and the output in step.
  locks::MutexLock write(writeMu_);
  takenOut_.swap(pendingOut_);
  takenUnits_.swap(pendingUnits_);
  takenErr_.swap(pendingErr_);
  queueMu_.Unlock();
  if (!takenErr_.empty()) {
    WriteAll(errFd_, takenErr_);
    Advance(takenErr_.size());
  }
  WriteUnits(takenOut_, takenUnits_, true);
  takenOut_.clear();
  takenUnits_.clear();
  takenErr_.clear();
  ReleaseIfLarge(takenOut_);
  ReleaseIfLarge(takenUnits_);
  ReleaseIfLarge(takenErr_);
  write.Unlock();
  queueMu_.Lock();
}

void Logger::WriteUnits(std::string_view data, const std::vector<Unit>& units, bool publish) {
  size_t begin = 0;
  for (size_t first = 0; first < units.size();) {
    size_t last = first;
    while (last + 1 < units.size() && units[last + 1].end - begin <= kPieceBytes) ++last;
    const size_t end = units[last].end;
    size_t written = 0;
    if (const int errnum = WriteAll(fd_, data.substr(begin, end - begin), &written)) {
      // Every record not wholly written is lost, and each says so.
      const std::string failure = "Failed to write to log, " + errors::ErrnoText(errnum) + "\n";
      std::string report;
      for (size_t i = first; i <= last; ++i) {
        if (units[i].record && units[i].end > begin + written) report += failure;
      }
      WriteAll(errFd_, report);
    }
    if (publish) Advance(end - begin);
    begin = end;
    first = last + 1;
  }
}

void Logger::Advance(size_t bytes) {
  const locks::MutexLock room(roomMu_);
  done_.store(done_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  advanced_.NotifyAll();
  for (RoomWaiters* waiters : waiters_) {
    waiters->logger_.roomMu_.AssertHeld();  // this logger's: `waiters_` holds only its own
    if (waiters->armed_ && HasRoom(waiters->lowest_)) {
      waiters->armed_ = false;
      waiters->wake_();
    }
  }
}

void Logger::Sync() {
  uint64_t target;
  LockQueue();
  {
    const locks::MutexLock queue(queueMu_, locks::kAdoptLock);
    target = admitted_;
  }
  const locks::MutexLock room(roomMu_);
  while (done_.load(std::memory_order_relaxed) < target) advanced_.Wait(roomMu_);
}

uint64_t Logger::Mark() const { return lastQueued.logger == serial_ ? lastQueued.end : 0; }

void Logger::AwaitRoom(uint64_t mark, std::function<void()> resume) {
  if (RoomWaiters* waiters = currentWaiters; waiters != nullptr && &waiters->logger_ == this) {
    const locks::MutexLock room(waiters->logger_.roomMu_);  // this logger's
    if (!HasRoom(mark)) {
      if (waiters->parked_.empty() || mark < waiters->lowest_) waiters->lowest_ = mark;
      // A wake already on its way finds this one too; one more is harmless.
      waiters->armed_ = true;
      waiters->parked_.emplace_back(mark, std::move(resume));
      return;
    }
  }
  resume();
}

void Logger::Panic(std::string_view msg, std::initializer_list<Field> fields) {
  std::string& line = LineBuffer();
  const errors::Error err = FormatInto(line, Level::kPanic, msg, fields);
  // Never released: no record may follow the panic record. The writer
  // first ends the take it is writing; what is queued behind it was logged
  // before this record and goes out first.
  queueMu_.Lock();
  writeMu_.Lock();
  WriteAll(errFd_, pendingErr_);
  WriteUnits(pendingOut_, pendingUnits_, false);
  if (err) {
    WriteAll(errFd_, EncodingFailure(err));
  } else {
    WriteUnits(line, {{line.size(), true}}, false);
  }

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
bool TryLockAWhile(locks::Mutex& lock) TRY_ACQUIRE(true, lock) {
  for (int i = 0; i < 1000; ++i) {
    if (lock.TryLock()) return true;
    const timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

bool Logger::TakeForPanic() { return TryLockAWhile(queueMu_) && TryLockAWhile(writeMu_); }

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
  // What is queued was logged before this record.
  if (TakeForPanic()) {
    queueMu_.AssertHeld();
    writeMu_.AssertHeld();
    WriteAll(errFd_, pendingErr_);
    WriteAll(fd_, pendingOut_);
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

RoomWaiters::RoomWaiters(Logger& logger, std::function<void()> wake)
    : logger_(logger), wake_(std::move(wake)) {
  {
    const locks::MutexLock room(logger_.roomMu_);
    logger_.waiters_.push_back(this);
  }
  currentWaiters = this;
}

RoomWaiters::~RoomWaiters() {
  currentWaiters = nullptr;
  const locks::MutexLock room(logger_.roomMu_);
  std::erase(logger_.waiters_, this);
}

void ResumeWaiting() {
  RoomWaiters* waiters = currentWaiters;
  if (waiters == nullptr) return;
  std::vector<std::function<void()>> ready;
  {
    const locks::MutexLock room(waiters->logger_.roomMu_);
    auto& parked = waiters->parked_;
    uint64_t lowest = std::numeric_limits<uint64_t>::max();
    size_t kept = 0;
    for (auto& [mark, resume] : parked) {
      if (waiters->logger_.HasRoom(mark)) {
        ready.push_back(std::move(resume));
      } else {
        lowest = std::min(lowest, mark);
        parked[kept++] = {mark, std::move(resume)};
      }
    }
    parked.erase(parked.begin() + static_cast<std::ptrdiff_t>(kept), parked.end());
    waiters->lowest_ = lowest;
    waiters->armed_ = kept > 0;
  }
  for (const auto& resume : ready) resume();
}

Logger& Default() {
  static Logger* const logger = [] {
    Logger* made = new Logger(STDOUT_FILENO, STDERR_FILENO, Level::kDebug);
    // Records queued when the process ends normally still go out.
    std::atexit([] { Default().Sync(); });
    return made;
  }();
  return *logger;
}

void Panic(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Panic(msg, fields);
}

}  // namespace logging
