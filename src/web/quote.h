// Quoting of texts for operator-facing lines: the text in double quotes, with
// quotes, backslashes and unprintable bytes escaped by a backslash (\n, \t,
// \x01, ...). Valid UTF-8 beyond ASCII stays as it is, bytes that are not
// valid UTF-8 are written \xNN.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Appends `text` quoted as described above to `out`.
void AppendQuoted(std::string& out, std::string_view text);
std::string Quote(std::string_view text);

}  // namespace web
