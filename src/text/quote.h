// Quoting of texts for failure messages and operator-facing lines: the text in
// double quotes, with the quote and the backslash escaped, unprintable
// characters written \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN, and
// each byte that is not valid UTF-8 written \xNN. Printable UTF-8 beyond
// ASCII stays as it is, so a message shows exactly what was sent.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Appends `s` quoted as described above to `out`.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

}  // namespace text
