// Dialling a connection string: read it, configure the driver's client pool,
// and make sure a server answers a ping.
//
// Thread-safety: may be called from any thread; it blocks for up to the 10 s
// server-selection time-out.
#pragma once

#include <memory>
#include <string_view>

#include "errors/error.h"
#include "mongo/mongo.h"

namespace mongo {

// The new root handle, or the failure with its operator-facing text.
errors::Result<std::shared_ptr<DB::Session>> Dial(std::string_view connectionString);

}  // namespace mongo
