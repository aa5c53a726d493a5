#include "web/internal/route_table.h"

#include <algorithm>

#include "web/status_error.h"

namespace web {
namespace {

constexpr std::array<std::string_view, 11> kMethodNames = {"CONNECT", "DELETE", "GET",   "HEAD",
                                                           "OPTIONS", "PATCH",  "POST",  "PROPFIND",
                                                           "PUT",     "TRACE",  "REPORT"};

// The index of `method` in kMethodNames, or kMethodNames.size().
size_t MethodIndex(std::string_view method) {
  return std::find(kMethodNames.begin(), kMethodNames.end(), method) - kMethodNames.begin();
}

// Made once per thread: routing answers cost no allocation per request, and
// the copies that a request makes of its answer count references on its own
// thread's failure. One failure shared by every event loop would have each
// 404 move the cache line of its reference count between their CPUs.
const errors::Error& NotFound() {
  thread_local const errors::Error err = NewStatusError(404, "Not Found");
  return err;
}
const errors::Error& MethodNotAllowed() {
  thread_local const errors::Error err = NewStatusError(405, "Method Not Allowed");
  return err;
}

}  // namespace

void RouteTable::Add(std::string_view method, std::string path, Handler handler) {
  const size_t index = MethodIndex(method);
  if (index == kMethods) return;
  routes_[std::move(path)][index] = std::move(handler);
}

errors::Result<const Handler*> RouteTable::Find(std::string_view method,
                                                std::string_view path) const {
  const auto route = routes_.find(path);
  if (route == routes_.end()) return NotFound();
  const size_t index = MethodIndex(method);
  if (index < kMethods && route->second[index]) return &route->second[index];
  return MethodNotAllowed();
}

}  // namespace web
