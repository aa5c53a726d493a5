// Dialling: connection-string settings handed to the driver, then a ping.
#include "mongo/internal/dial.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mongo/internal/session.h"
#include "mongo/uri.h"
#include "text/decimal.h"

namespace mongo {
namespace {

constexpr int32_t kTimeoutMs = 10000;

using Uri = std::unique_ptr<mongoc_uri_t, DriverDeleter<mongoc_uri_t, mongoc_uri_destroy>>;
using Pool = std::unique_ptr<mongoc_client_pool_t,
                             DriverDeleter<mongoc_client_pool_t, mongoc_client_pool_destroy>>;

// The driver, once loaded, keeps its statistics counters in a shared-memory
// file named after the process ID, /dev/shm/mongoc-<pid>, and removes it only
// at a clean exit: every process that ends abnormally (a start-up panic, a
// kill) would leave one behind, and a later process that gets the same ID
// would find the name taken (and warn on standard error). Nothing outside the
// process reads the counters, so the name is removed as soon as the program
// starts, after the driver's own start-up when it was loaded; the mapping
// stays valid until exit.
bool RemoveCounterFile() {
  const std::string name = "/mongoc-" + std::to_string(getpid());
  shm_unlink(name.c_str());
  return true;
}
[[maybe_unused]] const bool counterFileRemoved = RemoveCounterFile();

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver logs warnings (failed logins, deprecated options) on its
    // own; our log carries only our records. Without a handler it does not
    // even format them.
    mongoc_log_set_handler(nullptr, nullptr);
    mongoc_init();
    RemoveCounterFile();
  });
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsAddressV6Char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

// "host:port" as the driver's connection string takes it, or empty for an
// address that names no reachable server (a bad port, a malformed host).
// An empty host is the local host, as for a listener.
std::string SeedAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = address.substr(0, colon);
  const std::string_view portText = address.substr(colon + 1);
  const text::Decimal port = text::ReadDecimal(portText, {.sign = false, .min = 1, .max = 65535});
  if (!port.ok()) return {};
  if (host.empty()) {
    host = "127.0.0.1";
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (!std::all_of(host.begin() + 1, host.end() - 1, IsAddressV6Char)) return {};
  } else if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) {
    return {};
  }
  return std::string(host) + ":" + std::to_string(port.value);
}

mongoc_read_mode_t DriverReadMode(ReadMode mode) {
  switch (mode) {
    case ReadMode::kPrimary:
      return MONGOC_READ_PRIMARY;
    case ReadMode::kPrimaryPreferred:
      return MONGOC_READ_PRIMARY_PREFERRED;
    case ReadMode::kSecondary:
      return MONGOC_READ_SECONDARY;
    case ReadMode::kSecondaryPreferred:
      return MONGOC_READ_SECONDARY_PREFERRED;
    case ReadMode::kNearest:
      return MONGOC_READ_NEAREST;
  }
  return MONGOC_READ_PRIMARY;
}

ReadPrefs DriverReadPrefs(const Settings& settings) {
  ReadPrefs prefs(mongoc_read_prefs_new(DriverReadMode(settings.readPreference)));
  for (const TagSet& set : settings.readPreferenceTags) {
    bson_t tags = BSON_INITIALIZER;
    for (const Tag& tag : set) {
      bson_append_utf8(&tags, tag.name.data(), static_cast<int>(tag.name.size()), tag.value.data(),
                       static_cast<int>(tag.value.size()));
    }
    mongoc_read_prefs_add_tag(prefs.get(), &tags);
    bson_destroy(&tags);
  }
  return prefs;
}

// A PLAIN login on a database other than "$external", which the driver
// cannot make: the service's connections make it themselves (plain.h).
std::optional<PlainCredential> OwnPlainLogin(const Settings& settings) {
  if (settings.user.empty() || settings.Mechanism() != "PLAIN" ||
      settings.AuthDatabase() == "$external") {
    return std::nullopt;
  }
  return PlainCredential{settings.user, settings.password, settings.AuthDatabase()};
}

