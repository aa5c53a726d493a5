// Bounded echo of client input in failure messages and log records.
//
// A message that shows what a client sent shows at most kEchoLimit bytes of
// it, cut where a UTF-8 sequence starts, followed by a mark that says it was
// cut and how long the input was. Input within the limit is shown whole and
// unmarked, so short inputs read exactly as before. This keeps every answer
// and log record small whatever a client sends.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr size_t kEchoLimit = 1024;

// `s` whole, or its first bytes up to kEchoLimit and the cut mark, e.g.
// `aaa... (cut at 1024 of 300000 bytes)`.
std::string Echo(std::string_view s);
// As Echo, with the shown bytes quoted by text::Quote: `"aaa"... (cut at ...)`.
std::string QuoteEcho(std::string_view s);

}  // namespace text
