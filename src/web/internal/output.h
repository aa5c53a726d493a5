// What the HTTP layer writes to standard output for operators: the start-up
// banner and line, error-log lines and the server logger's error records, in
// colour only on a terminal.
//
// Thread-safety: every function may be called from any thread; each line goes
// out under the structured logger's lock (logging::Logger::WriteLine), so it
// never interleaves with the logger's records on the same descriptor.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace web {

// The file and line of a call, as std::source_location gives them. clang 14
// cannot compile std::source_location against libstdc++ 12 (the fuzz build
// uses it); the builtins behind this one are known to both compilers.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return {file, line};
  }
  const char* file_name() const { return file; }
  unsigned line() const { return lineNumber; }

  const char* file = "";
  unsigned lineNumber = 0;
};

// Names the HTTP layer in error-log lines and server logger records.
inline constexpr std::string_view kLogPrefix = "currency-api-http";

// Writes the start-up banner: an empty line and a few lines naming the HTTP
// layer and its version (red on a terminal).
void PrintBanner();
// Writes "⇨ http server started on <address>" (the address green on a terminal).
void PrintStarted(std::string_view address);
// Writes "<prefix>: <message>" and a line feed.
void ErrorLog(std::string_view message);
// Writes an error record {"time","level","prefix","file","line","message"}
// naming the caller's file and line.
void LogError(std::string_view message, SourceLocation where = SourceLocation::current());

// The record `LogError` writes at `time`. Exposed for tests.
std::string FormatErrorRecord(std::chrono::system_clock::time_point time, std::string_view message,
                              const SourceLocation& where, bool colour);

}  // namespace web
