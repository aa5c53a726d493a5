// The idle clients of a session's driver pool, each kept with the thread
// that used it last.
//
// A fiber on an event loop registers its client's connection with that
// loop's reactor; registering it with another loop costs system calls. So a
// client that comes back is kept here rather than in the driver's pool, and
// a thread is handed one that it used last whenever there is one. A client
// keeps the collection handle it was last used with, so that a find does not
// make one (and copy the client's settings into it) every time.
//
// Clients kept here are out of the driver's pool, so nobody may wait on the
// pool while one is kept: `Take` takes a kept client before it waits, and
// while anyone waits, clients that come back go to the pool.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mongoc/mongoc.h>

#include <mutex>
#include <vector>

#include "mongo/handles.h"

namespace mongo {

class IdleClients {
 public:
  // A client as handed out, with the collection handle kept along with it
  // (null until its holder makes one). The handle is dropped when the client
  // goes back to the pool.
  struct Client {
    mongoc_client_t* client = nullptr;
    Collection collection;
  };

  explicit IdleClients(mongoc_client_pool_t* pool) : pool_(pool) {}
  // Gives every kept client back to the pool.
  ~IdleClients();
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  // A kept client, preferably one this thread used last, else a free one of
  // the pool; a null `client` when every client is out. Never waits.
  Client TryTake();
  // As TryTake, but waits for a client when every one is out. Blocks.
  Client Take();
  // Takes back a client that TryTake or Take handed out.
  void Give(Client client);

 private:
  struct Kept {
    Client client;
    const void* thread;  // the thread that gave it back
  };
  // A kept client under `mu_`, or a null `client`.
  Client TakeKept();
  // Gives `client` back to the driver's pool, without its collection handle.
  void Return(Client client);

  mongoc_client_pool_t* const pool_;
  std::mutex mu_;
  std::vector<Kept> kept_;
  int waiting_ = 0;  // threads waiting on the pool
};

}  // namespace mongo
