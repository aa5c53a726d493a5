// The servers that the driver's monitors know, and the choice among them of
// the one a query goes to, made without waiting on the driver.
//
// Thread-safety: every member may be called from any thread (`Await` says
// which).
#pragma once

#include <mongoc/mongoc.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mongo/internal/handles.h"

namespace mongo {

// The driver reports every change of its view of the servers (an APM
// callback on its monitoring threads); `Topology` keeps the latest view and
// chooses a server by the read mode and tag sets: a standalone or a direct
// connection takes its one server, a sharded cluster any router, a replica
// set the primary or the secondaries the mode and tags allow; among those,
// one at random within 15 ms of the fastest. A lookup that finds no suitable
// server waits, holding no thread or stack, until a change of view brings one
// or its time is up; while any waits, one pool thread runs the driver's own
// selection, which asks the monitors to look again at once.
class Topology {
 public:
  // `prefs` is the read mode.
  explicit Topology(ReadPrefs prefs);

  // A client of the pool kept for the driver's own selection (see above),
  // owned by the caller. Set before the first `Await`.
  void SetProber(mongoc_client_t* prober) { prober_ = prober; }

  // Call from the driver's topology-changed callback.
  void Changed(const mongoc_topology_description_t* description);

  // The id of a server that the read mode allows, now, or none.
  std::optional<uint32_t> Select() const;

  // Calls `hand` on `loop` with the id of a server that the read mode allows:
  // soon when there is one now, else once a change of view brings one (each
  // change is looked at as it comes), or with none once `deadline` passes.
  // Call on `loop`'s thread; `hand` is called exactly once.
  void Await(boost::asio::any_io_executor loop, std::chrono::steady_clock::time_point deadline,
             std::function<void(std::optional<uint32_t>)> hand);

  const mongoc_read_prefs_t* prefs() const { return prefs_.get(); }

 private:
  struct Server {
    uint32_t id;
    std::string type;  // the driver's name: "RSPrimary", "Mongos", ...
    int64_t roundTripMs;
    bson_t* tags;  // owned; an empty document when the server has none
  };
  struct View {
    std::string type;  // "Single", "Sharded", "ReplicaSetWithPrimary", ...
    std::vector<Server> servers;
    ~View();
  };
  // A lookup waiting for a change of view.
  struct Waiter;

  // The ids of the servers of `view` that the read mode allows, within the
  // latency window.
  std::vector<uint32_t> Candidates(const View& view) const;
  // Starts the prober; `probing_` was set for it.
  void Probe();
  // Hands none to the first of `expired_` on its loop, then goes on with the
  // next from there, until none is left. Lookups whose deadlines pass
  // together (all that began waiting in one burst) so fail one at a time,
  // each loop serving its sockets in between, rather than thousands of
  // answers in one go that would hold up every other request of the loop.
  void ExpireNext();

  const ReadPrefs prefs_;
  mongoc_client_t* prober_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<const View> view_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::list<std::shared_ptr<Waiter>> expired_;  // past their deadline, to be handed none
  bool expiring_ = false;                       // ExpireNext is under way
  bool probing_ = false;
};

}  // namespace mongo
