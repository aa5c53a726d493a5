#include "mongo/clients.h"

#include <algorithm>
#include <cstddef>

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
  for (const Kept& kept : kept_) mongoc_client_pool_push(pool_, kept.client);
}

mongoc_client_t* IdleClients::TakeKept() {
  if (kept_.empty()) return nullptr;
  const void* self = ThisThread();
  const size_t floor = kept_.size() > kLookAhead ? kept_.size() - kLookAhead : 0;
  size_t chosen = kept_.size() - 1;
  for (size_t i = kept_.size(); i-- > floor;) {
    if (kept_[i].thread == self) {
      chosen = i;
      break;
    }
  }
  mongoc_client_t* client = kept_[chosen].client;
  kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(chosen));
  return client;
}

mongoc_client_t* IdleClients::TryTake() {
  {
    std::lock_guard lock(mu_);
    if (mongoc_client_t* client = TakeKept()) return client;
  }
  return mongoc_client_pool_try_pop(pool_);
}

mongoc_client_t* IdleClients::Take() {
  if (mongoc_client_t* client = TryTake()) return client;
  {
    std::lock_guard lock(mu_);
    // A client kept since the look above is taken rather than waited for;
    // from here on, clients that come back go to the pool.
    if (mongoc_client_t* client = TakeKept()) return client;
    ++waiting_;
  }
  mongoc_client_t* client = mongoc_client_pool_pop(pool_);
  std::lock_guard lock(mu_);
  --waiting_;
  return client;
}

void IdleClients::Give(mongoc_client_t* client) {
  {
    std::lock_guard lock(mu_);
    if (waiting_ == 0) {
      kept_.push_back({client, ThisThread()});
      return;
    }
  }
  mongoc_client_pool_push(pool_, client);
}

}  // namespace mongo
