#include "mongo/mongo.h"

namespace mongo {

// Placeholder until the driver wrapper lands.
std::string Error::Text() const { return "Msg: " + Message + "   DevMsg: " + DevMessage + "\n"; }

const errors::Error IsNotConnected(std::make_shared<const Error>("1", "Mongo is not Connected", ""));

std::shared_ptr<DB> instance;

boost::asio::awaitable<errors::Error> DB::FindAll(std::string, const bson_t&,
                                                  std::function<void(const bson_t&)>) {
  co_return IsNotConnected;
}

errors::Result<std::shared_ptr<DB>> NewConnection(std::string_view) {
  return {std::make_shared<DB>(), {}};
}

void InitMongo(std::string_view uri) { instance = NewConnection(uri).value; }

}  // namespace mongo
