// The routing path of a request target.
//
// A target is origin form ("/a/b?q"), absolute form ("http://host/a?q") or
// "*". Its path is routed as the client encoded it when that encoding is not
// the canonical escaping of the decoded path (so "/curr%65ncy" stays as
// sent), and decoded otherwise ("/a%20b" routes as "/a b"). The canonical
// escaping leaves letters, digits, "-._~$&+,/:;=@" as they are and writes
// every other byte as "%XX" with upper-case hex digits.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

struct TargetParts {
  std::string_view path;   // raw, as sent; empty for an absolute form without path
  std::string_view query;  // after the first "?", raw
};

// Splits a request target; nullopt when it is no valid request target.
std::optional<TargetParts> SplitTarget(std::string_view target);

// The routing path of `rawPath`, decoded into `scratch` when that is the one
// to use; nullopt when `rawPath` holds a malformed escape.
std::optional<std::string_view> RoutingPath(std::string_view rawPath, std::string& scratch);

}  // namespace web
