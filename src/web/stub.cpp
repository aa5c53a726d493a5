/*
 * Defines the server, status error and query functions without doing their work: routes and
 * addresses are dropped, Start returns an error at once, and a query yields no parameters.
 */
#include <cstdio>

#include "web/query.h"
#include "web/server.h"
#include "web/status_error.h"

// Placeholder until the HTTP layer lands.
namespace web {
struct Server::Impl {};
Server::Server() = default;
Server::~Server() = default;
void Server::Add(std::string, std::string, Handler) {}
void Server::SetAddress(std::string) {}
errors::Error Server::Start() { return errors::Error::New("not implemented"); }
// Gives the message alone, without the code or the inner error.
std::string StatusError::Text() const { return message_; }
errors::Error NewStatusError(int code, std::string message, errors::Error inner) {
  return errors::Error(std::make_shared<const StatusError>(code, std::move(message), std::move(inner)));
}
const std::string* QueryParams::First(std::string_view) const { return nullptr; }
QueryParams ParseQuery(std::string_view) { return {}; }
bool UnescapeQueryComponent(std::string_view, std::string&) { return false; }
}  // namespace web
