#include "middleware/request_id.h"

namespace middleware {

// Placeholder until the request-ID middleware lands.
web::Handler GetCurrencyReqID(web::Handler next) { return next; }

}  // namespace middleware
