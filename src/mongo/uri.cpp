#include "mongo/uri.h"

#include <algorithm>
#include <array>
#include <functional>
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

// --- Echoing the operator's text ---------------------------------------------------------

// [begin, end) of the string after its scheme: what may be password.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool empty() const { return begin >= end; }
};

// Copies parts of `rest` (the string after its scheme) into failure texts,
// with what lies in `secret` masked.
class Shown {
 public:
  Shown(std::string_view rest, Span secret) : rest_(rest), secret_(secret) {}

  // `part`, a view into `rest`, with its overlap with the secret masked.
  std::string operator()(std::string_view part) const {
    if (secret_.empty()) return std::string(part);
    const std::less<const char*> before;
    const char* const from = rest_.data() + secret_.begin;
    const char* const to = rest_.data() + secret_.end;
    const char* const first = part.data();
    const char* const last = part.data() + part.size();
    if (!before(first, to) || !before(from, last)) return std::string(part);
    std::string shown;
    if (before(first, from)) shown.append(first, from);
    shown += kMask;
    if (before(to, last)) shown.append(to, last);
    return shown;
  }

 private:
  std::string_view rest_;
  Span secret_;
};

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
errors::Error NonNegative(std::string_view key, std::string_view value, const Shown& shown,
                          int64_t& out) {
  const std::optional<int64_t> number = WholeNumber(value);
  if (!number) return errors::Error::New("bad value for " + std::string(key) + ": " + shown(value));
  if (*number < 0) {
    return errors::Error::New("bad value (negative) for " + std::string(key) + ": " + shown(value));
  }
  out = *number;
  return {};
}

// --- Options ------------------------------------------------------------------------------

struct Option {
  std::string_view item;  // "key=value"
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

errors::Error Unsupported(const Option& option, const Shown& shown) {
  return errors::Error::New("unsupported connection URL option: " + shown(option.item));
}

errors::Error Apply(const Option& option, const Shown& shown, Settings& settings) {
  const std::string_view key = option.key;
  const std::string_view value = option.value;
  const auto bad = [&] {
    return errors::Error::New("bad value for " + std::string(key) + ": " + shown(value));
  };
  if (key == "j") {
    settings.j = TruthValue(value);
    if (!settings.j) return bad();
  } else if (key == "w") {
    settings.w = value;
  } else if (key == "wtimeoutMS") {
    int64_t ms = 0;
    if (errors::Error err = NonNegative(key, value, shown, ms)) return err;
    settings.wtimeoutMS = ms;
  } else if (key == "ssl") {
    // A typo must not turn TLS off and send credentials in the clear.
    const std::optional<bool> tls = TruthValue(value);
    if (!tls) return bad();
    if (*tls) settings.ssl = true;
  } else if (key == "appName") {
    if (value.size() > kMaxAppNameBytes) {
      return errors::Error::New("appName too long, must be < 128 bytes: " + shown(value));
    }
    settings.appName = value;
  } else if (key == "connect") {
    if (value == "direct") {
      settings.direct = true;
    } else if (value != "replicaSet") {
      return Unsupported(option, shown);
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
    return NonNegative(key, value, shown, settings.minPoolSize);
  } else if (key == "maxIdleTimeMS") {
    return NonNegative(key, value, shown, settings.maxIdleTimeMS);
  } else if (key == "readPreference") {
    const std::optional<ReadMode> mode = ReadModeNamed(value);
    if (!mode) return bad();
    settings.readPreference = *mode;
  } else if (key == "readPreferenceTags") {
    std::optional<TagSet> tags = ParseTagSet(value);
    if (!tags) return bad();
    settings.readPreferenceTags.push_back(std::move(*tags));
  } else {
    return Unsupported(option, shown);
  }
  return {};
}

// Splits the option list at "&" and ";", skipping empty items.
errors::Result<std::vector<Option>> SplitOptions(std::string_view list, const Shown& shown) {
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
      return errors::Error::New("connection option must be key=value: " + shown(item));
    }
    options.push_back({item, item.substr(0, equals), item.substr(equals + 1)});
  }
  return options;
}

// `rest`, the string after its scheme, cut as the reader cuts it: options
// after the first "?", user information before the first "@" ahead of
// them, then the database after the first "/", then the hosts.
struct Parts {
  std::vector<Option> options;
  std::optional<std::string_view> userInfo;
  std::string_view database;
  std::vector<std::string> hosts;  // ":27017" appended where no port was given
};