// The credential's part of the driver settings; none for a login of the
// service's own.
errors::Error SetCredential(const Settings& settings, mongoc_uri_t* uri) {
  const std::string mechanism = settings.Mechanism();
  if (mechanism != "SCRAM-SHA-1" && mechanism != "MONGODB-CR" && mechanism != "PLAIN" &&
      mechanism != "MONGODB-X509") {
    return errors::Error::New("unsupported authentication mechanism: " + mechanism);
  }
  // Without TLS there is no client certificate to log in with (and the driver
  // would crash trying).
  if (mechanism == "MONGODB-X509" && !settings.ssl) {
    return errors::Error::New("authentication mechanism MONGODB-X509 requires ssl=true");
  }
  // The driver takes C strings, which a NUL byte would cut short.
  const auto usable = [](const std::string& text) {
    return text.find('\0') == std::string::npos &&
           bson_utf8_validate(text.data(), text.size(), false);
  };
  if (!usable(settings.user) || !usable(settings.password)) {
    return errors::Error::New("user name and password must be UTF-8 without NUL bytes");
  }
  if (OwnPlainLogin(settings)) return {};
  mongoc_uri_set_username(uri, settings.user.c_str());
  mongoc_uri_set_password(uri, settings.password.c_str());
  if (!mongoc_uri_set_auth_source(uri, settings.AuthDatabase().c_str()) ||
      !mongoc_uri_set_auth_mechanism(uri, mechanism.c_str())) {
    return errors::Error::New("authentication database must be UTF-8: " + settings.AuthDatabase());
  }
  return {};
}

// The driver's connection settings for `settings` and its seed list.
errors::Result<Uri> DriverUri(const Settings& settings, const std::vector<std::string>& seeds) {
  std::string text = "mongodb://";
  for (size_t i = 0; i < seeds.size(); ++i) text += (i == 0 ? "" : ",") + seeds[i];
  text += "/";
  bson_error_t error;
  Uri uri(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!uri) return errors::Error::New(error.message);

  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kTimeoutMs);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, kTimeoutMs);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kTimeoutMs);
  // The pool keeps one client of its own and destroys any further one given
  // back: the service keeps its idle clients itself and gives back only
  // those it means to free (IdleClients::Trim). libmongoc 1.30 deprecates
  // the option for doing just that (its log says so, which InitDriver
  // silences); no other call frees a pooled client.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MINPOOLSIZE, 1);
  // Each query is one attempt.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_RETRYREADS, false);
  // The driver connects straight to a lone seed unless told otherwise; only
  // connect=direct may skip discovery. It cannot connect directly to
  // several seeds, so they are discovered like any others.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION,
                                settings.direct && seeds.size() == 1);
  if (settings.ssl) mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_TLS, true);
  if (!settings.appName.empty() && !mongoc_uri_set_appname(uri.get(), settings.appName.c_str())) {
    return errors::Error::New("appName must be UTF-8: " + settings.appName);
  }
  if (!settings.replicaSet.empty() &&
      !mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET,
                                     settings.replicaSet.c_str())) {
    return errors::Error::New("replicaSet must be UTF-8: " + settings.replicaSet);
  }
  if (!settings.user.empty()) {
    if (errors::Error err = SetCredential(settings, uri.get())) return err;
  }
  mongoc_uri_set_read_prefs_t(uri.get(), DriverReadPrefs(settings).get());
  return uri;
}

constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
// The most lookups that hold a client (and a fiber's stack) at once, whatever
// the pool allows: 4096 stacks reserve 1.3 GB of address space and commit
// about 16 KiB each in use; further lookups wait their turn without a stack.
constexpr uint32_t kMostLookups = 4096;
// The most of those clients that may be cold (about to connect) at once.
// Against a server that accepts connections but never answers, each attempt
// holds its client, connection state and stack (about 35 KiB) for up to the
// 10 s bounds, and a burst of them costs its loop a connect each; 32 keep that
// to about 1 MB and short bursts, while a server that answers turns them warm
// within a round trip or two, and warm clients are handed out without a limit.
constexpr uint32_t kMostConnecting = 32;

