#include "mongo/internal/clients.h"

#include <algorithm>
#include <cstddef>
#include <future>
#include <iterator>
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
  for (Kept& kept : kept_) Release(kept.client);
}

void IdleClients::Release(Client& client) {
  client.collection.reset();
  client.session.reset();
  mongoc_client_pool_push(pool_, client.client);
  client.client = nullptr;
}

IdleClients::Client IdleClients::TakeLocked() {
  if (out_ >= limit_) return {};
  if (kept_.empty()) {
    mongoc_client_t* fresh = mongoc_client_pool_try_pop(pool_);
    if (fresh == nullptr) return {};
    if (prepare_) prepare_(fresh);
    ++out_;
    return {fresh, nullptr, nullptr, {}};
  }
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
  ++out_;
  return client;
}

IdleClients::Client IdleClients::TryTake() {
  const std::lock_guard lock(mu_);
  return TakeLocked();
}

void IdleClients::Acquire(std::function<void(Client)> hand) {
  Client client;
  {
    const std::lock_guard lock(mu_);
    client = TakeLocked();
    if (client.client == nullptr) {
      waiters_.push_back(std::move(hand));
      return;
    }
  }
  hand(std::move(client));
}

IdleClients::Client IdleClients::Take() {
  std::promise<Client> handed;
  std::future<Client> client = handed.get_future();
  Acquire([&handed](Client c) { handed.set_value(std::move(c)); });
  return client.get();
}

void IdleClients::Give(Client client) {
  std::function<void(Client)> next;
  {
    const std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --out_;
      kept_.push_back({std::move(client), ThisThread(), Clock::now()});
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next(std::move(client));  // still out: handed on
}

std::optional<IdleClients::Clock::time_point> IdleClients::NextTrimLocked() const {
  if (kept_.size() <= trimming_.floor) return std::nullopt;
  return kept_.front().since + trimming_.idle;
}

std::optional<IdleClients::Clock::time_point> IdleClients::ScheduleTrim() {
  const std::lock_guard lock(mu_);
  if (trimDue_) return std::nullopt;
  std::optional<Clock::time_point> due = NextTrimLocked();
  trimDue_ = due.has_value();
  return due;
}

IdleClients::Trimmed IdleClients::Trim(Clock::time_point now) {
  std::vector<Kept> idle;
  std::optional<Clock::time_point> due;
  {
    const std::lock_guard lock(mu_);
    size_t count = 0;
    while (count < trimming_.batch && kept_.size() - count > trimming_.floor &&
           kept_[count].since + trimming_.idle <= now) {
      ++count;
    }
    const auto end = kept_.begin() + static_cast<std::ptrdiff_t>(count);
    idle.assign(std::make_move_iterator(kept_.begin()), std::make_move_iterator(end));
    kept_.erase(kept_.begin(), end);
    due = NextTrimLocked();
    trimDue_ = due.has_value();
  }
  // Outside the lock: destroying a client closes its connections.
  for (Kept& kept : idle) Release(kept.client);
  return {idle.size(), due};
}

}  // namespace mongo
