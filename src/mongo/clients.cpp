/*
 * Lends out driver clients under two limits, one on all clients out and one on cold ones, and
 * keeps returned clients for reuse. `TakeLocked` makes each choice; `Acquire` queues a callback
 * when it yields nothing, and `Give` serves that queue. Returned clients join the back of `kept_`,
 * so the front is the longest idle, which `Trim` relies on. The counters and lists change under
 * `mu_`, while callbacks run outside it.
 */
#include "mongo/internal/clients.h"

#include <algorithm>
#include <cstddef>
#include <future>
#include <iterator>
#include <optional>
#include <utility>

namespace mongo {
namespace {

// How far down the kept clients a thread looks for one it used last.
constexpr size_t kLookAhead = 16;

// This thread's identity.
const void* ThisThread() {
  // Only the address matters: each living thread has its own `tag`. A later thread may reuse an
  // address, which merely affects a preference.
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

// After a trim the pool still holds the last client released, connections included. Swapping it
// for a new one lets those close too; if no new one can be made, the old one stays.
void IdleClients::RenewPoolsOwnLocked() {
  mongoc_client_t* const own = mongoc_client_pool_try_pop(pool_);
  if (own == nullptr) return;
  mongoc_client_t* const fresh = mongoc_client_pool_try_pop(pool_);  // new: the pool was empty
  mongoc_client_pool_push(pool_, own);
  // The pool keeps the client given back last and destroys the older one.
  if (fresh != nullptr) mongoc_client_pool_push(pool_, fresh);
}

std::optional<size_t> IdleClients::PickLocked(bool warm) const {
  const void* self = ThisThread();
  std::optional<size_t> latest;
  size_t seen = 0;
  // Walks from the newest back, so older clients are left to age. Clients of the other warmth do
  // not count towards the look-ahead.
  for (size_t i = kept_.size(); i-- > 0 && seen < kLookAhead;) {
    if (kept_[i].client.warm != warm) continue;
    if (kept_[i].thread == self) return i;
    if (!latest) latest = i;
    ++seen;
  }
  return latest;
}

IdleClients::Client IdleClients::TakeLocked() {
  if (out_ >= limit_) return {};
  std::optional<size_t> chosen;
  if (warmKept_ > 0) {
    chosen = PickLocked(true);
    --warmKept_;
  } else {
    // Kept cold clients and new ones alike need a cold slot. A refusal leaves the counters
    // untouched.
    if (coldOut_ >= coldLimit_) return {};
    chosen = PickLocked(false);
  }
  Client client;
  if (chosen) {
    client = std::move(kept_[*chosen].client);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(*chosen));
  } else {
    client.client = mongoc_client_pool_try_pop(pool_);
    if (client.client == nullptr) return {};
    if (prepare_) prepare_(client.client);
  }
  if (!client.warm) {
    // Recorded apart from `warm`, which may change while the client is out; `Give` frees the slot
    // by this flag.
    client.holdsColdSlot = true;
    ++coldOut_;
  }
  ++out_;
  return client;
}

IdleClients::Client IdleClients::TryTake() {
  const locks::MutexLock lock(mu_);
  return TakeLocked();
}

void IdleClients::Acquire(std::function<void(Client)> hand) {
  Client client;
  {
    const locks::MutexLock lock(mu_);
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
  // Blocks until the callback runs, either at once within `Acquire` or later from another thread's
  // `Give`.
  return client.get();
}

void IdleClients::Give(Client client) {
  std::vector<std::pair<std::function<void(Client)>, Client>> handed;
  {
    const locks::MutexLock lock(mu_);
    --out_;
    if (std::exchange(client.holdsColdSlot, false)) --coldOut_;
    if (client.warm) ++warmKept_;
    kept_.push_back({std::move(client), ThisThread(), Clock::now()});
    // The client itself, when it is the one to hand on, then whoever else
    // its slot lets through.
    while (!waiters_.empty()) {
      // With a limit of 10, a cold limit of 2, two cold clients out and three waiting, one coming
      // back warm goes to the first waiter, its freed cold slot serves the second, and the third
      // keeps waiting.
      Client next = TakeLocked();
      if (next.client == nullptr) break;
      handed.emplace_back(std::move(waiters_.front()), std::move(next));
      waiters_.pop_front();
    }
  }
  // A callback may take or give clients itself, which locks `mu_` again.
  for (auto& [hand, next] : handed) hand(std::move(next));
}

std::optional<IdleClients::Clock::time_point> IdleClients::NextTrimLocked() const {
  if (kept_.size() <= trimming_.floor) return std::nullopt;
  return kept_.front().since + trimming_.idle;
}

std::optional<IdleClients::Clock::time_point> IdleClients::ScheduleTrim() {
  const locks::MutexLock lock(mu_);
  // One trim is pending at a time: a caller that receives a time must see that `Trim` runs then,
  // since only `Trim` resets the flag.
  if (trimDue_) return std::nullopt;
  std::optional<Clock::time_point> due = NextTrimLocked();
  trimDue_ = due.has_value();
  return due;
}

IdleClients::Trimmed IdleClients::Trim(Clock::time_point now) {
  std::vector<Kept> idle;
  std::optional<Clock::time_point> due;
  {
    const locks::MutexLock lock(mu_);
    size_t count = 0;
    // Stops at the first client not idle long enough, as those behind it came back later. With 10
    // kept, a floor of 8 and a batch of 5, at most 2 go.
    while (count < trimming_.batch && kept_.size() - count > trimming_.floor &&
           kept_[count].since + trimming_.idle <= now) {
      ++count;
    }
    const auto end = kept_.begin() + static_cast<std::ptrdiff_t>(count);
    warmKept_ -= static_cast<size_t>(
        std::count_if(kept_.begin(), end, [](const Kept& kept) { return kept.client.warm; }));
    idle.assign(std::make_move_iterator(kept_.begin()), std::make_move_iterator(end));
    kept_.erase(kept_.begin(), end);
    // When the batch size ended the loop, this time may already have passed, so the next trim is
    // due at once.
    due = NextTrimLocked();
    trimDue_ = due.has_value();
  }
  // Outside the lock: destroying a client closes its connections.
  for (Kept& kept : idle) Release(kept.client);
  if (!idle.empty()) {
    // Under the lock, so that no take finds the pool empty meanwhile.
    const locks::MutexLock lock(mu_);
    RenewPoolsOwnLocked();
  }
  return {idle.size(), due};
}

}  // namespace mongo
