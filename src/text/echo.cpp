#include "text/echo.h"

#include "text/quote.h"

namespace text {
namespace {

// The longest prefix of `s` of at most kEchoLimit bytes that does not end
// inside a UTF-8 sequence (a stray byte counts as a sequence of its own).
std::string_view Shown(std::string_view s) {
  if (s.size() <= kEchoLimit) return s;
  size_t end = kEchoLimit;
  // A continuation byte never starts a sequence; a valid one is at most 4 long.
  for (size_t back = 0; back < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  return s.substr(0, end);
}

void AppendCutMark(std::string& out, size_t shown, size_t total) {
  if (shown == total) return;
  out += "... (cut at ";
  out += std::to_string(shown);
  out += " of ";
  out += std::to_string(total);
  out += " bytes)";
}

}  // namespace

std::string Echo(std::string_view s) {
  const std::string_view shown = Shown(s);
  std::string out(shown);
  AppendCutMark(out, shown.size(), s.size());
  return out;
}

std::string QuoteEcho(std::string_view s) {
  const std::string_view shown = Shown(s);
  std::string out;
  AppendQuoted(out, shown);
  AppendCutMark(out, shown.size(), s.size());
  return out;
}

}  // namespace text
