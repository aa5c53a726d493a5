// UTF-8 decoding shared by the texts that must tell valid sequences from stray
// bytes, and trimming of Unicode white space.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace text {

// Decodes one UTF-8 sequence at the start of `s` (not empty): the code point
// and its length, or nullopt and length 1 for a byte that starts no valid
// sequence (overlong forms, surrogates and values above U+10FFFF included).
// Inline: the JSON encoder decodes every character of every text it writes.
inline std::pair<std::optional<char32_t>, size_t> DecodeRune(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, rune = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, rune = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (s.size() < length) return {std::nullopt, 1};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {std::nullopt, 1};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {std::nullopt, 1};
  }
  return {rune, length};
}

// `s` without the Unicode white space (U+0085 and U+00A0 included) at either
// end; a byte that is not valid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace text
