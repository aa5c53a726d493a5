// The service configuration, read once from the environment.
//
// Thread-safety: call `GetConfig` at start-up, before other threads exist
// (it reads the environment); `MaskPassword` and `ToJson` are pure.
#pragma once

#include <string>

#include "json/writer.h"

namespace config {

struct Config {
  std::string PORT;  // listen address, default ":2550"
  std::string DB;    // MongoDB connection string, default empty
};

// Reads PORT and DB; a variable that is set, even to the empty text, gives
// its value verbatim, and only an unset one falls back to the default.
Config GetConfig();

// The connection string with the password of its user information replaced
// by a mask; everything else, and a string without a password, unchanged.
// When more than one "@" comes before the options, all from after the user
// name (and the ":" or "@" that ends it) up to the last "@" is masked. Every
// place that writes a connection string writes it through this function.
std::string MaskPassword(const std::string& connectionString);

// {"PORT":...,"DB":...} with the password masked.
void ToJson(json::Writer& w, const Config& c);

}  // namespace config
