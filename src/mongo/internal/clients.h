// The clients of a session's driver pool: who holds one, who waits for one
// (in order, without a thread), and the idle ones, freed after a while.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "locks/mutex.h"
#include "mongo/internal/handles.h"

namespace mongo {

// Which kept clients `IdleClients::Trim` frees: those unused for `idle`,
// beyond the `floor` used last, at most `batch` a call.
struct ClientTrimming {
  size_t floor = 16;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(20);
  size_t batch = 128;
};

// At most `limit` clients are out at once, and of them at most `coldLimit`
// cold ones: a client is warm while its last find succeeded (it holds a
// connection), cold when it is new from the pool or its last find failed (its
// next find connects first). A warm client is handed out whenever one is
// kept; a cold one only while fewer than `coldLimit` cold ones are out, so
// that a burst against a server that does not answer makes that many
// connection attempts at once, not one per lookup. One more waits, in order
// of arrival: a client that comes back warm serves the first waiter, and one
// handed out cold frees its slot to the first waiter when it comes back. A
// waiter holds no thread unless it asked to (`Take`): `Acquire` calls back
// when its turn comes. Nobody waits on the driver's own pool.
//
// A fiber registers its client's connection with its loop's reactor;
// registering it with another loop costs system calls. So a client that
// comes back is kept here, and a thread is handed one that it used last
// whenever there is one. A client keeps the collection handle and the driver
// session it was last used with, so that a find makes neither every time.
//
// Kept clients that go unused for a while (after a burst: each holds its
// driver state, some KiB) are given back to the pool, which must destroy
// what it is given beyond its own one (minPoolSize 1): `Trim`, on a timer of
// the caller's, frees those idle for `Trimming::idle`, all but the
// `Trimming::floor` used last. The one client that the pool keeps would keep
// its connections open: a trim that frees any swaps it for a new client,
// which has none, so that a floor of 0 leaves no idle connection open.
class IdleClients {
 public:
  // A client as handed out, with what is kept along with it (null until its
  // holder makes it). Both are dropped when the client goes back to the pool.
  struct Client {
    mongoc_client_t* client = nullptr;
    Collection collection;
    ClientSession session;
    std::chrono::steady_clock::time_point sessionUsed;  // when `session` last ran a find
    bool warm = false;           // its last find succeeded; set by its holder before giving it back
    bool holdsColdSlot = false;  // handed out cold (IdleClients' own)
  };

  using Clock = std::chrono::steady_clock;
  using Trimming = ClientTrimming;

  // At most `limit` clients out at once, `coldLimit` of them cold; the pool
  // must allow `limit`. `prepare` is called with each client new from the
  // pool.
  IdleClients(mongoc_client_pool_t* pool, size_t limit, size_t coldLimit,
              std::function<void(mongoc_client_t*)> prepare = nullptr, Trimming trimming = {})
      : pool_(pool),
        limit_(limit),
        coldLimit_(coldLimit),
        prepare_(std::move(prepare)),
        trimming_(trimming) {}
  // Gives every kept client back to the pool.
  ~IdleClients();
  IdleClients(const IdleClients&) = delete;
  IdleClients& operator=(const IdleClients&) = delete;

  // A kept warm client, preferably one this thread used last; else, while a
  // cold slot is free, a kept cold one or a new one of the pool; else a null
  // `client`. Never waits.
  Client TryTake() EXCLUDES(mu_);
  // Calls `hand` with a client: at once when one is free, else when its
  // turn comes, on the thread that gives back the client that frees it.
  void Acquire(std::function<void(Client)> hand) EXCLUDES(mu_);
  // As Acquire, waiting on the calling thread. Blocks.
  Client Take() EXCLUDES(mu_);
  // Takes back a client that was handed out, warm or cold as its `warm`
  // says, and serves the waiters that it lets through.
  void Give(Client client) EXCLUDES(mu_);

  // Schedules a trim when clients beyond the floor are kept and none is
  // scheduled yet: returns when it is due (the caller calls `Trim` then),
  // else none.
  std::optional<Clock::time_point> ScheduleTrim() EXCLUDES(mu_);
  struct Trimmed {
    size_t freed;                          // clients given back to the pool
    std::optional<Clock::time_point> due;  // the next trim, if one is due
  };
  // Gives the kept clients idle since `now - idle`, beyond the floor, back to
  // the pool, at most `batch` of them. When some beyond the floor are left,
  // says when the next trim is due (`now` when more are due already; the
  // caller calls again then); else none is due any more.
  Trimmed Trim(Clock::time_point now) EXCLUDES(mu_);

 private:
  struct Kept {
    Client client;
    const void* thread;       // the thread that gave it back
    Clock::time_point since;  // when it came back
  };
  // A client, or a null `client`.
  Client TakeLocked() REQUIRES(mu_);
  // The index in `kept_` of the client to hand out among those as warm as
  // `warm`: the latest one this thread gave back, among the few latest, else
  // the latest one; none when there is none.
  std::optional<size_t> PickLocked(bool warm) const REQUIRES(mu_);
  // When the oldest kept client beyond the floor is due.
  std::optional<Clock::time_point> NextTrimLocked() const REQUIRES(mu_);
  // Gives `client` back to the pool, dropping what is kept with it.
  void Release(Client& client);
  // Swaps the client that the pool keeps for a new one, when the pool has
  // room for one more.
  void RenewPoolsOwnLocked() REQUIRES(mu_);

  mongoc_client_pool_t* const pool_;
  const size_t limit_;
  const size_t coldLimit_;
  const std::function<void(mongoc_client_t*)> prepare_;
  const Trimming trimming_;
  locks::Mutex mu_;
  std::vector<Kept> kept_ GUARDED_BY(mu_);  // in the order they came back
  bool trimDue_ GUARDED_BY(mu_) = false;    // a trim is scheduled
  size_t out_ GUARDED_BY(mu_) = 0;
  size_t coldOut_ GUARDED_BY(mu_) = 0;   // of `out_`, those handed out cold
  size_t warmKept_ GUARDED_BY(mu_) = 0;  // of `kept_`, the warm ones
  std::deque<std::function<void(Client)>> waiters_ GUARDED_BY(mu_);
};

}  // namespace mongo
