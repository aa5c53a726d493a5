// The currency endpoint, GET /currency: binds the request (bind.h), looks the
// rates up over a fresh store on `mongo::instance`, and answers.
//
// Thread-safety: `GetCurrency` runs once per request, many at a time; it
// shares only `mongo::instance` and the logger.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "errors/error.h"
#include "json/writer.h"
#include "model/model.h"
#include "web/request_context.h"

namespace controllers {

// The body of a successful answer: {"currency": ...}; an absent list is
// written null, a present empty one [].
struct GetCurrencyAnswer {
  model::ValuteList Currency;
};
void ToJson(json::Writer& w, const GetCurrencyAnswer& a);

// The body of a failed answer: {"message": ...}.
struct GetCurrencyBadAnswer {
  std::string Message;
};
void ToJson(json::Writer& w, const GetCurrencyBadAnswer& a);

// Answers 200 {"currency": [...] | [] | null} or 500 {"message": "..."}: every
// failure, a client's bad parameters included, is answered 500. Returns what
// writing the answer reported.
boost::asio::awaitable<errors::Error> GetCurrency(web::RequestContext& c);

}  // namespace controllers
