/*
 * Passes a lookup on to the repository under the request's id, logging its start, an early
 * cancellation or an error.
 */
#include "services/currency.h"

#include <string_view>

#include "logging/logger.h"

namespace services {

boost::asio::awaitable<errors::Result<model::ValuteList>> GetCurrency(
    const lookup::Context& ctx, model::ValuteFilter filter, model::ValuteRepository& repo) {
  const std::string_view id = model::RequestID(ctx);
  logging::Debug("", {logging::F("GetCurrency Service ", id)});
  // Checked once, before the repository is asked; a later cancellation is left to `repo`, which
  // gets the same `ctx`.
  if (ctx.Cancelled()) {
    logging::Debug("", {logging::F("GetCurrency service cancel", id)});
    co_return model::ValuteList(std::in_place);
  }
  errors::Result<model::ValuteList> found = co_await repo.Find(ctx, filter);
  if (!found.ok()) {
    logging::Debug(
        "", {logging::F("req-id", id), logging::F("service", std::string_view("GetCurrency")),
             logging::F("Error", found.error())});
    co_return found.error();
  }
  co_return found;
}

}  // namespace services
