/*
 * Fills a Config from environment variables and writes it out as JSON, masking the database
 * password.
 */
#include "config/config.h"

#include <cstdlib>

#include "mongo/uri.h"

namespace config {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // Copies the text, so later environment changes cannot alter the result.
  return value != nullptr ? value : fallback;
}

}  // namespace

// Values follow the member order of Config; both are strings, so a swap would still compile.
Config GetConfig() { return Config{EnvOr("PORT", ":2550"), EnvOr("DB", "")}; }

void ToJson(json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Key("PORT");
  w.String(c.PORT);
  w.Key("DB");
  w.String(mongo::MaskPassword(c.DB));
  w.EndObject();
}

}  // namespace config
