// The route table: literal paths, each with handlers per method.
//
// A path matches only when equal byte for byte. Handlers are held for the
// eleven methods CONNECT DELETE GET HEAD OPTIONS PATCH POST PROPFIND PUT
// TRACE REPORT, compared exactly; `Add` ignores any other method. `Find`
// yields the handler, or the routing answer as a status error: 405 "Method
// Not Allowed" when the path has a handler for another method, else 404
// "Not Found".
//
// Thread-safety: `Add` before serving only; `Find` from any thread afterwards.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.h"
#include "web/request_context.h"

namespace web {

class RouteTable {
 public:
  void Add(std::string_view method, std::string path, Handler handler);

  // The handler for `method` on `path`, or the routing answer.
  errors::Result<const Handler*> Find(std::string_view method, std::string_view path) const;

 private:
  static constexpr size_t kMethods = 11;
  using Handlers = std::array<Handler, kMethods>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, Handlers, Hash, std::equal_to<>> routes_;
};

}  // namespace web
