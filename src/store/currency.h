// The MongoDB store of rate records: `Currency` implements the repository
// contract over a connection handle and a collection name (the documents'
// shape is in store/valute.h).
//
// Thread-safety: a `Currency` holds nothing between calls; concurrent `Find`
// calls share only the connection handle, which allows them.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>

#include "model/model.h"
#include "mongo/mongo.h"
#include "store/valute.h"

namespace store {

class Currency final : public model::ValuteRepository {
 public:
  Currency(std::string coll, std::shared_ptr<mongo::DB> store)
      : coll_(std::move(coll)), store_(std::move(store)) {}

  boost::asio::awaitable<errors::Result<model::ValuteList>> Find(
      const lookup::Context& ctx, const model::ValuteFilter& filter) override;
  errors::Error Store(const model::Valute& v) override;

 private:
  std::string coll_;
  std::shared_ptr<mongo::DB> store_;
};

}  // namespace store
