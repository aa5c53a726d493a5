/*
 * A pool client is taken in the constructor and given back in the destructor, so it returns on
 * every way out of the scope.
 */
#include "mongo/internal/lease.h"

#include <utility>

#include "mongo/internal/clients.h"
#include "mongo/internal/session.h"

namespace mongo {

PooledClient::PooledClient(const DB::Session& session)
    : clients_(*session.clients), client_(session.clients->Take()) {}

PooledClient::~PooledClient() { clients_.Give(std::move(client_)); }

Lease::Lease(const DB::Session& session) : session_(session), client_(session) {}

const std::string& Lease::database() const { return session_.database; }

Collection Lease::collection(std::string_view name) const {
  // The C call needs a terminating null, which a `string_view` need not have.
  const std::string text(name);
  return Collection(mongoc_client_get_collection(client(), database().c_str(), text.c_str()));
}

errors::Error Lease::Failure(const bson_error_t& error, const bson_t* reply) const {
  return session_.Failure(error, reply);
}

}  // namespace mongo
