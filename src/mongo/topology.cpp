#include "mongo/internal/topology.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "worker/worker.h"

namespace mongo {
namespace {

// Servers this much slower than the fastest suitable one are not chosen.
constexpr int64_t kLocalThresholdMs = 15;

// Whether `server` carries every tag of `set`.
bool HasTags(const bson_t* server, const bson_t& set) {
  bson_iter_t tag;
  if (!bson_iter_init(&tag, &set)) return false;
  while (bson_iter_next(&tag)) {
    if (!BSON_ITER_HOLDS_UTF8(&tag)) return false;
    bson_iter_t own;
    if (!bson_iter_init_find(&own, server, bson_iter_key(&tag)) || !BSON_ITER_HOLDS_UTF8(&own)) {
      return false;
    }
    uint32_t wantLength = 0, ownLength = 0;
    const char* want = bson_iter_utf8(&tag, &wantLength);
    const char* value = bson_iter_utf8(&own, &ownLength);
    if (std::string_view(want, wantLength) != std::string_view(value, ownLength)) return false;
  }
  return true;
}

// One of `ids` at random; none when there is none.
std::optional<uint32_t> AnyOf(const std::vector<uint32_t>& ids) {
  if (ids.empty()) return std::nullopt;
  thread_local std::minstd_rand random(std::random_device{}());
  return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(random)];
}

}  // namespace

struct Topology::Waiter {
  Waiter(boost::asio::any_io_executor loop, std::function<void(std::optional<uint32_t>)> hand)
      : loop(loop), deadline(loop), hand(std::move(hand)) {}
  // Calls `hand` on `loop` with `id`; the deadline has no more to do.
  static void Settle(const std::shared_ptr<Waiter>& waiter, std::optional<uint32_t> id) {
    boost::asio::post(waiter->loop, [waiter, id] {
      waiter->deadline.cancel();
      waiter->hand(id);
    });
  }
  const boost::asio::any_io_executor loop;
  boost::asio::steady_timer deadline;  // used on `loop` only
  const std::function<void(std::optional<uint32_t>)> hand;
  // Under `mu_`: its place in `waiters_`, while it is there. Whoever takes it
  // out settles it.
  std::optional<std::list<std::shared_ptr<Waiter>>::iterator> listed;
};

Topology::View::~View() {
  for (Server& server : servers) bson_destroy(server.tags);
}

Topology::Topology(ReadPrefs prefs) : prefs_(std::move(prefs)), view_(std::make_shared<View>()) {}

