#include "mongo/internal/topology.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "worker/worker.h"

namespace mongo {
namespace {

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

Topology::Topology(ReadPrefs prefs)
    : prefs_(std::move(prefs)), view_(std::make_shared<TopologyView>()) {}

void Topology::Changed(const mongoc_topology_description_t* description) {
  auto view = std::make_shared<TopologyView>();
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
                             Document(tags != nullptr ? tags : bson_new())});
  }
  mongoc_server_descriptions_destroy_all(servers, count);

  // Each waiter gets a choice of its own when the new view has servers to
  // choose from; with none, they wait on, without being woken.
  const std::vector<uint32_t> candidates = SuitableServers(*view, *prefs_);
  std::list<std::shared_ptr<Waiter>> served;
  {
    const locks::MutexLock lock(mu_);
    view_ = std::move(view);
    if (!candidates.empty()) served.swap(waiters_);
    for (const auto& waiter : served) waiter->listed.reset();
  }
  for (const auto& waiter : served) {
    Waiter::Settle(waiter, AnyOf(candidates));
  }
}

std::optional<uint32_t> Topology::Select() const {
  std::shared_ptr<const TopologyView> view;
  {
    const locks::MutexLock lock(mu_);
    view = view_;
  }
  return AnyOf(SuitableServers(*view, *prefs_));
}

void Topology::Await(boost::asio::any_io_executor loop, fiber::Deadline deadline,
                     std::function<void(std::optional<uint32_t>)> hand) {
  auto waiter = std::make_shared<Waiter>(loop, std::move(hand));
  // Set before it is listed: once listed, a change of view may settle it,
  // which touches the timer on the loop only after this call.
  waiter->deadline.expires_at(deadline.when());
  waiter->deadline.async_wait([this, waiter](const boost::system::error_code& ec) {
    if (ec) return;  // settled by a change of view
    bool start = false;
    {
      const locks::MutexLock lock(mu_);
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
    const locks::MutexLock lock(mu_);
    now = AnyOf(SuitableServers(*view_, *prefs_));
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
    const locks::MutexLock lock(mu_);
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
  void Abandon(errors::Error) override { stop_(); }

 private:
  mongoc_client_t* client_;
  const mongoc_read_prefs_t* prefs_;
  std::function<bool()> goOn_;
  std::function<void()> stop_;
};

}  // namespace

void Topology::Probe() {
  auto goOn = [this] {
    const locks::MutexLock lock(mu_);
    probing_ = !waiters_.empty();
    return probing_;
  };
  auto stop = [this] {
    const locks::MutexLock lock(mu_);
    probing_ = false;
  };
  if (prober_ == nullptr) return stop();
  worker::Submit(
      std::make_unique<ProbeJob>(prober_, prefs_.get(), std::move(goOn), std::move(stop)));
}

}  // namespace mongo
