// The request-ID middleware: a fresh random version-4 UUID for every request
// of the wrapped route, stored under "req-id" in the request's key/value
// store as its 36-character lower-case text. Nothing is logged, and nothing
// reaches the response.
//
// The 16 random bytes come from getrandom(2). When the random source cannot
// deliver, the wrapping handler throws (an abrupt failure, which the server
// answers by closing the connection) and the next handler is not called.
//
// Thread-safety: the wrapping handlers of concurrent requests may run at the
// same time; each writes only its own request's store.
#pragma once

#include "web/request_context.h"

namespace middleware {

web::Handler GetCurrencyReqID(web::Handler next);

}  // namespace middleware
