// Helpers for the tests of BSON reading: documents written byte by byte, so
// that a test can build exactly the damage it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bson_test {

inline std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// A document around `body`, its length header counting itself and the zero.
inline std::string Doc(const std::string& body) { return Le32(body.size() + 5) + body + '\0'; }

inline std::string El(uint8_t type, std::string_view key, const std::string& value) {
  return static_cast<char>(type) + std::string(key) + '\0' + value;
}

// A length-prefixed text with its terminating zero.
inline std::string Text(std::string_view s) { return Le32(s.size() + 1) + std::string(s) + '\0'; }

inline std::string CodeWithScope(std::string_view code, const std::string& scope) {
  const std::string text = Text(code);
  return Le32(4 + text.size() + scope.size()) + text + scope;
}

}  // namespace bson_test
