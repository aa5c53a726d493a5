#include "mongo/clients.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace mongo {
namespace {

// How far down the kept clients a thread looks for one it used last.
constexpr size_t kLookAhead = 16;

// This thread's identity.
const void* ThisThread() {
  static thread_local const char tag = 0;
  return &tag;
}

}  // namespace

IdleClients::~IdleClients() {
  for (Kept& kept : kept_) Return(std::move(kept.client));
}

void IdleClients::Return(Client client) {
  client.collection.reset();
  mongoc_client_pool_push(pool_, client.client);
}

IdleClients::Client IdleClients::TakeKept() {
  if (kept_.empty()) return {};
  const void* self = ThisThread();
  const size_t floor = kept_.size() > kLookAhead ? kept_.size() - kLookAhead : 0;
  size_t chosen = kept_.size() - 1;
  for (size_t i = kept_.size(); i-- > floor;) {
    if (kept_[i].thread == self) {
      chosen = i;
      break;
    }
  }
  Client client = std::move(kept_[chosen].client);
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(chosen));
  return client;
}

IdleClients::Client IdleClients::TryTake() {
  {
    std::lock_guard lock(mu_);
    if (Client client = TakeKept(); client.client != nullptr) return client;
  }
  return {mongoc_client_pool_try_pop(pool_), nullptr};
}

IdleClients::Client IdleClients::Take() {
  if (Client client = TryTake(); client.client != nullptr) return client;
  {
    std::lock_guard lock(mu_);
    // A client kept since the look above is taken rather than waited for;
    // from here on, clients that come back go to the pool.
    if (Client client = TakeKept(); client.client != nullptr) return client;
    ++waiting_;
  }
  Client client{mongoc_client_pool_pop(pool_), nullptr};
  std::lock_guard lock(mu_);
  --waiting_;
  return client;
}

void IdleClients::Give(Client client) {
  {
    std::lock_guard lock(mu_);
    if (waiting_ == 0) {
      kept_.push_back({std::move(client), ThisThread()});
      return;
    }
  }
  Return(std::move(client));
}

}  // namespace mongo
