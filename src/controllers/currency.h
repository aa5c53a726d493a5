// The currency endpoint: GET /currency.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "errors/error.h"
#include "web/context.h"

namespace controllers {

boost::asio::awaitable<errors::Error> GetCurrency(web::Context& c);

}  // namespace controllers
