#include "store/currency.h"

namespace store {

// Placeholder until the store lands.
boost::asio::awaitable<errors::Result<model::ValuteList>> Currency::Find(const context::Context&,
                                                                         const model::ValuteFilter&) {
  co_return errors::Result<model::ValuteList>{{}, errors::Error::New("not implemented")};
}

errors::Error Currency::Store(const model::Valute&) { return {}; }

void DecodeBson(const bson_t&, model::Valute&) {}

}  // namespace store
