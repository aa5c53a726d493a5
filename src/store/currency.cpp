/*
 * Turns lookup criteria into a filter document and runs it on one collection, with `DecodeInto`
 * adding the documents found to the result list.
 */
#include "store/currency.h"

#include <string_view>

#include "logging/logger.h"
#include "store/internal/query.h"
#include "store/valute.h"

namespace store {

boost::asio::awaitable<errors::Result<model::ValuteList>> Currency::Find(
    const lookup::Context& ctx, const model::ValuteFilter& filter) {
  const std::string_view id = model::RequestID(ctx);
  logging::Debug("", {logging::F("Find Currency", id)});
  if (ctx.Cancelled()) {
    logging::Debug("", {logging::F("Find Currency cancel", id)});
    co_return model::ValuteList(std::in_place);
  }
  errors::Result<internal::Document> query = internal::prepareQuery(filter);
  // Comes before the handle check, so criteria with neither date nor code give their own error
  // even without a store.
  if (!query.ok()) co_return query.error();
  // A store without a handle is as good as a handle without a session.
  if (!store_) co_return mongo::IsNotConnected;
  model::ValuteList list;
  // `query` and `list` live in this coroutine's frame, so they outlast the suspension.
  errors::Error err = co_await store_->FindWithQueryAll(coll_, **query, list, &DecodeInto);
  if (err) co_return err;
  co_return std::move(list);
}

errors::Error Currency::Store(const model::Valute&) { return {}; }

}  // namespace store
