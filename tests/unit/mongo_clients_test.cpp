#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mongo/internal/clients.h"

namespace {

// A driver pool of at most `size` clients, `cold` of them cold at once (by
// default, any), for a server that is never asked: clients are handed out
// and back without connecting.
struct Pool {
  explicit Pool(uint32_t size, mongo::IdleClients::Trimming trimming = {}, size_t cold = 0) {
    // As the service sets the driver up: once per process, and without the
    // driver's own log (which warns of minPoolSize).
    mongoc_log_set_handler(nullptr, nullptr);
    mongoc_init();
    mongoc_uri_t* uri = mongoc_uri_new("mongodb://127.0.0.1:1/?minPoolSize=1");
    pool = mongoc_client_pool_new(uri);
    mongoc_uri_destroy(uri);
    mongoc_client_pool_max_size(pool, size);
    clients = std::make_unique<mongo::IdleClients>(pool, size, cold == 0 ? size : cold, nullptr,
                                                   trimming);
  }
  ~Pool() {
    clients.reset();
    mongoc_client_pool_destroy(pool);
  }
  mongoc_client_pool_t* pool;
  std::unique_ptr<mongo::IdleClients> clients;
};

// Runs `fn` on a thread of its own and returns its result.
template <class F>
auto OnOtherThread(F fn) {
  auto task = std::async(std::launch::async, fn);
  EXPECT_EQ(task.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return task.get();
}

using Client = mongo::IdleClients::Client;

TEST(IdleClients, AThreadGetsBackTheClientItUsedLast) {
  Pool p(4);
  Client mine = p.clients->TryTake();
  Client theirs = OnOtherThread([&] { return p.clients->TryTake(); });
  ASSERT_NE(mine.client, nullptr);
  ASSERT_NE(theirs.client, nullptr);
  mongoc_client_t* const mineRaw = mine.client;
  mongoc_client_t* const theirsRaw = theirs.client;
  p.clients->Give(std::move(mine));
  OnOtherThread([&] {
    p.clients->Give(std::move(theirs));  // given back last, by another thread
    return 0;
  });
  mine = p.clients->TryTake();
  theirs = p.clients->TryTake();  // none of its own left: any kept one
  EXPECT_EQ(mine.client, mineRaw);
  EXPECT_EQ(theirs.client, theirsRaw);
  p.clients->Give(std::move(mine));
  p.clients->Give(std::move(theirs));
}

TEST(IdleClients, AClientComesBackWithItsCollection) {
  Pool p(1);
  Client only = p.clients->Take();
  EXPECT_EQ(only.collection, nullptr);  // fresh from the pool
  only.collection.reset(mongoc_client_get_collection(only.client, "db", "valute"));
  mongoc_collection_t* const made = only.collection.get();
  p.clients->Give(std::move(only));
  only = p.clients->TryTake();
  EXPECT_EQ(only.collection.get(), made);  // kept along with its client

  auto waiter = std::async(std::launch::async, [&] { return p.clients->Take(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  p.clients->Give(std::move(only));  // handed on to the waiter as it is
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  only = waiter.get();
  EXPECT_EQ(only.collection.get(), made);
  p.clients->Give(std::move(only));
}

// Waiters, blocking or called back, are served in order of arrival.
TEST(IdleClients, WaitersAreServedInOrder) {
  Pool p(1);
  Client only = p.clients->Take();
  std::vector<int> served;
  std::vector<Client> handed;
  for (int i = 0; i < 3; ++i) {
    p.clients->Acquire([&served, &handed, i](Client c) {
      served.push_back(i);
      handed.push_back(std::move(c));
    });
  }
  EXPECT_TRUE(served.empty());
  p.clients->Give(std::move(only));
  for (int i = 1; i < 3; ++i) p.clients->Give(std::move(handed[static_cast<size_t>(i - 1)]));
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
  p.clients->Give(std::move(handed.back()));
}

TEST(IdleClients, AWaiterGetsTheClientThatComesBack) {
  Pool p(1);
  Client only = p.clients->Take();
  mongoc_client_t* const onlyRaw = only.client;
  EXPECT_EQ(p.clients->TryTake().client, nullptr);  // every client is out
  auto waiter = std::async(std::launch::async, [&] { return p.clients->Take(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  p.clients->Give(std::move(only));  // to the pool, not kept: someone waits on it
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Client got = waiter.get();
  EXPECT_EQ(got.client, onlyRaw);
  p.clients->Give(std::move(got));
  only = p.clients->TryTake();
  EXPECT_EQ(only.client, onlyRaw);  // kept again once nobody waits
  p.clients->Give(std::move(only));
}

// Who is handed which client, as a sequence of takes, waits and gives with a
// pool of 4 of which 2 may be cold at once. Clients are named after their
// first holder; "new" is one fresh from the pool.
TEST(IdleClients, ColdClientsWaitForASlotAndWarmOnesServeFirst) {
  enum Kind { kTake, kWait, kGive };
  const struct {
    Kind kind;
    const char* who;
    bool warm;                          // kGive: how its holder's find ended
    std::vector<std::string> expected;  // kTake: what it got, or "none"; else "waiter<-client"
  } steps[] = {
      {kTake, "a", false, {"new"}},
      {kTake, "b", false, {"new"}},
      {kTake, "c", false, {"none"}},  // two cold ones out: no third, though the pool has room
      {kWait, "w0", false, {}},
      {kWait, "w1", false, {}},
      {kWait, "w2", false, {}},
      // Warm: it serves the first waiter, and the cold slot it held the next one.
      {kGive, "a", true, {"w0<-a", "w1<-new"}},
      {kGive, "b", false, {"w2<-b"}},  // cold: its slot (and itself) to the next
      {kGive, "w0", true, {}},
      {kGive, "w1", false, {}},
      {kTake, "x", false, {"a"}},     // the warm one, though a cold one came back later
      {kTake, "y", false, {"w1"}},    // a kept cold one before a new one
      {kTake, "z", false, {"none"}},  // w2 and y hold the cold slots
      {kWait, "w3", false, {}},
      {kGive, "x", true, {"w3<-a"}},
      {kGive, "w2", true, {}},  // its slot frees, nobody waits
      {kTake, "p", false, {"b"}},
      {kTake, "q", false, {"new"}},
      {kGive, "q", true, {}},
      {kTake, "r", false, {"q"}},
      {kTake, "s", false, {"none"}},  // four out: the pool's limit, cold slot or not
  };
  Pool p(4, {}, 2);
  std::map<std::string, Client> held;
  std::map<mongoc_client_t*, std::string> names;
  std::vector<std::string> served;
  const auto name = [&names](const Client& c, const std::string& holder) {
    const auto [at, fresh] = names.emplace(c.client, holder);
    return fresh ? std::string("new") : at->second;
  };
  for (const auto& step : steps) {
    const std::string who = step.who;
    served.clear();
    std::vector<std::string> got;
    switch (step.kind) {
      case kTake: {
        Client c = p.clients->TryTake();
        if (c.client == nullptr) {
          got = {"none"};
          break;
        }
        got = {name(c, who)};
        held[who] = std::move(c);
        break;
      }
      case kWait:
        p.clients->Acquire([&, who](Client c) {
          served.push_back(who + "<-" + name(c, who));
          held[who] = std::move(c);
        });
        got = served;
        break;
      case kGive: {
        Client c = std::move(held.at(who));
        held.erase(who);
        c.warm = step.warm;
        p.clients->Give(std::move(c));
        got = served;
        break;
      }
    }
    EXPECT_EQ(got, step.expected) << who;
  }
  for (auto& [who, c] : held) p.clients->Give(std::move(c));
}

// Kept clients idle for the trimming time are freed, a batch at a time,
// except the floor of those used last; a client comes back with its
// collection handle only when it was kept.
TEST(IdleClients, ClientsIdleBeyondTheFloorAreFreed) {
  using namespace std::chrono_literals;
  const mongo::IdleClients::Trimming trimming{.floor = 1, .idle = 60s, .batch = 1};
  Pool p(3, trimming);
  const auto now = mongo::IdleClients::Clock::now;
  EXPECT_FALSE(p.clients->ScheduleTrim());  // nothing kept

  std::vector<Client> out;
  for (int i = 0; i < 3; ++i) {
    out.push_back(p.clients->TryTake());
    out.back().collection.reset(mongoc_client_get_collection(out.back().client, "db", "valute"));
  }
  const auto before = now();
  for (Client& c : out) p.clients->Give(std::move(c));
  const auto after = now();

  const auto due = p.clients->ScheduleTrim();
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before + trimming.idle);
  EXPECT_LE(*due, after + trimming.idle);
  EXPECT_FALSE(p.clients->ScheduleTrim());  // already scheduled

  const struct {
    std::chrono::seconds at;  // after the clients came back
    size_t freed;
    bool dueAgain;
  } steps[] = {
      {30s, 0, true},   // not idle long enough: a trim is still due
      {61s, 1, true},   // one batch; the next is due at once
      {61s, 1, false},  // all but the floor; the floor is never due
      {600s, 0, false},
  };
  for (const auto& step : steps) {
    const auto at = after + step.at;
    const mongo::IdleClients::Trimmed trimmed = p.clients->Trim(at);
    EXPECT_EQ(trimmed.freed, step.freed) << step.at.count();
    ASSERT_EQ(trimmed.due.has_value(), step.dueAgain) << step.at.count();
    if (trimmed.due) {
      EXPECT_LE(*trimmed.due, std::max(at, after + trimming.idle));
    }
  }

  // The one kept is the one given back last, with its handle; the others are
  // fresh from the pool.
  std::vector<Client> again;
  for (int i = 0; i < 3; ++i) again.push_back(p.clients->TryTake());
  EXPECT_NE(again[0].collection, nullptr);
  EXPECT_EQ(again[1].collection, nullptr);
  EXPECT_EQ(again[2].collection, nullptr);
  for (Client& c : again) p.clients->Give(std::move(c));
  EXPECT_TRUE(p.clients->ScheduleTrim());  // beyond the floor again: a trim is due
}

}  // namespace
