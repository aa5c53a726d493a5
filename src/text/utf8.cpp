/*
 * Trims in one forward pass that remembers where the first and the last non-blank sequence lie, so
 * blanks between them stay.
 */
#include "text/utf8.h"

namespace text {
namespace {

// Unicode's White_Space property.
bool IsSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0, end = 0;
  bool inText = false;
  for (size_t i = 0; i < s.size();) {
    const auto [rune, size] = DecodeRune(s.substr(i));
    if (!rune || !IsSpace(*rune)) {
      if (!inText) begin = i;
      inText = true;
      end = i + size;
    }
    i += size;
  }
  // For empty or all-blank input both bounds are still 0, which gives an empty view.
  return s.substr(begin, end - begin);
}

}  // namespace text
