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
std::pair<std::optional<char32_t>, size_t> DecodeRune(std::string_view s);

// `s` without the Unicode white space (U+0085 and U+00A0 included) at either
// end; a byte that is not valid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace text
