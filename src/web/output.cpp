/*
 * Formats the server's console output: the start-up banner, the started line, plain error lines
 * and structured error records. Each public printing function builds its complete text first and
 * passes it to WriteOut in a single call, so the pieces of one message stay together. Colour is
 * applied only when standard output is a terminal.
 */
#include "web/internal/output.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "json/writer.h"
#include "logging/logger.h"
#include "text/quote.h"

namespace web {
namespace {

constexpr std::string_view kVersion = "v1.0.0";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";

// Asked once, on first use, and kept for the life of the process; redirecting standard output
// later does not change the answer.
bool Colour() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

std::string Coloured(std::string_view text, std::string_view colour) {
  if (!Colour()) return std::string(text);
  std::string out;
  out.append(colour).append(text).append(kReset);
  return out;
}

// Through the process-wide logger, under the lock its records are written
// under: a line continued after a short write (a full pipe) stays whole and
// never splits a record.
void WriteOut(std::string_view text) { logging::Default().WriteLine(text); }

// "src/web/output.cpp" becomes "output.cpp"; a path without a slash is returned whole. The view
// points into the argument.
std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void PrintBanner() {
  std::string banner = "\n";
  banner += "currency-api http " + Coloured(kVersion, kRed) + "\n";
  banner += "HTTP/1.x server and web framework of currency-api\n";
  banner += "literal routes, JSON answers, one event loop per usable CPU\n";
  WriteOut(banner);
}

void PrintStarted(std::string_view address) {
  WriteOut("⇨ http server started on " + Coloured(address, kGreen) + "\n");
}

void ErrorLog(std::string_view message) {
  std::string line;
  line.append(kLogPrefix).append(": ").append(message);
  // The prefix and ": " are already in the line, so back() is valid even for an empty message. A
  // message that ends in a line feed gets no second one.
  if (line.back() != '\n') line.push_back('\n');
  WriteOut(line);
}

// Takes the time and the colour choice as parameters, so the record does not depend on the clock
// or the terminal; LogError supplies both.
std::string FormatErrorRecord(std::chrono::system_clock::time_point time, std::string_view message,
                              const SourceLocation& where, bool colour) {
  std::string record = "{\"time\":";
  json::AppendTime(record, time, true);
  // Written raw: the colour sequences must reach the terminal unescaped.
  record += ",\"level\":\"";
  record += colour ? std::string(kRed) + "ERROR" + std::string(kReset) : "ERROR";
  record += '"';
  record += ",\"prefix\":";
  json::AppendString(record, kLogPrefix);
  record += ",\"file\":";
  json::AppendString(record, BaseName(where.file_name()));
  record += ",\"line\":";
  // The line number is written as a string, "42" rather than 42; readers of the record must expect
  // that type.
  json::AppendString(record, std::to_string(where.line()));
  record += ",\"message\":";
  text::AppendQuoted(record, message);
  record += "}\n";
  return record;
}

void LogError(std::string_view message, SourceLocation where) {
  WriteOut(FormatErrorRecord(std::chrono::system_clock::now(), message, where, Colour()));
}

}  // namespace web
