// Internals of the connection handle: the root handle (`DB::Session`, one
// driver client pool with its clients and its view of the servers) and the
// find that a lookup runs on a fiber.
//
// Thread-safety: a `Session` is immutable after the dial but for its
// clients and topology, which guard themselves; `Find` may run on many
// threads at once, each with its own client.
#pragma once

#include <mongoc/mongoc.h>

#include <functional>
#include <memory>
#include <string>

#include "errors/error.h"
#include "mongo/internal/clients.h"
#include "mongo/internal/lease.h"
#include "mongo/internal/stream.h"
#include "mongo/internal/topology.h"
#include "mongo/mongo.h"

namespace mongo {

struct DB::Session {
  // Takes ownership of `pool`; at most `clientLimit` clients out at once, of
  // them at most `coldLimit` cold ones, the idle ones freed by `trimming`
  // (IdleClients).
  Session(mongoc_client_pool_t* pool, size_t clientLimit, size_t coldLimit, ClientTrimming trimming,
          std::string database, bool scramLogin, StreamSettings streams)
      : pool(pool),
        database(std::move(database)),
        scramLogin(scramLogin),
        streams(std::move(streams)) {
    // Every client connects over the service's own sockets.
    clients = std::make_unique<IdleClients>(
        pool, clientLimit, coldLimit,
        [this](mongoc_client_t* client) {
          mongoc_client_set_stream_initiator(client, StreamInitiator,
                                             const_cast<StreamSettings*>(&this->streams));
        },
        trimming);
  }
  // The topology goes last, after the pool: destroying the pool stops the
  // driver's monitors, whose threads report changes to it until then (with
  // libmongoc 1.30, servers closing and the topology changing as the pool
  // goes). No probe starts once the prober is handed back.
  ~Session() {
    if (topology != nullptr) topology->SetProber(nullptr);
    if (prober != nullptr) mongoc_client_pool_push(pool, prober);
    clients.reset();  // back to the pool before it goes
    mongoc_client_pool_destroy(pool);
    topology.reset();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // On a fiber: the whole find of `filter` on `coll` on `server` with
  // `client`, every batch, each document handed to `onDocument`; a reply
  // that was not whole fails it with "Document is corrupted".
  // Marks `client` warm when it succeeds, else cold.
  errors::Error Find(IdleClients::Client& client, uint32_t server, const std::string& coll,
                     const bson_t& filter,
                     const std::function<void(const bson_t&)>& onDocument) const;

  // Find's query on `server`, with `client`'s session if it has one.
  errors::Error FindOn(IdleClients::Client& client, uint32_t server, const std::string& coll,
                       const bson_t& filter,
                       const std::function<void(const bson_t&)>& onDocument) const;

  // The error for a failed driver call: "no reachable servers" when no
  // server could be selected, the refused-login text for a SCRAM login, the
  // server's whole message when `reply` carries one, else the driver's text.
  errors::Error Failure(const bson_error_t& error, const bson_t* reply) const;

  mongoc_client_pool_t* const pool;
  std::unique_ptr<IdleClients> clients;  // every client for finds is taken and given back here
  const std::string database;            // the default database
  const bool scramLogin;                 // the credential logs in with SCRAM
  const StreamSettings streams;          // how every client connects
  mongoc_client_t* prober = nullptr;     // the topology's client for the driver's selection
  std::unique_ptr<Topology> topology;    // the servers known, and the choice among them
};

}  // namespace mongo
