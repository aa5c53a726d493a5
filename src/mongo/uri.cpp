#include "mongo/uri.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "text/decimal.h"
#include "text/escape.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace mongo {
namespace {

constexpr std::string_view kScheme = "mongodb://";
constexpr std::string_view kDefaultPort = ":27017";
constexpr size_t kMaxAppNameBytes = 128;
constexpr uint64_t kDefaultPoolLimit = 4096;
constexpr std::string_view kMask = "xxxxx";

// --- What may be password ---------------------------------------------------------------

// Where the option list of `rest` (the string after its scheme) begins when
// read generously for what may be password: at the first "?", unless that
// "?" follows a ":", comes before every "/" and "@", and an "@" follows it;
// then the "?" is most likely part of a password, and the list begins at the
// first "?" after the first "@". `rest.size()` when there is none.
size_t GenerousOptionsStart(std::string_view rest) {
  const size_t question = std::min(rest.find('?'), rest.size());
  const std::string_view before = rest.substr(0, question);
  const size_t firstAt = rest.find('@');
  if (firstAt == std::string_view::npos || firstAt < question ||
      before.find(':') == std::string_view::npos || before.find('/') != std::string_view::npos) {
    return question;
  }
  return std::min(rest.find('?', firstAt), rest.size());
}

// --- Whole numbers, truth values ----------------------------------------------------------

// Decimal with an optional sign, within the 64-bit range.
std::optional<int64_t> WholeNumber(std::string_view text) {
  const text::Decimal number = text::ReadDecimal(text);
  if (!number.ok()) return std::nullopt;
  return number.value;
}

std::optional<bool> TruthValue(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A whole number that may not be negative, into `out`.
errors::Error NonNegative(std::string_view key, std::string_view value, int64_t& out) {
  const std::optional<int64_t> number = WholeNumber(value);
  if (!number)
    return errors::Error::New("bad value for " + std::string(key) + ": " + std::string(value));
  if (*number < 0) {
    return errors::Error::New("bad value (negative) for " + std::string(key) + ": " +
                              std::string(value));
  }
  out = *number;
  return {};
}

// --- Options ------------------------------------------------------------------------------

struct Option {
  std::string_view key;
  std::string_view value;
};

std::optional<ReadMode> ReadModeNamed(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, ReadMode>, 5> kModes = {{
      {"primary", ReadMode::kPrimary},
      {"primaryPreferred", ReadMode::kPrimaryPreferred},
      {"secondary", ReadMode::kSecondary},
      {"secondaryPreferred", ReadMode::kSecondaryPreferred},
      {"nearest", ReadMode::kNearest},
  }};
  for (const auto& [modeName, mode] : kModes) {
    if (name == modeName) return mode;
  }
  return std::nullopt;
}

// "name:value,name:value" into one tag set.
std::optional<TagSet> ParseTagSet(std::string_view text) {
  TagSet tags;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view pair = text.substr(start, comma - start);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos || pair.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    tags.push_back({std::string(text::TrimSpace(pair.substr(0, colon))),
                    std::string(text::TrimSpace(pair.substr(colon + 1)))});
    if (comma == std::string_view::npos) return tags;
    start = comma + 1;
  }
}

errors::Error Unsupported(const Option& option) {
  return errors::Error::New("unsupported connection URL option: " + std::string(option.key) + "=" +
                            std::string(option.value));
}

errors::Error Apply(const Option& option, Settings& settings) {
  const std::string_view key = option.key;
  const std::string_view value = option.value;
  const auto bad = [&] {
    return errors::Error::New("bad value for " + std::string(key) + ": " + std::string(value));
  };
  if (key == "j") {
    settings.j = TruthValue(value);
    if (!settings.j) return bad();
  } else if (key == "w") {
    settings.w = value;
  } else if (key == "wtimeoutMS") {
    int64_t ms = 0;
    if (errors::Error err = NonNegative(key, value, ms)) return err;
    settings.wtimeoutMS = ms;
  } else if (key == "ssl") {
    // Anything but a true value leaves TLS as it was.
    if (TruthValue(value).value_or(false)) settings.ssl = true;
  } else if (key == "appName") {
    if (value.size() > kMaxAppNameBytes) {
      return errors::Error::New("appName too long, must be < 128 bytes: " + std::string(value));
    }
    settings.appName = value;
  } else if (key == "connect") {
    if (value == "direct") {
      settings.direct = true;
    } else if (value != "replicaSet") {
      return Unsupported(option);
    }
  } else if (key == "authSource") {
    settings.authSource = value;
  } else if (key == "authMechanism") {
    settings.authMechanism = value;
  } else if (key == "gssapiServiceName") {
    settings.gssapiServiceName = value;
  } else if (key == "replicaSet") {
    settings.replicaSet = value;
  } else if (key == "maxPoolSize") {
    const std::optional<int64_t> limit = WholeNumber(value);
    if (!limit) return bad();
    settings.maxPoolSize = *limit;
  } else if (key == "minPoolSize") {
    return NonNegative(key, value, settings.minPoolSize);
  } else if (key == "maxIdleTimeMS") {
    return NonNegative(key, value, settings.maxIdleTimeMS);
  } else if (key == "readPreference") {
    const std::optional<ReadMode> mode = ReadModeNamed(value);
    if (!mode) return bad();
    settings.readPreference = *mode;
  } else if (key == "readPreferenceTags") {
    std::optional<TagSet> tags = ParseTagSet(value);
    if (!tags) return bad();
    settings.readPreferenceTags.push_back(std::move(*tags));
  } else {
    return Unsupported(option);
  }
  return {};
}

// Splits the option list at "&" and ";", skipping empty items.
errors::Result<std::vector<Option>> SplitOptions(std::string_view list) {
  std::vector<Option> options;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of("&;", start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = list.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == item.size()) {
      return errors::Error::New("connection option must be key=value: " + std::string(item));
    }
    options.push_back({item.substr(0, equals), item.substr(equals + 1)});
  }
  return options;
}

}  // namespace

