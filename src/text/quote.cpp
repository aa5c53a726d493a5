/*
 * Builds quoted text by decoding one UTF-8 sequence at a time and choosing its form by the first
 * case that fits. Printable sequences are copied byte for byte, and the rest become escapes whose
 * width follows from the size of the code point.
 */
#include "text/quote.h"

#include "text/utf8.h"

namespace text {
namespace {

// Characters that show nothing (controls, invisible spaces and formatting,
// private use, non-characters) and so are escaped.
bool Unprintable(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFF) ||
         (r >= 0xE0001 && r <= 0xE007F) || r >= 0xF0000;
}

void AppendHex(std::string& out, char prefix, char32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The short escape of a control character, or 0.
char ShortEscape(char32_t c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [decoded, size] = DecodeRune(s.substr(i));
    if (!decoded) {
      AppendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
      // Only one byte is skipped, so a valid sequence right after a stray byte is still decoded
      // and shown as itself.
      ++i;
      continue;
    }
    const char32_t rune = *decoded;
    // Must come before the printable case, which would copy both characters bare and let a quote
    // end the text early.
    if (rune == '"' || rune == '\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (!Unprintable(rune)) {
      out.append(s.substr(i, size));
    } else if (const char letter = ShortEscape(rune)) {
      out += '\\';
      out += letter;
    } else if (rune < 0x80) {
      // Left here are the ASCII controls without a letter of their own, so 0x1B becomes \x1b.
      AppendHex(out, 'x', rune, 2);
    } else if (rune <= 0xFFFF) {
      AppendHex(out, 'u', rune, 4);
    } else {
      AppendHex(out, 'U', rune, 8);
    }
    i += size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace text
