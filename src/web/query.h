// Query-string parsing shared by the JSON "pretty" switch and the binders.
//
// The raw query (the part of the target after "?") is split into pairs at
// every "&" and ";"; empty pairs are skipped; a pair splits at its first "="
// (none: empty value); "+" decodes to a blank and "%XX" to its byte. A pair
// whose key or value holds a malformed escape is dropped and the first such
// failure is kept in `err` ("invalid URL escape \"%zz\""); the other pairs stay.
//
// Thread-safety: pure functions; a `QueryParams` belongs to one request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace web {

struct QueryParams {
  std::vector<std::pair<std::string, std::string>> pairs;  // in query order
  errors::Error err;

  // The first value under exactly `key`, or nullptr.
  const std::string* First(std::string_view key) const;
  bool Has(std::string_view key) const { return First(key) != nullptr; }
};

QueryParams ParseQuery(std::string_view raw);
// The same, into `out`, whose storage is reused (one request after another).
void ParseQuery(std::string_view raw, QueryParams& out);

// Decodes a URL path ("%XX" only; "+" stays); false on a malformed escape.
bool UnescapePath(std::string_view in, std::string& out);

}  // namespace web