// Fails only for an option item that is no key=value.
errors::Result<Parts> Cut(std::string_view rest, const Shown& shown) {
  Parts parts;
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    auto split = SplitOptions(rest.substr(question + 1), shown);
    if (!split.ok()) return split.error();
    parts.options = std::move(*split);
    rest = rest.substr(0, question);
  }
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    parts.userInfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    parts.database = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  size_t start = 0;
  while (true) {
    const size_t comma = rest.find(',', start);
    std::string host(rest.substr(start, comma - start));
    const size_t last = host.find_last_of("]:");
    if (last == std::string::npos || host[last] != ':') host += kDefaultPort;
    parts.hosts.push_back(std::move(host));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The reader's reading of `rest`; failure texts show the operator's text
// through `shown`.
errors::Result<Settings> Read(std::string_view rest, const Shown& shown) {
  errors::Result<Parts> cut = Cut(rest, shown);
  if (!cut.ok()) return cut.error();
  Parts& parts = *cut;
  Settings settings;
  if (parts.userInfo) {
    const std::string_view userInfo = *parts.userInfo;
    const size_t colon = userInfo.find(':');
    const std::string_view rawUser = userInfo.substr(0, colon);
    if (rawUser.empty())
      return errors::Error::New("credentials must be provided as user:pass@host");
    // Query-component decoding: "+" is a blank, "%XX" a byte.
    if (text::Unescape(rawUser, settings.user, true)) {
      return errors::Error::New("cannot unescape username in URL: " + text::Quote(shown(rawUser)));
    }
    if (colon != std::string_view::npos &&
        text::Unescape(userInfo.substr(colon + 1), settings.password, true)) {
      return errors::Error::New("cannot unescape password in URL");
    }
  }
  settings.database = parts.database;
  settings.hosts = std::move(parts.hosts);
  for (const Option& option : parts.options) {
    if (errors::Error err = Apply(option, shown, settings)) return err;
  }
  if (!settings.readPreferenceTags.empty() && settings.readPreference == ReadMode::kPrimary) {
    return errors::Error::New(
        "readPreferenceTagSet may not be specified when readPreference is primary");
  }
  return settings;
}

// Whether the reader's cut of `rest` is one an operator means: every option
// is key=value with a key and a value that the reader takes, and every
// host's port is a number.
bool CutStands(std::string_view rest) {
  const Shown plain(rest, {});
  const errors::Result<Parts> cut = Cut(rest, plain);
  if (!cut.ok()) return false;
  Settings scratch;
  for (const Option& option : cut->options) {
    if (Apply(option, plain, scratch)) return false;
  }
  return std::all_of(cut->hosts.begin(), cut->hosts.end(), [](const std::string& host) {
    const std::string_view port = std::string_view(host).substr(host.rfind(':') + 1);
    return !port.empty() &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

// What of `rest`, the string after its scheme, may be password: from after
// the user name (and the ":" that ends it, else the first "@") up to the end
// of the user information. The reader ends the user information at the
// first "@" before the first "?"; read for what may be password, it runs on
// to the last "@" before that "?" (an "@" the operator did not write as
// "%40"). When an "@" follows the "?" and the reader's cut does not
// stand, the "?" is most likely in the password (written raw, not as "%3F"):
// the user information then runs on to the last "@" before the next "?"
// after that "@".
Span SecretSpan(std::string_view rest) {
  constexpr size_t npos = std::string_view::npos;
  const size_t question = std::min(rest.find('?'), rest.size());
  size_t end = rest.substr(0, question).rfind('@');
  if (const size_t later = rest.find('@', question); later != npos && !CutStands(rest)) {
    end = rest.substr(0, std::min(rest.find('?', later), rest.size())).rfind('@');
  }
  if (end == npos) return {};
  const size_t firstAt = rest.find('@');
  const size_t colon = rest.substr(0, firstAt).find(':');
  const size_t begin = (colon != npos ? colon : firstAt) + 1;
  return {begin, std::max(begin, end)};
}

std::string_view AfterScheme(std::string_view uri) {
  if (uri.starts_with(kScheme)) uri.remove_prefix(kScheme.size());
  return uri;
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
  const std::string_view rest = AfterScheme(uri);
  return Read(rest, Shown(rest, SecretSpan(rest)));
}

std::string MaskPassword(std::string_view uri) {
  const std::string_view rest = AfterScheme(uri);
  const Span secret = SecretSpan(rest);
  std::string masked(uri);
  if (!secret.empty()) {
    const size_t offset = uri.size() - rest.size();
    masked.replace(offset + secret.begin, secret.end - secret.begin, kMask);
  }
  return masked;
}

}  // namespace mongo
