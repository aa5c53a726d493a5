#include "mongo/mongo.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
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

// A client of `clients` for the awaiting coroutine: at once when one is free,
// else when its turn comes; the coroutine waits without a thread or a stack.
boost::asio::awaitable<IdleClients::Client> AcquireClient(IdleClients& clients) {
  if (IdleClients::Client client = clients.TryTake(); client.client != nullptr) co_return client;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(IdleClients::Client)>(
      [&clients](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        clients.Acquire([shared, work](IdleClients::Client client) {
          boost::asio::post(work.get_executor(), [shared, client = std::move(client)]() mutable {
            (*shared)(std::move(client));
          });
        });
      },
      boost::asio::use_awaitable);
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

}  // namespace

boost::asio::awaitable<errors::Error> DB::FindAll(std::string coll, const bson_t& filter,
                                                  std::function<void(const bson_t&)> onDocument) {
  if (!sess_) co_return IsNotConnected;
  IdleClients::Client taken = co_await AcquireClient(*sess_->clients);
  HeldClient client(*sess_->clients, std::move(taken));
  // This frame, and with it everything the call reads, outlives the call: it
  // is suspended until the fiber is done.
  auto find = [sess = sess_.get(), &client, &coll, &filter, &onDocument] {
    return sess->Find(client.get(), coll, filter, onDocument);
  };
  try {
    co_return co_await fiber::Run(std::move(find));
  } catch (const fiber::Unavailable& e) {
    co_return errors::Error::New(e.what());
  }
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
