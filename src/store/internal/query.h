// The filter documents of the currency store, exposed for its unit tests.
//
// `prepareQuery` turns lookup criteria into the MongoDB filter document:
//   date and code: {"$and": [{"char_code": code}, {"date": date}]}
//   date only:     {"date": date}
//   code only:     {"char_code": code}
// The date is always a BSON 64-bit integer and the code a BSON string with its
// bytes unchanged. Without any criterion the document is empty and the error
// "all filter param empty" (a new one on every call) is returned.
//
// Thread-safety: pure function; documents belong to the caller.
#pragma once

#include <bson/bson.h>

#include <memory>

#include "errors/error.h"
#include "model/model.h"
#include "mongo/mongo.h"

namespace store::internal {

using Document = mongo::Document;

errors::Result<Document> prepareQuery(const model::ValuteFilter& filter);

}  // namespace store::internal
