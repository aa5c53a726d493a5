#include "mongo/mongo.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "fiber/fiber.h"
#include "logging/logger.h"
#include "mongo/internal/dial.h"
#include "mongo/internal/session.h"

namespace mongo {

std::string Error::Text() const { return "Msg: " + Message + "   DevMsg: " + DevMessage + "\n"; }

const errors::Error IsNotConnected(std::make_shared<const Error>("1", "Mongo is not Connected",
                                                                 ""));

std::shared_ptr<DB> instance;

namespace {

// A client of `clients` for the awaiting coroutine when its turn comes.
boost::asio::awaitable<IdleClients::Client> AcquireClient(IdleClients& clients) {
  return fiber::Await<IdleClients::Client>(
      [&clients](const boost::asio::any_io_executor&, fiber::Waker<IdleClients::Client> wake) {
        // Woken on the thread that gives back the client that frees the turn.
        clients.Acquire(std::move(wake));
      });
}

// The id of a server that the read mode allows, for the awaiting coroutine:
// at once when there is one, else when one comes before `deadline` (none
// then).
boost::asio::awaitable<std::optional<uint32_t>> AwaitServer(Topology& topology,
                                                            fiber::Deadline deadline) {
  if (std::optional<uint32_t> id = topology.Select()) co_return id;
  co_return co_await fiber::Await<std::optional<uint32_t>>(
      [&topology, deadline](const boost::asio::any_io_executor& loop,
                            fiber::Waker<std::optional<uint32_t>> wake) {
        topology.Await(loop, deadline, std::move(wake));
      });
}

// Gives a client back when the lookup that holds it ends, whichever way.
class HeldClient {
 public:
  HeldClient(IdleClients& clients, IdleClients::Client client)
      : clients_(clients), client_(std::move(client)) {}
  ~HeldClient() { clients_.Give(std::move(client_)); }
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;
  IdleClients::Client& get() { return client_; }

 private:
  IdleClients& clients_;
  IdleClients::Client client_;
};

// How long a lookup waits for a server that the read mode allows, each time
// it looks for one.
constexpr auto kSelectionTimeout = std::chrono::seconds(10);

// Clients that become idle one after another are freed together, at most
// this often.
constexpr auto kTrimSpacing = std::chrono::seconds(1);

// Frees idle clients of `session` at `due` on `loop`, a batch at a time so
// that the loop serves others in between, and again while more become due
// (IdleClients::Trim). The memory they held goes back to the system with the
// allocator's own purging (src/allocator.cpp). The timer holds the session
// only weakly.
void TrimAt(std::weak_ptr<DB::Session> session, boost::asio::any_io_executor loop,
            IdleClients::Clock::time_point due) {
  auto timer = std::make_shared<boost::asio::steady_timer>(loop, due);
  timer->async_wait([timer, session = std::move(session), loop](boost::system::error_code ec) {
    const std::shared_ptr<DB::Session> held = session.lock();
    if (ec || held == nullptr) return;
    const auto now = IdleClients::Clock::now();
    const IdleClients::Trimmed trimmed = held->clients->Trim(now);
    if (trimmed.due) {
      const bool moreNow = *trimmed.due <= now;
      TrimAt(session, loop, moreNow ? now : std::max(*trimmed.due, now + kTrimSpacing));
    }
  });
}

}  // namespace

boost::asio::awaitable<errors::Error> DB::FindAll(std::string coll, const bson_t& filter,
                                                  std::function<void(const bson_t&)> onDocument) {
  if (!sess_) co_return IsNotConnected;
  errors::Error err;
  std::optional<uint32_t> server;
  IdleClients::Client taken;
  while (true) {
    // A server first, so that a lookup that finds none holds no client;
    // then a client. A turn that had to wait may come after the servers
    // have changed (failed connections of other lookups make a server
    // unknown): the server is chosen again then, and when none is left the
    // lookup looks for one afresh.
    const fiber::Deadline deadline = fiber::Deadline::In(kSelectionTimeout);
    server = co_await AwaitServer(*sess_->topology, deadline);
    if (!server) {
      err = errors::Error::New("no reachable servers");
      break;
    }
    taken = sess_->clients->TryTake();
    if (taken.client != nullptr) break;
    taken = co_await AcquireClient(*sess_->clients);
    server = sess_->topology->Select();
    if (server) break;
    sess_->clients->Give(std::move(taken));
  }
  if (server) {
    HeldClient client(*sess_->clients, std::move(taken));
    // This frame, and with it everything the call reads, outlives the call:
    // it is suspended until the fiber is done.
    auto find = [sess = sess_.get(), &client, id = *server, &coll, &filter, &onDocument] {
      return sess->Find(client.get(), id, coll, filter, onDocument);
    };
    err = co_await fiber::Run(std::move(find));
  }
  if (const auto due = sess_->clients->ScheduleTrim()) {
    TrimAt(sess_, co_await boost::asio::this_coro::executor, *due);
  }
  co_return err;
}

errors::Result<std::shared_ptr<DB>> NewConnection(std::string_view uri) {
  auto sessionResult = Dial(uri);
  if (!sessionResult.ok()) return sessionResult.error();
  auto& session = *sessionResult;
  return std::make_shared<DB>(std::move(session));
}

void InitMongo(std::string_view uri) {
  auto db = NewConnection(uri);
  if (!db.ok()) logging::Panic("DB init false with err: " + db.error().Text());
  instance = std::move(*db);
}

}  // namespace mongo