// A negative limit lifts it: the largest the driver takes.
uint32_t DriverPoolLimit(const Settings& settings) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(settings.PoolLimit().value_or(kNoLimit), kNoLimit));
}

// A longer idle time (a year) is as good as never, and would leave the clock's range.
constexpr int64_t kLongestIdleMs = int64_t{365} * 24 * 3600 * 1000;

// Which idle clients, each with its connection, are closed: with
// "maxIdleTimeMS", those idle that long beyond "minPoolSize" of them; else
// the service's own choice (ClientTrimming).
ClientTrimming IdleTrimming(const Settings& settings) {
  ClientTrimming trimming;
  if (settings.maxIdleTimeMS > 0) {
    trimming.idle = std::chrono::milliseconds(std::min(settings.maxIdleTimeMS, kLongestIdleMs));
    trimming.floor = static_cast<size_t>(settings.minPoolSize);
  }
  return trimming;
}

// Keeps the session's view of the servers up to date; called by the
// driver's threads whenever it changes.
void TopologyChanged(const mongoc_apm_topology_changed_t* event) {
  auto* session = static_cast<DB::Session*>(mongoc_apm_topology_changed_get_context(event));
  session->topology->Changed(mongoc_apm_topology_changed_get_new_description(event));
}

// Runs { ping: 1 } on "admin" on any server that discovery found.
errors::Error Ping(const DB::Session& session) {
  PooledClient client(session);
  const ReadPrefs anyServer(mongoc_read_prefs_new(MONGOC_READ_NEAREST));
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_client_command_simple(client.get(), "admin", &ping, anyServer.get(), &reply, &error);
  errors::Error err = ok ? errors::Error() : session.Failure(error, &reply);
  bson_destroy(&reply);
  bson_destroy(&ping);
  return err;
}

}  // namespace

errors::Result<std::shared_ptr<DB::Session>> Dial(std::string_view connectionString) {
  auto settingsResult = ParseConnectionString(connectionString);
  if (!settingsResult.ok()) return settingsResult.error();
  auto& settings = *settingsResult;
  std::vector<std::string> seeds;
  for (const std::string& host : settings.hosts) {
    if (std::string seed = SeedAddress(host); !seed.empty()) seeds.push_back(std::move(seed));
  }
  if (seeds.empty()) return errors::Error::New("no reachable servers");

  InitDriver();
  auto uriResult = DriverUri(settings, seeds);
  if (!uriResult.ok()) return uriResult.error();
  auto& uri = *uriResult;
  bson_error_t error;
  Pool pool(mongoc_client_pool_new_with_error(uri.get(), &error));
  if (!pool) return errors::Error::New(error.message);
  mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
  // The finds' clients, and one more that only ever asks the driver to choose
  // a server (it never connects).
  const uint32_t limit = DriverPoolLimit(settings);
  mongoc_client_pool_max_size(pool.get(), limit == kNoLimit ? limit : limit + 1);

  const bool scramLogin = !settings.user.empty() && settings.Mechanism() == "SCRAM-SHA-1";
  auto session = std::make_shared<DB::Session>(
      pool.release(), std::min(limit, kMostLookups), kMostConnecting, IdleTrimming(settings),
      settings.DefaultDatabase(), scramLogin,
      StreamSettings{.tls = settings.ssl, .plain = OwnPlainLogin(settings)});
  session->topology = std::make_unique<Topology>(DriverReadPrefs(settings));
  mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_topology_changed_cb(callbacks, TopologyChanged);
  mongoc_client_pool_set_apm_callbacks(session->pool, callbacks, session.get());
  mongoc_apm_callbacks_destroy(callbacks);
  session->prober = mongoc_client_pool_pop(session->pool);  // starts the driver's monitors
  session->topology->SetProber(session->prober);
  if (errors::Error pingErr = Ping(*session)) return pingErr;
  return session;
}

}  // namespace mongo
