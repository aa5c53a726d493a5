// The process entry: logger, configuration, MongoDB, routes, serving.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "controllers/currency.h"
#include "logging/logger.h"
#include "middleware/request_id.h"
#include "mongo/mongo.h"
#include "router/router.h"

#ifdef CURRENCY_TEST_HOOKS
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "fiber/fiber.h"
#endif

namespace {

#ifdef CURRENCY_TEST_HOOKS
// Test-only: frames of 8 KiB, as deep as it takes to overflow a fiber's stack.
[[gnu::noinline]] int Deeper(int depth) {
  volatile char frame[8192];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  return depth > 1'000'000 ? 0 : Deeper(depth + 1) + frame[0];
}
#endif

std::vector<router::Route> Routes() {
  std::vector<router::Route> routes = {
      {controllers::GetCurrency, {middleware::GetCurrencyReqID}, "/currency", "GET"},
  };
#ifdef CURRENCY_TEST_HOOKS
  // Test-only: a handler that fails abruptly.
  routes.push_back({[](web::RequestContext&) -> boost::asio::awaitable<errors::Error> {
                      throw std::runtime_error("test hook failure");
                      co_return errors::Error();
                    },
                    {},
                    "/panic",
                    "GET"});
  // Test-only: fails once the client has gone (or after 10 s), so that the
  // error answer meets a closed connection.
  routes.push_back({[](web::RequestContext& c) -> boost::asio::awaitable<errors::Error> {
                      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                      for (int i = 0; i < 1000 && !c.LookupContext().Cancelled(); ++i) {
                        timer.expires_after(std::chrono::milliseconds(10));
                        co_await timer.async_wait(boost::asio::use_awaitable);
                      }
                      co_return errors::Error::New("test hook: client gone");
                    },
                    {},
                    "/fail-after-client-gone",
                    "GET"});
  // Test-only: a fiber that overflows its stack.
  routes.push_back({[](web::RequestContext&) -> boost::asio::awaitable<errors::Error> {
                      auto deep = [] { return Deeper(0); };
                      co_return (co_await fiber::Run(std::move(deep))).error();
                    },
                    {},
                    "/overflow-fiber-stack",
                    "GET"});
#endif
  return routes;
}

}  // namespace

int main() {
  // A reader of standard output or error that goes away (a log shipper that
  // exits) must not end the service: the write then fails with EPIPE, the
  // logger reports it and the record is lost.
  std::signal(SIGPIPE, SIG_IGN);
  logging::Info("", {logging::F("Start API At", std::chrono::system_clock::now())});
  const config::Config cfg = config::GetConfig();
  logging::Debug("", {logging::F("Config", cfg)});

  mongo::InitMongo(cfg.DB);
  logging::Info("Init MongoDB Success");

  auto server = router::ConfigureServer(Routes());
  logging::Info("Configure Service Success");

  server->SetAddress(cfg.PORT);
  const errors::Error err = server->Start();
  // Serving ends only when listening or accepting fails; that is a failure.
  logging::Error(err.Text());
  return EXIT_FAILURE;
}
