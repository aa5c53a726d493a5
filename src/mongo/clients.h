// The idle clients of a session's driver pool, each kept with the thread
// that used it last.
//
// A fiber on an event loop registers its client's connection with that
// loop's reactor; registering it with another loop costs system calls. So a
// client that comes back is kept here rather than in the driver's pool, and
// a thread is handed one that it used last whenever there is one.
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

namespace mongo {

class IdleClients {
 public:
  explicit IdleClients(mongoc_client_pool_t* pool) : pool_(pool) {}
  // Gives every kept client back to the pool.
  ~IdleClients();
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  // A kept client, preferably one this thread used last, else a free one of
  // the pool; null when every client is out. Never waits.
  mongoc_client_t* TryTake();
  // As TryTake, but waits for a client when every one is out. Blocks.
  mongoc_client_t* Take();
  // Takes back a client that TryTake or Take handed out.
  void Give(mongoc_client_t* client);

 private:
  struct Kept {
    mongoc_client_t* client;
    const void* thread;  // the thread that gave it back
  };
  // A kept client under `mu_`, or null.
  mongoc_client_t* TakeKept();

  mongoc_client_pool_t* const pool_;
  std::mutex mu_;
  std::vector<Kept> kept_;
  int waiting_ = 0;  // threads waiting on the pool
};

}  // namespace mongo
