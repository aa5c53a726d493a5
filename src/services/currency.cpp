#include "services/currency.h"

namespace services {

// Placeholder until the lookup service lands.
boost::asio::awaitable<errors::Result<model::ValuteList>> GetCurrency(const context::Context& ctx,
                                                                      model::ValuteFilter filter,
                                                                      model::ValuteRepository& repo) {
  co_return co_await repo.Find(ctx, filter);
}

}  // namespace services