void Topology::Changed(const mongoc_topology_description_t* description) {
  auto view = std::make_shared<View>();
  view->type = mongoc_topology_description_type(description);
  size_t count = 0;
  mongoc_server_description_t** servers =
      mongoc_topology_description_get_servers(description, &count);
  for (size_t i = 0; i < count; ++i) {
    const mongoc_server_description_t* sd = servers[i];
    bson_t* tags = nullptr;
    bson_iter_t it;
    if (bson_iter_init_find(&it, mongoc_server_description_hello_response(sd), "tags") &&
        BSON_ITER_HOLDS_DOCUMENT(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      tags = bson_new_from_data(data, length);
    }
    view->servers.push_back({mongoc_server_description_id(sd), mongoc_server_description_type(sd),
                             mongoc_server_description_round_trip_time(sd),
                             tags != nullptr ? tags : bson_new()});
  }
  mongoc_server_descriptions_destroy_all(servers, count);

  // Each waiter gets a choice of its own when the new view has servers to
  // choose from; with none, they wait on, without being woken.
  const std::vector<uint32_t> candidates = Candidates(*view);
  std::list<std::shared_ptr<Waiter>> served;
  {
    const std::lock_guard lock(mu_);
    view_ = std::move(view);
    if (!candidates.empty()) served.swap(waiters_);
    for (const auto& waiter : served) waiter->listed.reset();
  }
  for (const auto& waiter : served) {
    Waiter::Settle(waiter, AnyOf(candidates));
  }
}

std::optional<uint32_t> Topology::Select() const {
  std::shared_ptr<const View> view;
  {
    const std::lock_guard lock(mu_);
    view = view_;
  }
  return AnyOf(Candidates(*view));
}

std::vector<uint32_t> Topology::Candidates(const View& view) const {
  std::vector<const Server*> candidates;
  const auto ofType = [&view](std::initializer_list<std::string_view> types) {
    std::vector<const Server*> found;
    for (const Server& server : view.servers) {
      if (std::find(types.begin(), types.end(), server.type) != types.end()) {
        found.push_back(&server);
      }
    }
    return found;
  };
  // The servers of `pool` that carry the first tag set any of them carries.
  const auto tagged = [this](std::vector<const Server*> pool) {
    const bson_t* sets = mongoc_read_prefs_get_tags(prefs_.get());
    bson_iter_t it;
    if (bson_empty(sets) || !bson_iter_init(&it, sets)) return pool;
    while (bson_iter_next(&it)) {
      uint32_t length = 0;
      const uint8_t* data = nullptr;
      if (!BSON_ITER_HOLDS_DOCUMENT(&it)) continue;
      bson_iter_document(&it, &length, &data);
      bson_t set;
      if (!bson_init_static(&set, data, length)) continue;
      std::vector<const Server*> matching;
      for (const Server* server : pool) {
        if (HasTags(server->tags, set)) matching.push_back(server);
      }
      if (!matching.empty()) return matching;
    }
    return std::vector<const Server*>{};
  };

  if (view.type == "Single" || view.type == "LoadBalanced") {
    candidates = ofType({"Standalone", "Mongos", "RSPrimary", "RSSecondary", "RSArbiter", "RSOther",
                         "RSGhost", "LoadBalancer"});
  } else if (view.type == "Sharded") {
    candidates = ofType({"Mongos"});
  } else if (view.type == "ReplicaSetWithPrimary" || view.type == "ReplicaSetNoPrimary") {
    const std::vector<const Server*> primary = ofType({"RSPrimary"});
    switch (mongoc_read_prefs_get_mode(prefs_.get())) {
      case MONGOC_READ_PRIMARY:
        candidates = primary;
        break;
      case MONGOC_READ_PRIMARY_PREFERRED:
        candidates = !primary.empty() ? primary : tagged(ofType({"RSSecondary"}));
        break;
      case MONGOC_READ_SECONDARY:
        candidates = tagged(ofType({"RSSecondary"}));
        break;
      case MONGOC_READ_SECONDARY_PREFERRED:
        candidates = tagged(ofType({"RSSecondary"}));
        if (candidates.empty()) candidates = primary;
        break;
      case MONGOC_READ_NEAREST:
        candidates = tagged(ofType({"RSPrimary", "RSSecondary"}));
        break;
    }
  }
  int64_t fastest = -1;
  for (const Server* server : candidates) {
    if (server->roundTripMs >= 0 && (fastest < 0 || server->roundTripMs < fastest)) {
      fastest = server->roundTripMs;
    }
  }
  std::vector<uint32_t> ids;
  for (const Server* server : candidates) {
    if (fastest < 0 || server->roundTripMs <= fastest + kLocalThresholdMs) {
      ids.push_back(server->id);
    }
  }
  return ids;
}

void Topology::Await(boost::asio::any_io_executor loop,
                     std::chrono::steady_clock::time_point deadline,
                     std::function<void(std::optional<uint32_t>)> hand) {
  auto waiter = std::make_shared<Waiter>(loop, std::move(hand));
  // Set before it is listed: once listed, a change of view may settle it,
  // which touches the timer on the loop only after this call.
  waiter->deadline.expires_at(deadline);
  waiter->deadline.async_wait([this, waiter](const boost::system::error_code& ec) {
    if (ec) return;  // settled by a change of view
    bool start = false;
    {
      const std::lock_guard lock(mu_);
      if (!waiter->listed) return;
      expired_.splice(expired_.end(), waiters_, *waiter->listed);
      waiter->listed.reset();
      start = !std::exchange(expiring_, true);
    }
    if (start) ExpireNext();
  });
  std::optional<uint32_t> now;
  bool probe = false;
  {
    const std::lock_guard lock(mu_);
    now = AnyOf(Candidates(*view_));
    if (!now) {
      waiter->listed = waiters_.insert(waiters_.end(), waiter);
      probe = !std::exchange(probing_, true);
    }
  }
  if (now) Waiter::Settle(waiter, now);
  if (probe) Probe();
}

void Topology::ExpireNext() {
  std::shared_ptr<Waiter> next;
  {
    const std::lock_guard lock(mu_);
    if (expired_.empty()) {
      expiring_ = false;
      return;
    }
    next = std::move(expired_.front());
    expired_.pop_front();
  }
  boost::asio::post(next->loop, [this, next] {
    next->hand(std::nullopt);
    ExpireNext();
  });
}

namespace {

// Runs the driver's selection while lookups wait for a server: it asks the
// monitors to look again at once rather than at their next heartbeat.
class ProbeJob final : public worker::Job {
 public:
  // `goOn` says whether anyone still waits (and if not, that the prober
  // stops); `stop` says that it stops.
  ProbeJob(mongoc_client_t* client, const mongoc_read_prefs_t* prefs, std::function<bool()> goOn,
           std::function<void()> stop)
      : client_(client), prefs_(prefs), goOn_(std::move(goOn)), stop_(std::move(stop)) {}
  void Execute() override {
    do {
      bson_error_t error;
      mongoc_server_description_t* found =
          mongoc_client_select_server(client_, false, prefs_, &error);
      if (found != nullptr) {
        // Found before the view that wakes the waiters came: not again at once.
        mongoc_server_description_destroy(found);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } while (goOn_());
  }
  void Abandon(std::exception_ptr) override { stop_(); }

 private:
  mongoc_client_t* client_;
  const mongoc_read_prefs_t* prefs_;
  std::function<bool()> goOn_;
  std::function<void()> stop_;
};

}  // namespace

void Topology::Probe() {
  auto goOn = [this] {
    const std::lock_guard lock(mu_);
    probing_ = !waiters_.empty();
    return probing_;
  };
  auto stop = [this] {
    const std::lock_guard lock(mu_);
    probing_ = false;
  };
  if (prober_ == nullptr) return stop();
  worker::Submit(
      std::make_unique<ProbeJob>(prober_, prefs_.get(), std::move(goOn), std::move(stop)));
}

}  // namespace mongo
