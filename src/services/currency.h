// The currency lookup service, between the endpoint and a rate store.
//
// Thread-safety: `GetCurrency` runs for many requests at once; it keeps no
// state and shares only the logger. Its references must outlive the call,
// which awaiting it at once ensures (coroutine rules: web/request_context.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "errors/error.h"
#include "lookup/context.h"
#include "model/model.h"

namespace services {

// Logs the lookup, honours an already fired cancellation (a present, empty
// list), otherwise asks `repo` and hands its result back unchanged.
boost::asio::awaitable<errors::Result<model::ValuteList>> GetCurrency(
    const lookup::Context& ctx, model::ValuteFilter filter, model::ValuteRepository& repo);

}  // namespace services