std::string Settings::DefaultDatabase() const { return database.empty() ? "test" : database; }

std::string Settings::Mechanism() const {
  if (authMechanism.empty()) return "SCRAM-SHA-1";
  if (authMechanism == "MONGO-CR") return "MONGODB-CR";
  return authMechanism;
}

std::string Settings::AuthDatabase() const {
  if (!authSource.empty()) return authSource;
  if (authMechanism == "GSSAPI" || authMechanism == "PLAIN" || authMechanism == "MONGODB-X509") {
    return "$external";
  }
  return database.empty() ? "admin" : database;
}

std::optional<uint64_t> Settings::PoolLimit() const {
  if (maxPoolSize < 0) return std::nullopt;
  if (maxPoolSize == 0) return kDefaultPoolLimit;
  return static_cast<uint64_t>(maxPoolSize);
}

errors::Result<Settings> ParseConnectionString(std::string_view uri) {
  Settings settings;
  if (uri.starts_with(kScheme)) uri.remove_prefix(kScheme.size());

  std::string list;  // the options' text, which `options` views
  std::vector<Option> options;
  if (const size_t question = uri.find('?'); question != std::string_view::npos) {
    list = uri.substr(question + 1);
    // When the "?" may lie in a password, so may all up to the last "@":
    // masked, so that no failure's text can show it.
    if (GenerousOptionsStart(uri) != question) list.replace(0, list.rfind('@'), kMask);
    auto split = SplitOptions(list);
    if (!split.ok()) return split.error();
    options = std::move(*split);
    uri = uri.substr(0, question);
  }

  if (const size_t at = uri.find('@'); at != std::string_view::npos) {
    const std::string_view userInfo = uri.substr(0, at);
    uri.remove_prefix(at + 1);
    const size_t colon = userInfo.find(':');
    const std::string_view rawUser = userInfo.substr(0, colon);
    if (rawUser.empty())
      return errors::Error::New("credentials must be provided as user:pass@host");
    // Query-component decoding: "+" is a blank, "%XX" a byte.
    if (text::Unescape(rawUser, settings.user, true)) {
      return errors::Error::New("cannot unescape username in URL: " + text::Quote(rawUser));
    }
    if (colon != std::string_view::npos &&
        text::Unescape(userInfo.substr(colon + 1), settings.password, true)) {
      return errors::Error::New("cannot unescape password in URL");
    }
  }

  if (const size_t slash = uri.find('/'); slash != std::string_view::npos) {
    settings.database = uri.substr(slash + 1);
    uri = uri.substr(0, slash);
  }

  size_t start = 0;
  while (true) {
    const size_t comma = uri.find(',', start);
    std::string host(uri.substr(start, comma - start));
    const size_t last = host.find_last_of("]:");
    if (last == std::string::npos || host[last] != ':') host += kDefaultPort;
    settings.hosts.push_back(std::move(host));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }

  for (const Option& option : options) {
    if (errors::Error err = Apply(option, settings)) return err;
  }
  if (!settings.readPreferenceTags.empty() && settings.readPreference == ReadMode::kPrimary) {
    return errors::Error::New(
        "readPreferenceTagSet may not be specified when readPreference is primary");
  }
  return settings;
}

std::string MaskPassword(std::string_view uri) {
  std::string_view rest = uri;
  size_t offset = 0;
  if (rest.starts_with(kScheme)) offset = kScheme.size();
  rest = rest.substr(offset);
  rest = rest.substr(0, GenerousOptionsStart(rest));
  const size_t firstAt = rest.find('@');
  if (firstAt == std::string_view::npos) return std::string(uri);
  // A second "@" is most likely one the operator did not write as "%40", so
  // the password may run on to the last "@": everything after the user name
  // up to there is masked, though the reader takes less as the password.
  const size_t lastAt = rest.rfind('@');
  const size_t colon = rest.substr(0, firstAt).find(':');
  const size_t userEnd = colon != std::string_view::npos ? colon : firstAt;
  const size_t maskFrom = userEnd + 1;
  if ((colon == std::string_view::npos && lastAt == firstAt) || maskFrom == lastAt) {
    return std::string(uri);
  }
  std::string masked(uri);
  masked.replace(offset + maskFrom, lastAt - maskFrom, kMask);
  return masked;
}

}  // namespace mongo
