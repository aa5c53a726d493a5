#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "mongo/clients.h"

namespace {

// A driver pool of at most `size` clients for a server that is never asked:
// clients are handed out and back without connecting.
struct Pool {
  explicit Pool(uint32_t size) {
    mongoc_uri_t* uri = mongoc_uri_new("mongodb://127.0.0.1:1/");
    pool = mongoc_client_pool_new(uri);
    mongoc_uri_destroy(uri);
    mongoc_client_pool_max_size(pool, size);
    clients = std::make_unique<mongo::IdleClients>(pool);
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

TEST(IdleClients, AThreadGetsBackTheClientItUsedLast) {
  Pool p(4);
  mongoc_client_t* mine = p.clients->TryTake();
  mongoc_client_t* theirs = OnOtherThread([&] { return p.clients->TryTake(); });
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  p.clients->Give(mine);
  OnOtherThread([&] {
    p.clients->Give(theirs);  // given back last, by another thread
    return 0;
  });
  EXPECT_EQ(p.clients->TryTake(), mine);
  EXPECT_EQ(p.clients->TryTake(), theirs);  // none of its own left: any kept one
  p.clients->Give(mine);
  p.clients->Give(theirs);
}

TEST(IdleClients, AWaiterGetsTheClientThatComesBack) {
  Pool p(1);
  mongoc_client_t* only = p.clients->Take();
  EXPECT_EQ(p.clients->TryTake(), nullptr);  // every client is out
  auto waiter = std::async(std::launch::async, [&] { return p.clients->Take(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  p.clients->Give(only);  // to the pool, not kept: someone waits on it
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  mongoc_client_t* got = waiter.get();
  EXPECT_EQ(got, only);
  p.clients->Give(got);
  EXPECT_EQ(p.clients->TryTake(), only);  // kept again once nobody waits
  p.clients->Give(only);
}

}  // namespace
