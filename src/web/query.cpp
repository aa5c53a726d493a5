/*
 * Breaks a raw query into decoded key and value pairs, and decodes paths with the same unescaper.
 * The flag passed to text::Unescape separates the two uses: true for query parts, false for paths.
 */
#include "web/query.h"

#include <optional>

#include "text/escape.h"
#include "text/quote.h"

namespace web {

// The pointer refers into pairs, so parsing into the same object again invalidates it.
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
    // For "a=1&&b;c=x=y" the loop stores a with "1", b with an empty value and c with "x=y".
    const size_t end = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string_view> bad = text::Unescape(rawKey, key, true);
    // The value is decoded only after a good key, so a pair with two bad escapes reports the
    // key's.
    if (!bad) bad = text::Unescape(rawValue, value, true);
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

bool UnescapePath(std::string_view in, std::string& out) { return !text::Unescape(in, out, false); }

}  // namespace web
