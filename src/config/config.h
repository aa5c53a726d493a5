// The service configuration, read once from the environment.
//
// Thread-safety: call `GetConfig` at start-up, before other threads exist
// (it reads the environment); `ToJson` is pure.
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

// {"PORT":...,"DB":...} with the password masked as `mongo::MaskPassword` does.
void ToJson(json::Writer& w, const Config& c);

}  // namespace config
