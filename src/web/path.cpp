/*
 * Splits a request target into path and query, and chooses the form of the path that routes are
 * matched against. Both functions return views instead of copies: into the target, or into the
 * caller's scratch string, which must therefore outlive the result.
 */
#include "web/internal/path.h"

#include "web/query.h"

namespace web {
namespace {

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool KeptInPath(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Whether `raw` is exactly the canonical escaping of `decoded`.
bool IsCanonical(std::string_view decoded, std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t r = 0;
  for (const char c : decoded) {
    if (KeptInPath(c)) {
      if (r >= raw.size() || raw[r] != c) return false;
      ++r;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    // An escape counts only with upper-case digits: a blank must appear as "%20", and byte 0xC3 as
    // "%C3", not "%c3".
    if (r + 3 > raw.size() || raw[r] != '%' || raw[r + 1] != kHex[b >> 4] ||
        raw[r + 2] != kHex[b & 0xF]) {
      return false;
    }
    r += 3;
  }
  return r == raw.size();
}

bool IsSchemeChar(char c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (target == "*") return TargetParts{target, {}};
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path].
    const size_t colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos || !IsAlnum(target.front())) {
      return std::nullopt;
    }
    for (const char c : target.substr(0, colon)) {
      if (!IsSchemeChar(c)) return std::nullopt;
    }
    const std::string_view rest = target.substr(colon + 3);
    const size_t pathStart = rest.find_first_of("/?");
    target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return TargetParts{target, {}};
  return TargetParts{target.substr(0, q), target.substr(q + 1)};
}

// Decodes only when nothing is lost by it. "/a%20b" routes as "/a b", but "/a%2Fb" stays raw,
// because its decoded slash would pass for a separator. A malformed escape yields nullopt.
std::optional<std::string_view> RoutingPath(std::string_view rawPath, std::string& scratch) {
  if (rawPath.find('%') == std::string_view::npos) return rawPath;
  if (!UnescapePath(rawPath, scratch)) return std::nullopt;
  if (IsCanonical(scratch, rawPath)) return std::string_view(scratch);
  return rawPath;
}

}  // namespace web
