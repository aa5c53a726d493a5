// The process entry: logger, configuration, MongoDB, routes, serving.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "config/config.h"
#include "controllers/currency.h"
#include "logging/logger.h"
#include "middleware/request_id.h"
#include "mongo/mongo.h"
#include "router/router.h"

#ifdef CURRENCY_TEST_HOOKS
#include <stdexcept>
#endif

namespace {

std::vector<router::Route> Routes() {
  std::vector<router::Route> routes = {
      {controllers::GetCurrency, {middleware::GetCurrencyReqID}, "/currency", "GET"},
  };
#ifdef CURRENCY_TEST_HOOKS
  // Test-only: a handler that fails abruptly.
  routes.push_back({[](web::Context&) -> boost::asio::awaitable<errors::Error> {
                      throw std::runtime_error("test hook failure");
                      co_return errors::Error();
                    },
                    {},
                    "/panic",
                    "GET"});
#endif
  return routes;
}

}  // namespace

int main() {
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
