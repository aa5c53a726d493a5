#include "controllers/currency.h"

namespace controllers {

// Placeholder until the endpoint lands.
boost::asio::awaitable<errors::Error> GetCurrency(web::Context&) {
  co_return errors::Error::New("not implemented");
}

}  // namespace controllers
