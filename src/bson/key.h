// The end of a key of a BSON document, the zero byte that ends it: found with
// one look at sixteen bytes where SSE2 is there, the buffer holds sixteen and
// the key is ASCII, else a byte at a time.
// `FirstZero` takes the target's best way; each way is callable on its own
// too, so that the tests check every one that the target has.
//
// Thread-safety: pure functions.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bson {

// The first zero byte at or after `p`, a byte at a time: the way of every
// target, and the one a look at sixteen bytes falls back to. `nonAscii` as
// for `FirstZero`.
inline const uint8_t* FirstZeroBytewise(const uint8_t* p, bool& nonAscii) {
  uint8_t high = 0;
  for (; *p != 0; ++p) high |= *p;
  nonAscii = high >= 0x80;
  return p;
}

#if defined(__SSE2__)
// The first zero byte among the sixteen at `from`, past the first `skipped`,
// when no byte of 0x80 or above comes before it; else null.
inline const uint8_t* AsciiZeroInBlock(const uint8_t* from, unsigned skipped) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  // Signed, the bytes below 1 are zero and those of 0x80 or above.
  const auto stops =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_set1_epi8(1), bytes))) >> skipped;
  if (stops == 0) return nullptr;
  const uint8_t* stop = from + skipped + std::countr_zero(stops);
  return *stop == 0 ? stop : nullptr;
}

// `FirstZero` with a look at sixteen bytes first.
inline const uint8_t* FirstZeroSse2(const uint8_t* begin, const uint8_t* p, const uint8_t* end,
                                    bool& nonAscii) {
  const uint8_t* zero = nullptr;
  if (end - p >= 16) {
    zero = AsciiZeroInBlock(p, 0);
  } else if (end - begin >= 16) {
    zero = AsciiZeroInBlock(end - 16, static_cast<unsigned>(16 - (end - p)));
  }
  if (zero != nullptr) {
    nonAscii = false;
    return zero;
  }
  return FirstZeroBytewise(p, nonAscii);
}
#endif

// The first zero byte at or after `p`, in the buffer from `begin` to `end`;
// the caller knows one lies before `end`. `nonAscii` tells whether a byte
// from `p` up to it is 0x80 or above. Fewer than sixteen bytes before the
// buffer's end, the sixteen looked at are the buffer's last ones, those
// before `p` left out.
inline const uint8_t* FirstZero(const uint8_t* begin, const uint8_t* p, const uint8_t* end,
                                bool& nonAscii) {
#if defined(__SSE2__)
  return FirstZeroSse2(begin, p, end, nonAscii);
#else
  (void)begin;
  (void)end;
  return FirstZeroBytewise(p, nonAscii);
#endif
}

}  // namespace bson
