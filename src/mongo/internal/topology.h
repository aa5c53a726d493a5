// The servers that the driver's monitors know, and the choice among them of
// the one a query goes to, made without waiting on the driver.
//
// Thread-safety: every member may be called from any thread (`Await` says
// which).
#pragma once

#include <mongoc/mongoc.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fiber/deadline.h"
#include "locks/mutex.h"
#include "mongo/internal/handles.h"
#include "mongo/internal/selection.h"

namespace mongo {

// The driver reports every change of its view of the servers (an APM
// callback on its monitoring threads); `Topology` keeps the latest view and
// chooses at random one of the servers that the read mode and tag sets allow
// (SuitableServers in selection.h). A lookup that finds no suitable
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
  void Changed(const mongoc_topology_description_t* description) EXCLUDES(mu_);

  // The id of a server that the read mode allows, now, or none.
  std::optional<uint32_t> Select() const EXCLUDES(mu_);

  // Calls `hand` on `loop` with the id of a server that the read mode allows:
  // soon when there is one now, else once a change of view brings one (each
  // change is looked at as it comes), or with none once `deadline` passes.
  // Call on `loop`'s thread; `hand` is called exactly once.
  void Await(boost::asio::any_io_executor loop, fiber::Deadline deadline,
             std::function<void(std::optional<uint32_t>)> hand) EXCLUDES(mu_);

  const mongoc_read_prefs_t* prefs() const { return prefs_.get(); }

 private:
  // A lookup waiting for a change of view.
  struct Waiter;

  // Starts the prober; `probing_` was set for it.
  void Probe() EXCLUDES(mu_);
  // Hands none to the first of `expired_` on its loop, then goes on with the
  // next from there, until none is left. Lookups whose deadlines pass
  // together (all that began waiting in one burst) so fail one at a time,
  // each loop serving its sockets in between, rather than thousands of
  // answers in one go that would hold up every other request of the loop.
  void ExpireNext() EXCLUDES(mu_);

  const ReadPrefs prefs_;
  mongoc_client_t* prober_ = nullptr;
  mutable locks::Mutex mu_;
  std::shared_ptr<const TopologyView> view_ GUARDED_BY(mu_);
  std::list<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
  // Past their deadline, to be handed none.
  std::list<std::shared_ptr<Waiter>> expired_ GUARDED_BY(mu_);
  bool expiring_ GUARDED_BY(mu_) = false;  // ExpireNext is under way
  bool probing_ GUARDED_BY(mu_) = false;
};

}  // namespace mongo
