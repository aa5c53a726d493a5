/*
 * Checks logging::Logger through real descriptors: records are logged into the write ends of two
 * pipes, one for output and one for failure reports, and the bytes read from the other ends are
 * compared with the expected text. A fixed clock and a TZ value set by the fixture make whole
 * lines predictable. Logging only queues, so a test must sync the logger before it reads a pipe.
 * Tests that need a write to fail, block or lie ahead of a bound change the descriptors
 * themselves. Panics end the process, so they run in a forked child that shares the pipes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "logging/logger.h"

namespace {

using logging::F;
using logging::Level;

// 2023-11-14T22:13:20.25Z
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
    std::chrono::milliseconds(250);

// The quarter second in kNow shows which times keep a fraction: a time given as a field prints
// 20.25, while a record's own time prints whole seconds.
std::chrono::system_clock::time_point FixedClock() { return kNow; }

// Reads everything available on a non-blocking pipe end.
std::string Drain(int fd) {
  // The loop ends when read returns -1 because the pipe is empty, or 0 once the write end is
  // closed. On a blocking descriptor it would wait for more instead of returning.
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// A logger writing to two pipes in a fixed zone with a fixed clock.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TZ has to be copied before SetZone overwrites it; getenv's pointer may not outlive the
    // change.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) savedZone_ = tz;
    SetZone("UTC0");
    // pipe2 applies the flag to both ends. A write to a full pipe therefore fails with EAGAIN
    // instead of waiting, and tests that want waiting writes clear the flag with fcntl.
    ASSERT_EQ(pipe2(out_, O_NONBLOCK), 0);
    ASSERT_EQ(pipe2(err_, O_NONBLOCK), 0);
  }
  // Runs after the test body, when its local loggers are already gone, so no writer still uses
  // these descriptors.
  void TearDown() override {
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) {
      if (fd >= 0) close(fd);
    }
    // A TZ that was not set is removed again rather than set to some value, as an unset TZ selects
    // the system's default zone.
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // tzset makes the C library take up the new value; localtime_r is not required to look at TZ by
  // itself. The change affects the whole process.
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  logging::Logger MakeLogger(Level threshold = Level::kDebug) {
    return logging::Logger(out_[1], err_[1], threshold, FixedClock);
  }
  // What `logger` wrote so far, once everything it queued is written.
  std::string Out(logging::Logger& logger) {
    // Nobody reads the pipe during Sync, so what a test logs between two calls has to fit into the
    // pipe. Each call removes what it returns, so the next one shows only newer text.
    logger.Sync();
    return Drain(out_[0]);
  }
  std::string Err(logging::Logger& logger) {
    logger.Sync();
    return Drain(err_[0]);
  }

  // -1 marks an end that is not open, either because pipe2 failed or because a test closed it.
  // TearDown skips those, so a descriptor is not closed twice.
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};

 private:
  std::optional<std::string> savedZone_;
};

struct Config {
  std::string PORT;
  std::string DB;
};

// Members keep the order of these calls, PORT before DB, whereas the fields of a record are
// sorted.
void ToJson(json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Key("PORT");
  w.String(c.PORT);
  w.Key("DB");
  w.String(c.DB);
  w.EndObject();
}

TEST_F(LoggerTest, WritesOneSortedLinePerRecord) {
  logging::Logger logger = MakeLogger();
  logger.Log(Level::kInfo, "", {F("Start API At", kNow)});
  logger.Log(Level::kDebug, "", {F("Config", Config{":2550", "mongodb://h/?a=1&b=2"})});
  // Keys sort by byte, so Error comes before controller, and the fixed keys level, msg and time
  // are sorted in among the fields. The line break inside the error text is escaped, which keeps
  // the record on one line.
  logger.Log(Level::kDebug, "Get Currency <x>",
             {F("req-id", std::string("id-1")), F("controller", "currency"),
              F("Error", errors::Error::New("Msg: boom   DevMsg: \n")), F("nominal", 10),
              F("value", 75.5)});
  logger.Log(Level::kError, "Configure Service Success");
  EXPECT_EQ(Out(logger),
            R"({"Start API At":"2023-11-14T22:13:20.25Z",)"
            R"("level":"info","msg":"","time":"2023-11-14T22:13:20Z"})"
            "\n"
            R"({"Config":{"PORT":":2550","DB":"mongodb://h/?a=1\u0026b=2"},)"
            R"("level":"debug","msg":"","time":"2023-11-14T22:13:20Z"})"
            "\n"
            R"({"Error":"Msg: boom   DevMsg: \n","controller":"currency","level":"debug",)"
            R"("msg":"Get Currency \u003cx\u003e","nominal":10,"req-id":"id-1",)"
            R"("time":"2023-11-14T22:13:20Z","value":75.5})"
            "\n"
            R"({"level":"error","msg":"Configure Service Success","time":"2023-11-14T22:13:20Z"})"
            "\n");
  EXPECT_EQ(Err(logger), "");
}

TEST_F(LoggerTest, TimeFollowsTheLocalZone) {
  logging::Logger logger = MakeLogger();
  // POSIX zone strings count westward, so -3:30 lies east of UTC and 22:13:20 becomes
  // 01:43:20+03:30 on the next day. Each line must show the zone in force when Log was called,
  // even if the writer reaches it after the next change.
  SetZone("XYZ-3:30");
  logger.Log(Level::kInfo, "a");
  SetZone("ABC+5");
  logger.Log(Level::kInfo, "b");
  EXPECT_EQ(Out(logger), R"({"level":"info","msg":"a","time":"2023-11-15T01:43:20+03:30"})"
                         "\n"
                         R"({"level":"info","msg":"b","time":"2023-11-14T17:13:20-05:00"})"
                         "\n");
}

TEST_F(LoggerTest, FieldsNamedLikeFixedKeysMoveAside) {
  logging::Logger logger = MakeLogger();
  // A field whose key is a fixed one gets the prefix "fields.", and sorting uses the new name. Of
  // fields with the same key the last wins: a is 2 and fields.time is t2.
  const auto line = logger.Format(
      Level::kWarning, "m",
      {F("time", "t"), F("msg", 1), F("level", true), F("a", 1), F("a", 2), F("time", "t2")});
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, R"({"a":2,"fields.level":true,"fields.msg":1,"fields.time":"t2",)"
                   R"("level":"warning","msg":"m","time":"2023-11-14T22:13:20Z"})"
                   "\n");
}

TEST_F(LoggerTest, LevelNamesAndThreshold) {
  logging::Logger logger = MakeLogger();
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::kFatal, "fatal"}, {Level::kError, "error"}, {Level::kWarning, "warning"},
      {Level::kInfo, "info"},   {Level::kDebug, "debug"}, {Level::kTrace, "trace"},
  };
  std::string want;
  for (const auto& [level, name] : levels) {
    EXPECT_EQ(logging::LevelName(level), name);
    logger.Log(level, name);
    // MakeLogger's default threshold is kDebug, so the trace record must leave no line.
    if (level != Level::kTrace) {
      want += R"({"level":")" + name + R"(","msg":")" + name +
              R"(","time":"2023-11-14T22:13:20Z"})"
              "\n";
    }
  }
  // Only the name is checked here, since logging at kPanic would end the test process.
  EXPECT_EQ(logging::LevelName(Level::kPanic), "panic");
  EXPECT_EQ(Out(logger), want);

  // Out has just emptied the pipe, so the next comparison sees only what was logged under the new
  // threshold.
  logger.SetThreshold(Level::kInfo);
  EXPECT_FALSE(logger.Enabled(Level::kDebug));
  logger.Log(Level::kDebug, "dropped");
  logger.Log(Level::kInfo, "kept");
  EXPECT_EQ(Out(logger), R"({"level":"info","msg":"kept","time":"2023-11-14T22:13:20Z"})"
                         "\n");
}

TEST_F(LoggerTest, UnencodableFieldDropsTheRecord) {
  logging::Logger logger = MakeLogger();
  // One value without a JSON form drops the whole record, the valid field "ok" included, and
  // leaves one report on the error output. The next record shows the same for a value inside a
  // list.
  logger.Log(Level::kInfo, "x", {F("ok", 1), F("Value", std::nan(""))});
  logger.Log(Level::kInfo, "y", {F("Rates", std::vector<double>{1, -HUGE_VAL})});
  logger.Log(Level::kInfo, "after");
  EXPECT_EQ(Out(logger), R"({"level":"info","msg":"after","time":"2023-11-14T22:13:20Z"})"
                         "\n");
  EXPECT_EQ(Err(logger),
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: "
            "NaN\n"
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: "
            "-Inf\n");
  const auto line = logger.Format(Level::kInfo, "x", {F("Value", HUGE_VAL)});
  EXPECT_EQ(line.error().Text(), "json: unsupported value: +Inf");
  EXPECT_FALSE(line.ok()) << "no line beside the error";
}

TEST_F(LoggerTest, WriteFailureIsReportedAndLoggingGoesOn) {
  logging::Logger logger = MakeLogger();
  close(out_[0]);
  out_[0] = -1;
  // Writing to a pipe without a reader fails with EPIPE rather than raising
  // SIGPIPE only when the signal is ignored.
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  // The write happens when the queue is emptied, not in Log, so the signal must stay ignored until
  // Sync has returned. The disposition belongs to the whole process and is restored right after.
  sigaction(SIGPIPE, &ignore, &previous);
  logger.Log(Level::kInfo, "lost");
  logger.Sync();
  sigaction(SIGPIPE, &previous, nullptr);

  // Both loggers report to the same pipe. The first was synced above, so its report precedes this
  // one, and a single Err call reads both.
  logging::Logger closedFd(-1, err_[1], Level::kDebug, FixedClock);
  closedFd.Log(Level::kInfo, "lost too");
  EXPECT_EQ(Err(closedFd),
            "Failed to write to log, Broken pipe\n"
            "Failed to write to log, Bad file descriptor\n");
}

// Writes that fail lose their records, and each lost record is reported on
// its own line, however many went out together; a lost line is not reported.
TEST_F(LoggerTest, EveryLostRecordGetsItsOwnFailureLine) {
  struct Case {
    const char* output;
    int (*open)();
    const char* error;
  };
  // Opening /dev/full succeeds but each write to it fails with ENOSPC; descriptor -1 fails with
  // EBADF.
  const Case cases[] = {
      {"a full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
       "No space left on device"},
      {"no descriptor", [] { return -1; }, "Bad file descriptor"},
  };
  const std::string large(50000, 'x');  // one record a write
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const int fd = c.open();
    {
      logging::Logger logger(fd, err_[1], Level::kDebug, FixedClock);
      for (int i = 0; i < 11; ++i) logger.Log(Level::kInfo, "small", {F("i", i)});
      logger.WriteLine("a line of another writer\n");
      for (int i = 0; i < 3; ++i) logger.Log(Level::kInfo, "large", {F("p", large)});
      std::string want;
      // Eleven small and three large records give 14 reports; the line from WriteLine adds none.
      for (int i = 0; i < 14; ++i) want += std::string("Failed to write to log, ") + c.error + "\n";
      EXPECT_EQ(Err(logger), want);
    }
    // The logger's scope has ended by now, so nothing can still write to this descriptor or to a
    // later one that reuses its number.
    if (fd >= 0) close(fd);
  }
}

// Records and lines go out in the order they were queued, whichever thread
// queued them; one that cannot be encoded is reported in its place.
TEST_F(LoggerTest, RecordsAndLinesGoOutInTheOrderQueued) {
  logging::Logger logger = MakeLogger();
  logger.Log(Level::kInfo, "1");
  logger.Log(Level::kInfo, "bad", {F("Value", std::nan(""))});
  logger.Log(Level::kDebug, "2");
  logger.Log(Level::kTrace, "below the threshold");
  logger.WriteLine("a line of another writer\n");
  // Joining before the next Log fixes the queue order, so the expected text is exact although two
  // threads log.
  std::thread([&] { logger.Log(Level::kInfo, "another thread's"); }).join();
  logger.Log(Level::kInfo, "3");
  EXPECT_EQ(Out(logger),
            R"({"level":"info","msg":"1","time":"2023-11-14T22:13:20Z"})"
            "\n"
            R"({"level":"debug","msg":"2","time":"2023-11-14T22:13:20Z"})"
            "\n"
            "a line of another writer\n"
            R"({"level":"info","msg":"another thread's","time":"2023-11-14T22:13:20Z"})"
            "\n"
            R"({"level":"info","msg":"3","time":"2023-11-14T22:13:20Z"})"
            "\n");
  EXPECT_EQ(Err(logger),
            "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported "
            "value: NaN\n");
}

TEST_F(LoggerTest, ConcurrentRecordsStayWholeAndInOrder) {
  // Records larger than the pipe buffer go out in several pieces; the reader
  // must still see whole lines, each thread's in the order it logged them.
  logging::Logger logger = MakeLogger();
  // The payloads alone come to 4 * 50 * 10000 = 2,000,000 bytes, far more than the pipe holds.
  // Without blocking writes a full pipe would fail them with EAGAIN and lose records.
  ASSERT_EQ(fcntl(out_[1], F_SETFL, 0), 0);  // blocking writes for this test
  constexpr int kThreads = 4;
  constexpr int kRecords = 50;
  const std::string payload(10000, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    // With blocking reads the loop ends only at end of file or on an error, not at a moment when
    // the pipe happens to be empty.
    ASSERT_EQ(fcntl(out_[0], F_SETFL, 0), 0);
    ssize_t n;
    while ((n = read(out_[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        // Starting at 1000 keeps the number at four digits, so the message begins at the same
        // offset in each line.
        logger.Log(Level::kInfo, std::to_string(t), {F("i", 1000 + i), F("p", payload)});
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // The order matters: Sync gets the queued records into the pipe, closing the write end then
  // gives the reader its end of file, and only after that can joining it return.
  logger.Sync();
  close(out_[1]);
  out_[1] = -1;
  reader.join();

  // {"i":1000,"level":"info","msg":"<t>","p":"<payload>","time":...}
  const std::string tail = R"(","time":"2023-11-14T22:13:20Z"})";
  std::map<std::string, int> perThread;
  size_t start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    // The text before the message, {"i":1000,"level":"info","msg":", is 32 bytes long, and thread
    // numbers 0 to 3 have one digit.
    const std::string thread = line.substr(32, 1);
    // The count starts at 0 for a new thread, so its lines must carry 1000, 1001 and so on; a gap,
    // a repeat or a swap fails the comparison.
    const int next = perThread[thread]++;
    // Comparing inside ASSERT_TRUE keeps a failure from printing the 10,000-byte payload; 40 bytes
    // from each end are shown instead.
    ASSERT_TRUE(line == R"({"i":)" + std::to_string(1000 + next) + R"(,"level":"info","msg":")" +
                            thread + R"(","p":")" + payload + tail)
        << line.substr(0, 40) << "..." << line.substr(line.size() - 40);
    start = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[std::to_string(t)], kRecords);
}

// Fills the pipe whose write end is `fd` and makes its writes blocking, so a
// write waits until the other end reads.
bool Stall(int fd) {
  // The descriptor must still be non-blocking, or the loops would never end. Whole pages fill the
  // pipe quickly, then single bytes take up whatever room is left.
  const std::string page(4096, '.');
  while (write(fd, page.data(), page.size()) > 0) {
  }
  while (write(fd, ".", 1) > 0) {
  }
  // errno still belongs to the last failed write, so it is tested before fcntl can change it. Any
  // reason other than a full pipe makes the result false.
  return errno == EAGAIN && fcntl(fd, F_SETFL, 0) == 0;
}

// While the output is not read, a thread with RoomWaiters goes on: what
// would go past the bound is parked, and resumed there, in order, once the
// writer has made room. Elsewhere nothing waits.
TEST_F(LoggerTest, RequestsBeyondTheBoundWaitParkedUntilThereIsRoom) {
  const std::string record = R"({"level":"info","msg":"r","time":"2023-11-14T22:13:20Z"})"
                             "\n";
  // A record is 57 bytes long, so the bound is 171 bytes.
  logging::Logger logger(out_[1], err_[1], Level::kDebug, FixedClock, 3 * record.size());
  ASSERT_TRUE(Stall(out_[1]));
  std::mutex mu;
  std::condition_variable woken;
  int wakes = 0;
  // Needs no lock, unlike wakes: the continuations run on this thread, either within AwaitRoom or
  // within ResumeWaiting.
  std::vector<std::string> resumed;
  std::string filler;
  {
    const logging::RoomWaiters waiters(logger, [&] {
      const std::lock_guard lock(mu);
      ++wakes;
      woken.notify_one();
    });
    const auto await = [&](const std::string& name) {
      logger.AwaitRoom(logger.Mark(), [&resumed, name] { resumed.push_back(name); });
    };
    EXPECT_EQ(logger.Mark(), 0u);
    for (int i = 1; i <= 3; ++i) logger.Log(Level::kInfo, "r");
    // Three records make 171 bytes, exactly the bound, which still counts as room, so the
    // continuation runs at once.
    EXPECT_EQ(logger.Mark(), 3 * record.size());
    EXPECT_TRUE(logger.HasRoom(logger.Mark()));
    await("within the bound");
    EXPECT_EQ(resumed, std::vector<std::string>{"within the bound"});

    // The fourth record brings the mark to 228 and the fifth to 285, past the bound by 57 and 114
    // bytes. Log itself neither waits nor drops anything; only the continuations are held back.
    logger.Log(Level::kInfo, "r");
    EXPECT_FALSE(logger.HasRoom(logger.Mark()));
    await("first past it");
    logger.Log(Level::kInfo, "r");
    await("second past it");
    bool elsewhere = false;
    std::thread([&] { logger.AwaitRoom(5 * record.size(), [&] { elsewhere = true; }); }).join();
    EXPECT_TRUE(elsewhere) << "a thread without RoomWaiters does not wait";
    logging::ResumeWaiting();
    EXPECT_EQ(resumed, std::vector<std::string>{"within the bound"}) << "nothing has been written";
    {
      const std::lock_guard lock(mu);
      EXPECT_EQ(wakes, 0);
    }

    // Emptying the pipe lets the stalled writer go on. Records may already arrive behind the dots
    // during this read, so the text is kept and joined with the rest at the end.
    filler = Drain(out_[0]);
    std::unique_lock lock(mu);
    woken.wait(lock, [&] { return wakes > 0; });
    // Released before the continuations run, so that the wake callback can take the mutex
    // meanwhile.
    lock.unlock();
    logging::ResumeWaiting();
    // Both fit once the writer is through; a wake that came while only the
    // first did is followed by another.
    while (resumed.size() < 3) {
      lock.lock();
      const int seen = wakes;
      woken.wait(lock, [&] { return wakes > seen; });
      lock.unlock();
      logging::ResumeWaiting();
    }
    EXPECT_EQ(resumed,
              (std::vector<std::string>{"within the bound", "first past it", "second past it"}));
  }
  std::string want;
  for (int i = 0; i < 5; ++i) want += record;
  const std::string out = filler + Out(logger);
  // Skips the dots that Stall wrote; all five records must follow, including the two logged past
  // the bound.
  EXPECT_EQ(out.substr(out.find_first_not_of('.')), want);
}

using LoggerDeathTest = LoggerTest;

// What is queued was logged before the panic and goes out first. In the
// forked child the writer thread does not run, so it is all still queued
// (and the child may start no thread: ThreadSanitizer forbids it).
TEST_F(LoggerDeathTest, PanicWritesWhatIsQueuedFirst) {
  struct Case {
    const char* panic;
    void (*run)(logging::Logger&);
    // Compared as a prefix. The signal case stops at the opening quote of the time, so its value
    // is left unchecked.
    const char* record;
  };
  const Case cases[] = {
      {"a panic record", [](logging::Logger& logger) { logger.Log(Level::kPanic, "down"); },
       R"({"level":"panic","msg":"down","time":"2023-11-14T22:13:20Z"})"
       "\n"},
      {"a signal handler's", [](logging::Logger& logger) { logger.PanicFromSignal("down"); },
       R"({"level":"panic","msg":"down","time":")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    logging::Logger logger = MakeLogger();
    // Runs only in the child, so the parent's logger never queues these records and cannot write
    // them a second time.
    const auto panicAfterOtherOutput = [&] {
      logger.Log(Level::kInfo, "held");
      logger.WriteLine("a line\n");
      c.run(logger);
    };
    EXPECT_EXIT(panicAfterOtherOutput(), ::testing::ExitedWithCode(2), "");
    // The child has exited by now, so its output is already in the pipe and no Sync is needed.
    // rfind with position 0 returns 0 only if the text starts with the given words.
    EXPECT_EQ(Drain(err_[0]).rfind("panic: down\n\n", 0), 0u);
    const std::string out = Drain(out_[0]);
    const std::string before = R"({"level":"info","msg":"held","time":"2023-11-14T22:13:20Z"})"
                               "\n"
                               "a line\n";
    EXPECT_EQ(out.substr(0, before.size() + std::strlen(c.record)), before + c.record) << out;
  }
}

// The forked child shares the pipes, so the parent reads what it wrote.
TEST_F(LoggerDeathTest, PanicWritesTheRecordThenTheReportAndExitsWithStatusTwo) {
  logging::Logger logger = MakeLogger();
  EXPECT_EXIT(
      logger.Log(Level::kPanic, "DB init false with err: no reachable servers", {F("req-id", "r")}),
      ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(Out(logger),
            R"({"level":"panic","msg":"DB init false with err: no reachable servers","req-id":"r",)"
            R"("time":"2023-11-14T22:13:20Z"})"
            "\n");
  const std::string report = Err(logger);
  EXPECT_EQ(report.rfind("panic: DB init false with err: no reachable servers\n\n", 0), 0u)
      << report;
  // Something must follow the blank line after the message; what it says is not checked.
  EXPECT_GT(report.size(),
            std::string("panic: DB init false with err: no reachable servers\n\n").size());
}

TEST(LoggingDeathTest, DefaultPanicGoesToStandardOutputAndError) {
  // No pipes are involved here: the pattern is matched against the child's standard error, and its
  // anchor requires the report to come first.
  EXPECT_EXIT(logging::Panic("Bad Init Config with err : x"), ::testing::ExitedWithCode(2),
              "^panic: Bad Init Config with err : x\n\n");
}

}  // namespace
