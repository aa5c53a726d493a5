#include "mongo/mongo.h"

#include "fiber/fiber.h"
#include "logging/logger.h"
#include "mongo/dial.h"
#include "mongo/session.h"
#include "worker/worker.h"

namespace mongo {

std::string Error::Text() const { return "Msg: " + Message + "   DevMsg: " + DevMessage + "\n"; }

const errors::Error IsNotConnected(std::make_shared<const Error>("1", "Mongo is not Connected",
                                                                 ""));

std::shared_ptr<DB> instance;

boost::asio::awaitable<errors::Error> DB::FindAll(std::string coll, const bson_t& filter,
                                                  std::function<void(const bson_t&)> onDocument) {
  if (!sess_) co_return IsNotConnected;
  // This frame, and with it everything the call reads, outlives the call: it
  // is suspended until the worker is done.
  auto find = [sess = sess_, coll = std::move(coll), &filter, &onDocument] {
    return sess->Find(coll, filter, onDocument);
  };
  try {
    if (sess_->FindsOnLoop()) co_return co_await fiber::Run(std::move(find));
    co_return co_await worker::Run(std::move(find));
  } catch (const worker::Unavailable& e) {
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
