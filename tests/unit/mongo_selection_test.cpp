#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mongo/internal/handles.h"
#include "mongo/internal/selection.h"

namespace {

using mongo::ServerView;
using mongo::TopologyView;

mongo::Document FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(doc, nullptr) << json << ": " << error.message;
  return mongo::Document(doc != nullptr ? doc : bson_new());
}

ServerView Server(uint32_t id, std::string type, int64_t roundTripMs = 1,
                  const std::string& tags = "{}") {
  return {id, std::move(type), roundTripMs, FromJson(tags)};
}

// A replica set with its primary (1), two tagged secondaries (2, 3) and an
// arbiter (4).
TopologyView WithPrimary() {
  TopologyView view{"ReplicaSetWithPrimary", {}};
  view.servers.push_back(Server(1, "RSPrimary", 1, R"({"dc": "east"})"));
  view.servers.push_back(Server(2, "RSSecondary", 1, R"({"dc": "east", "rack": "a"})"));
  view.servers.push_back(Server(3, "RSSecondary", 1, R"({"dc": "west"})"));
  view.servers.push_back(Server(4, "RSArbiter"));
  return view;
}

// The same set after its primary stepped down: 1 is a secondary now.
TopologyView NoPrimary() {
  TopologyView view{"ReplicaSetNoPrimary", {}};
  view.servers.push_back(Server(1, "RSSecondary"));
  view.servers.push_back(Server(3, "RSSecondary", 1, R"({"dc": "west"})"));
  view.servers.push_back(Server(5, "Unknown"));
  return view;
}

TopologyView Of(std::string type, std::vector<std::string> serverTypes) {
  TopologyView view{std::move(type), {}};
  uint32_t id = 1;
  for (auto& serverType : serverTypes) view.servers.push_back(Server(id++, std::move(serverType)));
  return view;
}

struct Case {
  const char* name;
  TopologyView (*view)();
  mongoc_read_mode_t mode;
  const char* tagSets;  // a JSON array of tag sets, or none
  std::vector<uint32_t> want;
};

TEST(SuitableServers, FollowTheModeTheTopologyAndTheTagSetsInOrder) {
  constexpr auto P = MONGOC_READ_PRIMARY, PP = MONGOC_READ_PRIMARY_PREFERRED,
                 S = MONGOC_READ_SECONDARY, SP = MONGOC_READ_SECONDARY_PREFERRED,
                 N = MONGOC_READ_NEAREST;
  const auto single = [] { return Of("Single", {"RSSecondary"}); };
  const auto standalone = [] { return Of("Single", {"Standalone"}); };
  const auto balanced = [] { return Of("LoadBalanced", {"LoadBalancer"}); };
  const auto sharded = [] { return Of("Sharded", {"Mongos", "Unknown", "Mongos"}); };
  const auto unknown = [] { return Of("Unknown", {"Unknown"}); };
  const auto ghosts = [] { return Of("ReplicaSetNoPrimary", {"RSGhost", "RSOther"}); };
  const Case cases[] = {
      // One server taken directly, or behind a balancer: it, whatever the mode.
      {"single, primary", single, P, nullptr, {1}},
      {"single, secondary", single, S, nullptr, {1}},
      {"standalone, nearest", standalone, N, nullptr, {1}},
      {"load balanced, primary", balanced, P, nullptr, {1}},
      // A sharded cluster: any router, whatever the mode and tags.
      {"sharded, primary", sharded, P, nullptr, {1, 3}},
      {"sharded, secondary, tags", sharded, S, R"([{"dc": "west"}])", {1, 3}},
      {"unknown topology", unknown, PP, nullptr, {}},
      // A replica set with its primary.
      {"primary", WithPrimary, P, nullptr, {1}},
      {"primary ignores tags", WithPrimary, P, R"([{"dc": "west"}])", {1}},
      {"primaryPreferred", WithPrimary, PP, nullptr, {1}},
      {"secondary", WithPrimary, S, nullptr, {2, 3}},
      {"secondaryPreferred", WithPrimary, SP, nullptr, {2, 3}},
      {"nearest", WithPrimary, N, nullptr, {1, 2, 3}},
      // Tag sets: the first that any eligible server carries wins.
      {"one tag set", WithPrimary, S, R"([{"dc": "west"}])", {3}},
      {"every tag of the set", WithPrimary, S, R"([{"dc": "east", "rack": "b"}])", {}},
      {"first set matching", WithPrimary, S, R"([{"dc": "north"}, {"dc": "east"}])", {2}},
      {"first of two matching", WithPrimary, S, R"([{"dc": "east"}, {"dc": "west"}])", {2}},
      {"empty set matches all", WithPrimary, S, R"([{"dc": "north"}, {}])", {2, 3}},
      {"no set matching", WithPrimary, S, R"([{"dc": "north"}])", {}},
      {"secondaryPreferred falls back", WithPrimary, SP, R"([{"dc": "north"}])", {1}},
      {"nearest by tags", WithPrimary, N, R"([{"dc": "east"}])", {1, 2}},
      // The same set without a primary: a primary read has nowhere to go.
      {"no primary, primary", NoPrimary, P, nullptr, {}},
      {"no primary, primaryPreferred", NoPrimary, PP, nullptr, {1, 3}},
      {"no primary, primaryPreferred, tags", NoPrimary, PP, R"([{"dc": "west"}])", {3}},
      {"no primary, secondaryPreferred", NoPrimary, SP, nullptr, {1, 3}},
      {"no primary, nearest", NoPrimary, N, nullptr, {1, 3}},
      {"neither primary nor secondary", ghosts, N, nullptr, {}},
  };
  for (const Case& c : cases) {
    mongo::ReadPrefs prefs(mongoc_read_prefs_new(c.mode));
    if (c.tagSets != nullptr) {
      // A JSON array read as a document: its keys are "0", "1", ...
      const mongo::Document sets = FromJson(std::string(R"({"sets": )") + c.tagSets + "}");
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, sets.get(), "sets"));
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_array(&it, &length, &data);
      bson_t array;
      ASSERT_TRUE(bson_init_static(&array, data, length));
      mongoc_read_prefs_set_tags(prefs.get(), &array);
    }
    EXPECT_EQ(mongo::SuitableServers(c.view(), *prefs), c.want) << c.name;
  }
}

TEST(SuitableServers, LeaveOutThoseMoreThanTheWindowSlowerThanTheFastest) {
  TopologyView view{"ReplicaSetWithPrimary", {}};
  view.servers.push_back(Server(1, "RSPrimary", 40));
  view.servers.push_back(Server(2, "RSSecondary", 10));
  view.servers.push_back(Server(3, "RSSecondary", 10 + mongo::kLocalThresholdMs));
  view.servers.push_back(Server(4, "RSSecondary", 10 + mongo::kLocalThresholdMs + 1));
  view.servers.push_back(Server(5, "RSSecondary", -1));  // not measured yet
  const mongo::ReadPrefs nearest(mongoc_read_prefs_new(MONGOC_READ_NEAREST));
  EXPECT_EQ(mongo::SuitableServers(view, *nearest), (std::vector<uint32_t>{2, 3, 5}));
  // The window is measured among the suitable servers only.
  const mongo::ReadPrefs primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  EXPECT_EQ(mongo::SuitableServers(view, *primary), std::vector<uint32_t>{1});
}

}  // namespace
