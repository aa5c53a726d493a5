#include "mongo/lease.h"

#include "mongo/clients.h"
#include "mongo/session.h"
#include "mongo/stream.h"

namespace mongo {

PooledClient::PooledClient(const DB::Session& session)
    : PooledClient(session, session.clients->Take()) {}

PooledClient::PooledClient(const DB::Session& session, mongoc_client_t* client)
    : clients_(*session.clients), client_(client) {
  if (session.ownStreams) mongoc_client_set_stream_initiator(client_, StreamInitiator, nullptr);
}

PooledClient::~PooledClient() { clients_.Give(client_); }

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
