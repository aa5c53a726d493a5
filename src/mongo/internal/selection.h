// The choice of the servers a read may go to, from a view of the servers and
// the read preference: a pure function, so that every rule has a case in a
// table of tests.
//
//   topology               servers chosen from
//   Single, LoadBalanced   its server, whatever the mode
//   Sharded                the routers (Mongos)
//   ReplicaSet…            primary: the primary only
//                          primaryPreferred: the primary, else the secondaries
//                            of the first tag set any of them carries
//                          secondary: those secondaries
//                          secondaryPreferred: those secondaries, else the primary
//                          nearest: the primary and the secondaries, by tag set
//   anything else          none
//
// Tag sets are tried in order; an empty set matches every server, and no tag
// sets at all is the same as one empty set. Of the servers so chosen, those
// whose round trip is more than kLocalThresholdMs above the fastest one's are
// left out; a server whose round trip is not known yet (negative) stays.
//
// Thread-safety: a pure function of its arguments.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mongo/mongo.h"

namespace mongo {

// Servers this much slower than the fastest suitable one are not chosen.
inline constexpr int64_t kLocalThresholdMs = 15;

struct ServerView {
  uint32_t id;
  std::string type;  // the driver's name: "RSPrimary", "Mongos", ...
  int64_t roundTripMs;
  Document tags;  // an empty document when the server has none
};

struct TopologyView {
  std::string type;  // the driver's name: "Single", "Sharded", "ReplicaSetWithPrimary", ...
  std::vector<ServerView> servers;
};

// The ids of the servers of `view` that a read with `prefs` may go to, in the
// order of `view.servers`.
std::vector<uint32_t> SuitableServers(const TopologyView& view, const mongoc_read_prefs_t& prefs);

}  // namespace mongo
