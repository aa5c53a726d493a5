// Blocking use of the driver by a program outside the service's request path
// (the importer): a client leased from a dialled session's pool for one scope,
// with the session's default database and its texts for driver failures.
//
// Thread-safety: a `Lease` belongs to one thread; leases of one session may be
// held on many threads at once (the driver's pool guards its own state).
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "mongo/internal/clients.h"
#include "mongo/internal/handles.h"
#include "mongo/mongo.h"

namespace mongo {

// A client of a session's pool for one operation, given back at the end of
// its scope, whatever way it is left. Its new connections are made by the
// session's stream initiator.
class PooledClient {
 public:
  // Takes a client, waiting while all are out. Blocks.
  explicit PooledClient(const DB::Session& session);
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_.client; }

 private:
  IdleClients& clients_;
  IdleClients::Client client_;
};

class Lease {
 public:
  explicit Lease(const DB::Session& session);
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  mongoc_client_t* client() const { return client_.get(); }
  // The session's default database.
  const std::string& database() const;
  // The collection `name` of the default database.
  Collection collection(std::string_view name) const;
  // The text for a failed driver call, as DB::Session::Failure words it.
  errors::Error Failure(const bson_error_t& error, const bson_t* reply) const;

 private:
  const DB::Session& session_;
  PooledClient client_;
};

}  // namespace mongo
