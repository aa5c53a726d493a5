// The MongoDB store of rate records: `Currency` implements the repository
// contract over a connection handle and a collection name, and `DecodeBson`
// fills one record from one stored document.
//
// Thread-safety: a `Currency` holds nothing between calls; concurrent `Find`
// calls share only the connection handle, which allows them. `DecodeBson` is a
// pure function.
#pragma once

#include <bson/bson.h>

#include <memory>
#include <string>

#include "model/model.h"
#include "mongo/mongo.h"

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

// Decodes one document into a record by the keys _id, name, char_code,
// nominal, date and value (used by mongo::DB::FindWithQueryAll).
void DecodeBson(const bson_t& doc, model::Valute& v);

}  // namespace store
