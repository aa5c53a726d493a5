#include "mongo/lease.h"

#include <utility>

#include "mongo/clients.h"
#include "mongo/session.h"
#include "mongo/stream.h"

namespace mongo {

PooledClient::PooledClient(const DB::Session& session)
    : PooledClient(session, session.clients->Take()) {}

PooledClient::PooledClient(const DB::Session& session, IdleClients::Client client)
    : clients_(*session.clients), database_(session.database), client_(std::move(client)) {}

PooledClient::~PooledClient() { clients_.Give(std::move(client_)); }

mongoc_collection_t* PooledClient::collection(const std::string& name) {
  Collection& kept = client_.collection;
  if (kept == nullptr || name != mongoc_collection_get_name(kept.get())) {
    kept.reset(mongoc_client_get_collection(get(), database_.c_str(), name.c_str()));
  }
  return kept.get();
}

Lease::Lease(const DB::Session& session) : session_(session), client_(session) {}

const std::string& Lease::database() const { return session_.database; }

Collection Lease::collection(std::string_view name) const {
  const std::string text(name);
  return Collection(mongoc_client_get_collection(client(), database().c_str(), text.c_str()));
}

errors::Error Lease::Failure(const bson_error_t& error, const bson_t* reply) const {
  return session_.Failure(error, reply);
}

}  // namespace mongo
