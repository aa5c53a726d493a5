// Fuzzes the HTTP request reader: the input is what a client sends. A request
// that the parser accepts goes through what the connection does with it
// before routing: the target split, the routing path, the query reading and
// the header lookups.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "web/internal/path.h"
#include "web/internal/request.h"
#include "web/query.h"

namespace {

// Whether `part` is a view into `whole` (or empty).
bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::string Cased(std::string_view name, bool upper) {
  std::string out(name);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void CheckTarget(std::string_view target) {
  const auto parts = web::SplitTarget(target);
  if (!parts) return;
  FUZZ_CHECK(Within(parts->path, target) && Within(parts->query, target));
  FUZZ_CHECK(parts->path.find('?') == std::string_view::npos);

  std::string scratch;
  const auto path = web::RoutingPath(parts->path, scratch);
  if (!path) {
    FUZZ_CHECK(parts->path.find('%') != std::string_view::npos);
  } else if (*path != parts->path) {
    // Routed decoded: the decoding of what was sent.
    std::string decoded;
    FUZZ_CHECK(web::UnescapePath(parts->path, decoded) && decoded == *path);
  }

  // Every pair comes from a non-empty piece between separators.
  const web::QueryParams query = web::ParseQuery(parts->query);
  size_t pieces = 0;
  size_t start = 0;
  for (size_t i = 0; i <= parts->query.size(); ++i) {
    if (i == parts->query.size() || parts->query[i] == '&' || parts->query[i] == ';') {
      pieces += i > start;
      start = i + 1;
    }
  }
  FUZZ_CHECK(query.pairs.size() <= pieces);
  if (!query.err) FUZZ_CHECK(query.pairs.size() == pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  web::Request request;
  web::RequestParser parser(request);
  parser.eager(true);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!parser.is_done() && used < input.size()) {
    const size_t n = parser.put(boost::asio::buffer(input.substr(used)), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!parser.is_header_done() || (ec && ec != boost::beast::http::error::need_more)) return 0;

  FUZZ_CHECK(!request.Method().empty() && !request.Target().empty());
  CheckTarget(request.Target());
  // Header names are matched ignoring letter case.
  for (const std::string_view name : {"Host", "Content-Type", "Content-Length", "Expect"}) {
    FUZZ_CHECK(request.Header(Cased(name, true)) == request.Header(Cased(name, false)));
  }
  return 0;
}
