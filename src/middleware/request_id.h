// The request-ID middleware: a fresh random version-4 UUID for every request
// of the wrapped route, stored under "req-id" in the request's key/value store.
//
// Thread-safety: the wrapping handlers of concurrent requests may run at the
// same time; each writes only its own request's store.
#pragma once

#include "web/request_context.h"

namespace middleware {

// Wraps `next`. The ID is the UUID's 36-character lower-case text; nothing is
// logged and nothing reaches the response. The 16 random bytes come from
// getrandom(2): when it cannot deliver, the wrapping handler throws (an abrupt
// failure: the server closes the connection) and `next` is not called.
web::Handler GetCurrencyReqID(web::Handler next);

}  // namespace middleware
