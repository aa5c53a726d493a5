/*
 * Narrows a view of the servers to the ids that a read may go to. `ByMode` picks by topology type
 * and read mode, with `Tagged` applying the tag sets where the mode heeds them; `SuitableServers`
 * then drops those too far behind the fastest one left. The steps pass pointers into
 * `view.servers`, so the view must stay unchanged until the ids are copied out. An empty result
 * means that no server suits.
 */
#include "mongo/internal/selection.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace mongo {
namespace {

// Whether `server` carries every tag of `set`.
bool HasTags(const bson_t& server, const bson_t& set) {
  bson_iter_t tag;
  if (!bson_iter_init(&tag, &set)) return false;
  // An empty set has nothing to check and so matches every server; as the last of the sets it
  // serves as a fallback.
  while (bson_iter_next(&tag)) {
    if (!BSON_ITER_HOLDS_UTF8(&tag)) return false;
    bson_iter_t own;
    if (!bson_iter_init_find(&own, &server, bson_iter_key(&tag)) || !BSON_ITER_HOLDS_UTF8(&own)) {
      return false;
    }
    uint32_t wantLength = 0, ownLength = 0;
    const char* want = bson_iter_utf8(&tag, &wantLength);
    const char* value = bson_iter_utf8(&own, &ownLength);
    if (std::string_view(want, wantLength) != std::string_view(value, ownLength)) return false;
  }
  return true;
}

using Servers = std::vector<const ServerView*>;

Servers OfType(const TopologyView& view, std::initializer_list<std::string_view> types) {
  Servers found;
  for (const ServerView& server : view.servers) {
    if (std::find(types.begin(), types.end(), server.type) != types.end()) {
      found.push_back(&server);
    }
  }
  return found;
}

// The servers of `pool` that carry the first tag set any of them carries.
Servers Tagged(const Servers& pool, const mongoc_read_prefs_t& prefs) {
  const bson_t* sets = mongoc_read_prefs_get_tags(&prefs);
  bson_iter_t it;
  // Without tag sets the whole pool qualifies.
  if (bson_empty(sets) || !bson_iter_init(&it, sets)) return pool;
  while (bson_iter_next(&it)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
    bson_iter_document(&it, &length, &data);
    bson_t set;
    if (!bson_init_static(&set, data, length)) continue;
    Servers matching;
    for (const ServerView* server : pool) {
      if (HasTags(*server->tags, set)) matching.push_back(server);
    }
    // Sets are tried in order and never merged: with [{dc: "a"}, {dc: "b"}], servers in "b" are
    // returned only when none is in "a".
    if (!matching.empty()) return matching;
  }
  return {};
}

Servers ByMode(const TopologyView& view, const mongoc_read_prefs_t& prefs) {
  // Here neither the read mode nor the tags are looked at.
  if (view.type == "Single" || view.type == "LoadBalanced") {
    return OfType(view, {"Standalone", "Mongos", "RSPrimary", "RSSecondary", "RSArbiter", "RSOther",
                         "RSGhost", "LoadBalancer"});
  }
  if (view.type == "Sharded") return OfType(view, {"Mongos"});
  if (view.type != "ReplicaSetWithPrimary" && view.type != "ReplicaSetNoPrimary") return {};
  const Servers primary = OfType(view, {"RSPrimary"});
  switch (mongoc_read_prefs_get_mode(&prefs)) {
    case MONGOC_READ_PRIMARY:
      return primary;
    case MONGOC_READ_PRIMARY_PREFERRED:
      // Tags narrow only the secondaries; a primary is taken whatever its tags.
      return !primary.empty() ? primary : Tagged(OfType(view, {"RSSecondary"}), prefs);
    case MONGOC_READ_SECONDARY:
      return Tagged(OfType(view, {"RSSecondary"}), prefs);
    case MONGOC_READ_SECONDARY_PREFERRED: {
      Servers secondaries = Tagged(OfType(view, {"RSSecondary"}), prefs);
      return !secondaries.empty() ? secondaries : primary;
    }
    case MONGOC_READ_NEAREST:
      return Tagged(OfType(view, {"RSPrimary", "RSSecondary"}), prefs);
  }
  return {};
}

}  // namespace

std::vector<uint32_t> SuitableServers(const TopologyView& view, const mongoc_read_prefs_t& prefs) {
  const Servers candidates = ByMode(view, prefs);
  // Stays -1 while no candidate has a measured round trip, and then all of them are kept.
  int64_t fastest = -1;
  for (const ServerView* server : candidates) {
    if (server->roundTripMs >= 0 && (fastest < 0 || server->roundTripMs < fastest)) {
      fastest = server->roundTripMs;
    }
  }
  std::vector<uint32_t> ids;
  for (const ServerView* server : candidates) {
    // The bound is inclusive: with a fastest of 5, a server at exactly 5 + `kLocalThresholdMs`
    // stays in.
    if (fastest < 0 || server->roundTripMs <= fastest + kLocalThresholdMs) {
      ids.push_back(server->id);
    }
  }
  return ids;
}

}  // namespace mongo
