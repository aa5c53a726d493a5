// Internals of the connection handle: the root handle (`DB::Session`, one
// driver client pool) and the per-query lease of a pooled client.
//
// Thread-safety: a `Session` is immutable after the dial but for
// `readableServer`, which the driver's monitoring threads keep up to date;
// `Find` may run on many threads at once, each on its own leased client (the
// driver's pool guards its own state).
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "mongo/clients.h"
#include "mongo/lease.h"
#include "mongo/mongo.h"

namespace mongo {

struct DB::Session {
  // Takes ownership of `pool`.
  Session(mongoc_client_pool_t* pool, std::string database, bool scramLogin, bool ownStreams)
      : pool(pool),
        clients(std::make_unique<IdleClients>(pool)),
        database(std::move(database)),
        scramLogin(scramLogin),
        ownStreams(ownStreams) {}
  ~Session() {
    clients.reset();  // back to the pool before it goes
    mongoc_client_pool_destroy(pool);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Whether a find may run on a fiber on an event loop: its connections are
  // our own streams, and the driver knows a server that the read mode allows,
  // so that choosing one does not wait for the driver's monitors.
  bool FindsOnLoop() const { return ownStreams && readableServer.load(std::memory_order_relaxed); }

  // Blocking, or on a fiber: the whole find of `filter` on `coll`, every
  // batch, each intact document handed to `onDocument`. On a fiber on an
  // event loop it leaves the loop before anything that may block the thread
  // (all clients out, a new connection).
  errors::Error Find(const std::string& coll, const bson_t& filter,
                     const std::function<void(const bson_t&)>& onDocument) const;

  // Blocking: `Find`'s query as a find command on the whole name of
  // `database`, on a server that the read mode allows, and a cursor that
  // reads any further batches from that server; or the failure.
  errors::Result<Cursor> FindCommand(mongoc_client_t* client, const std::string& coll,
                                     const bson_t& filter) const;

  // The error for a failed driver call: "no reachable servers" when no
  // server could be selected, the refused-login text for a SCRAM login, the
  // server's whole message when `reply` carries one, else the driver's text.
  errors::Error Failure(const bson_error_t& error, const bson_t* reply) const;

  mongoc_client_pool_t* const pool;
  std::unique_ptr<IdleClients> clients;  // every client is taken and given back here
  const std::string database;            // the default database
  const bool scramLogin;                 // the credential logs in with SCRAM
  const bool ownStreams;                 // plain TCP: connections are mongo/stream.h's
  ReadPrefs readPrefs;                   // the read mode of the connection string
  // Whether the latest topology the driver saw has a server that `readPrefs`
  // allows.
  std::atomic<bool> readableServer{false};
};

}  // namespace mongo
