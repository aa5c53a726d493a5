// Helpers for the lookup tests: running a coroutine to its end and reading
// the log records that the process-wide logger writes meanwhile.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "lookup/context.h"

namespace lookup_test {

// Runs `task` on a fresh io_context (bounded by a generous time-out) and
// returns its result; rethrows what escaped it.
template <class T>
T Run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run_for(std::chrono::seconds(30));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("task did not finish");
  return std::move(*result);
}

// Runs `body` with standard output (file descriptor 1, where the process-wide
// logger writes) sent to a temporary file, and returns the JSON records
// written meanwhile, one per line.
template <class Body>
std::vector<boost::json::object> CaptureRecords(Body&& body) {
  std::fflush(stdout);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
  if (!file) throw std::runtime_error("no temporary file");
  const int saved = dup(1);
  dup2(fileno(file.get()), 1);
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  // The logger's own thread writes; what it was given goes out first.
  logging::Default().Sync();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  if (failure) std::rethrow_exception(failure);

  std::string text;
  char buf[4096];
  std::rewind(file.get());
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) > 0;) text.append(buf, n);
  std::vector<boost::json::object> records;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    records.push_back(boost::json::parse(text.substr(start, end - start)).as_object());
  }
  return records;
}

// A cancellation signal that has already fired, or fires on demand.
class ManualSignal final : public lookup::Signal {
 public:
  explicit ManualSignal(bool fired = false) : fired_(fired) {}
  bool Fired() const override { return fired_.load(); }
  void Fire() { fired_.store(true); }

 private:
  std::atomic<bool> fired_;
};

// A lookup context with `signal` and, unless absent, `reqID` under "req-id".
inline lookup::Context LookupContext(std::optional<std::string> reqID,
                                     std::shared_ptr<const lookup::Signal> signal = nullptr) {
  lookup::Context ctx(std::move(signal));
  return reqID ? ctx.WithValue("req-id", std::move(*reqID)) : ctx;
}

// The record's string under `key`, or "<missing>" so that a comparison fails
// readably.
inline std::string Str(const boost::json::object& record, const char* key) {
  const boost::json::value* v = record.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<missing>");
}

}  // namespace lookup_test
