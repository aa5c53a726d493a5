// Copies of a few bytes, as most texts of an answer are (keys, codes, names):
// a few loads and stores rather than a call.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text {

// Copies `n` bytes from `from` to `to`; the ranges must not overlap. Up to
// 32 bytes by two loads from either end, which overlap; more by memcpy.
inline void CopyBytes(char* to, const char* from, size_t n) {
  const auto ends = [&]<size_t kStep>() {
    char head[kStep], tail[kStep];
    std::memcpy(head, from, kStep);
    std::memcpy(tail, from + n - kStep, kStep);
    std::memcpy(to, head, kStep);
    std::memcpy(to + n - kStep, tail, kStep);
  };
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    ends.template operator()<16>();
  } else if (n >= 8) {
    ends.template operator()<8>();
  } else if (n >= 4) {
    ends.template operator()<4>();
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace text
