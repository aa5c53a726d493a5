/*
 * Decodes in one pass from left to right, so a byte that an escape yields is never decoded again:
 * "%2541" becomes "%41".
 */
#include "text/escape.h"

namespace text {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string_view> Unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // The length test guards both digit reads; for a cut escape such as "%4" at the end, substr
      // returns just those two bytes.
      if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
        return in.substr(i, 3);
      }
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace text
