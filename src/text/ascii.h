// ASCII letter case, for the names that protocols compare ignoring it
// (header and parameter names, query keys). Bytes beyond ASCII are left as
// they are.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace text {

inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace text
