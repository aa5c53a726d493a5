#include "logging/logger.h"

#include <unistd.h>

#include <cstdlib>

// Placeholder until the logger lands.
namespace logging {
std::string_view LevelName(Level) { return "info"; }
Field F(std::string key, const errors::Error& err) { return F(std::move(key), err.Text()); }
Logger::Logger(int fd, int errFd, Level threshold, Clock clock)
    : fd_(fd), errFd_(errFd), threshold_(threshold), clock_(std::move(clock)) {}
void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  auto r = Format(level, msg, fields);
  std::lock_guard lock(mu_);
  (void)!write(fd_, r.value.data(), r.value.size());
  if (level == Level::kPanic) _exit(2);
}
errors::Result<std::string> Logger::Format(Level, std::string_view msg,
                                           std::initializer_list<Field> fields) const {
  std::string s = "{";
  for (const Field& f : fields) s += "\"" + f.key + "\":" + f.json + ",";
  s += "\"msg\":\"" + std::string(msg) + "\"}\n";
  return {s, {}};
}
Logger& Default() {
  static Logger logger(1, 2, Level::kDebug);
  return logger;
}
void Panic(std::string_view msg, std::initializer_list<Field> fields) {
  Default().Log(Level::kPanic, msg, fields);
  _exit(2);
}
}  // namespace logging
