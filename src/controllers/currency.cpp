#include "controllers/currency.h"

#include <any>

#include "controllers/internal/bind.h"
#include "logging/logger.h"
#include "mongo/mongo.h"
#include "services/currency.h"
#include "store/currency.h"
#include "text/echo.h"

namespace controllers {
namespace {

// The lookup context: the request's own, carrying the text the middleware
// stored under "req-id", else "none". The text is copied once, into the
// context.
lookup::Context LookupContextWithID(const web::RequestContext& c) {
  std::any id;
  c.Read(model::kRequestIDKey,
         [&id](const std::any* value) { id.emplace<std::string>(model::RequestID(value)); });
  return c.LookupContext().WithValue(model::kRequestIDKey, std::move(id));
}

// The record of a bound request; a long char_code shows only its start, so that the record stays
// small whatever the client sent.
void LogBound(std::string_view id, const GetCurrencyResponse& resp) {
  if (resp.CharCode.size() <= text::kEchoLimit) {
    logging::Debug("", {logging::F("Get Currency", id), logging::F("Response", resp)});
    return;
  }
  const GetCurrencyResponse shown{resp.Date, text::Echo(resp.CharCode)};
  logging::Debug("", {logging::F("Get Currency", id), logging::F("Response", shown)});
}

}  // namespace

void ToJson(json::Writer& w, const GetCurrencyAnswer& a) {
  w.BeginObject();
  w.Key("currency");
  json::Write(w, a.Currency);
  w.EndObject();
}

void ToJson(json::Writer& w, const GetCurrencyBadAnswer& a) {
  web::ToJson(w, web::MessageBody{a.Message});
}

// Arguments of co_await calls are named locals (coroutine rules: web/request_context.h).
boost::asio::awaitable<errors::Error> GetCurrency(web::RequestContext& c) {
  GetCurrencyResponse resp;
  const lookup::Context ctx = LookupContextWithID(c);
  const std::string_view id = model::RequestID(ctx);

  const BindRequest req{c.Query(), c.Header("Content-Type"), c.ContentLength(), c.Body()};
  if (errors::Error err = Bind(req, resp)) {
    logging::Debug("False bind response",
                   {logging::F("req-id", id), logging::F("controller", "GetCurrency"),
                    logging::F("Error", err)});
    const GetCurrencyBadAnswer bad{err.Text()};
    co_return co_await c.Json(500, bad);
  }
  LogBound(id, resp);

  store::Currency repo(store::kCollection, mongo::instance);
  model::ValuteFilter filter{resp.Date, std::move(resp.CharCode)};
  errors::Result<model::ValuteList> found =
      co_await services::GetCurrency(ctx, std::move(filter), repo);
  if (!found.ok()) {
    const GetCurrencyBadAnswer bad{found.error().Text()};
    co_return co_await c.Json(500, bad);
  }
  // The records go once encoded: while the answer waits for the client to
  // read it, the connection holds its bytes alone.
  errors::Error encodeErr;
  {
    const GetCurrencyAnswer answer{std::move(*found)};
    encodeErr = c.EncodeJson(answer);
  }
  if (encodeErr) co_return encodeErr;
  co_return co_await c.SendEncodedJson(200);
}

}  // namespace controllers
