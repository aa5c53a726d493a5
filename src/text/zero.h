// The end of a short zero-terminated run of bytes, such as a key of a BSON
// document: found with one look at sixteen bytes where SSE2 is there and
// the bytes lie inside the buffer, else a byte at a time.
//
// Thread-safety: pure function.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {

// The first zero byte at or after `p`; the caller knows one lies before
// `end`, where the buffer ends. `nonAscii` tells whether a byte before it
// is 0x80 or above.
inline const uint8_t* FirstZero(const uint8_t* p, const uint8_t* end, bool& nonAscii) {
#if defined(__SSE2__)
  if (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto zeros =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    if (zeros != 0) {
      const int length = std::countr_zero(zeros);
      const auto highs = static_cast<unsigned>(_mm_movemask_epi8(bytes));
      nonAscii = (highs & ((1u << length) - 1)) != 0;
      return p + length;
    }
  }
#endif
  uint8_t high = 0;
  for (; *p != 0; ++p) high |= *p;
  nonAscii = high >= 0x80;
  return p;
}

}  // namespace text
