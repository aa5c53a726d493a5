// Percent-decoding of URL parts, shared by the query and path readers of the
// HTTP layer and by the connection-string reader.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// Decodes `in` into `out` (replacing its content): "%XX" becomes its byte and,
// with `plusIsBlank` (query components), "+" becomes a blank. On a malformed
// escape returns that escape (at most three bytes, as a client would
// recognise it) and `out` holds what was decoded before it.
std::optional<std::string_view> Unescape(std::string_view in, std::string& out, bool plusIsBlank);

// The value of the hexadecimal digit `c` (either case), or -1.
int HexValue(char c);

}  // namespace text
