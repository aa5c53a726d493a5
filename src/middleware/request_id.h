// The request-ID middleware: a fresh random version-4 UUID for every request
// of the wrapped route, stored under "req-id" in the request's key/value store.
#pragma once

#include "web/context.h"

namespace middleware {

web::Handler GetCurrencyReqID(web::Handler next);

}  // namespace middleware
