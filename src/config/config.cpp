#include "config/config.h"

#include <cstdlib>
#include <string_view>

namespace config {
namespace {

constexpr std::string_view kScheme = "mongodb://";
constexpr std::string_view kMask = "xxxxx";

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

Config GetConfig() { return Config{EnvOr("PORT", ":2550"), EnvOr("DB", "")}; }

std::string MaskPassword(const std::string& connectionString) {
  // The user information is what precedes the first "@" once the scheme and
  // the option list are set aside, as the connection-string reader sees it.
  std::string_view rest = connectionString;
  size_t offset = 0;
  if (rest.starts_with(kScheme)) offset = kScheme.size();
  rest = rest.substr(offset);
  rest = rest.substr(0, rest.find('?'));
  const size_t firstAt = rest.find('@');
  if (firstAt == std::string_view::npos) return connectionString;
  // A second "@" is most likely one the operator did not write as "%40", so
  // the password may run on to the last "@": everything after the user name
  // up to there is masked, though the reader takes less as the password.
  // The character that ends the user name (":" or that first "@") stays.
  const size_t lastAt = rest.rfind('@');
  const size_t colon = rest.substr(0, firstAt).find(':');
  const size_t userEnd = colon != std::string_view::npos ? colon : firstAt;
  if (colon == std::string_view::npos && lastAt == firstAt) return connectionString;
  const size_t maskFrom = userEnd + 1;
  if (maskFrom == lastAt) return connectionString;
  std::string masked = connectionString;
  masked.replace(offset + maskFrom, lastAt - maskFrom, kMask);
  return masked;
}

void ToJson(json::Writer& w, const Config& c) {
  w.BeginObject();
  w.Key("PORT");
  w.String(c.PORT);
  w.Key("DB");
  w.String(MaskPassword(c.DB));
  w.EndObject();
}

}  // namespace config
