// UTF-8 decoding shared by the texts that must tell valid sequences from stray bytes.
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

}  // namespace text
