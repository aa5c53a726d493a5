#include "web/query.h"

#include <optional>

#include "text/quote.h"

namespace web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes `in` into `out`; on a malformed escape returns the offending
// escape (at most three bytes, as a client would recognise it).
std::optional<std::string_view> Unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
        return in.substr(i, 3);
      }
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

}  // namespace

const std::string* QueryParams::First(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

void ParseQuery(std::string_view raw, QueryParams& out) {
  out.pairs.clear();
  out.err = {};
  std::string key, value;
  while (!raw.empty()) {
    const size_t end = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string_view> bad = Unescape(rawKey, key, true);
    if (!bad) bad = Unescape(rawValue, value, true);
    if (bad) {
      if (!out.err) out.err = errors::Error::New("invalid URL escape " + text::Quote(*bad));
      continue;
    }
    out.pairs.emplace_back(key, value);
  }
}

QueryParams ParseQuery(std::string_view raw) {
  QueryParams params;
  ParseQuery(raw, params);
  return params;
}

bool UnescapeQueryComponent(std::string_view in, std::string& out) {
  return !Unescape(in, out, true);
}

bool UnescapePath(std::string_view in, std::string& out) { return !Unescape(in, out, false); }

}  // namespace web
