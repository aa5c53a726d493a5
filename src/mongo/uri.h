// The connection-string reader: turns the operator's `DB` text into plain
// `Settings`, with no driver involved, or fails with the exact text that the
// operator reads in the start-up panic record.
//
// Form: [mongodb://][user[:pass]@]host[:port][,host[:port]...][/database][?key=value[&|;...]]
//
// Thread-safety: pure functions over values; call them from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace mongo {

enum class ReadMode { kPrimary, kPrimaryPreferred, kSecondary, kSecondaryPreferred, kNearest };

struct Tag {
  std::string name;
  std::string value;
  friend bool operator==(const Tag&, const Tag&) = default;
};
using TagSet = std::vector<Tag>;

struct Settings {
  std::vector<std::string> hosts{};  // "host:port", ":27017" appended where no port was given
  std::string database{};            // as named in the string; empty when not named
  std::string user{};                // decoded; empty means nothing is authenticated
  std::string password{};            // decoded

  // Options, as given (a key that occurs again overrides the earlier value).
  std::optional<bool> j{};
  std::string w{};
  std::optional<int64_t> wtimeoutMS{};
  bool ssl = false;     // only ever switched on
  bool direct = false;  // connect=direct; only ever switched on
  std::string appName{};
  std::string authSource{};  // empty when not given (an empty value is no option)
  std::string authMechanism{};
  std::string gssapiServiceName{};
  std::string replicaSet{};
  int64_t maxPoolSize = 0;
  int64_t minPoolSize = 0;
  int64_t maxIdleTimeMS = 0;
  ReadMode readPreference = ReadMode::kPrimary;
  std::vector<TagSet> readPreferenceTags{};

  // The database that queries use: the one named, else "test".
  std::string DefaultDatabase() const;
  // The mechanism a login uses: "SCRAM-SHA-1" when none is named,
  // "MONGODB-CR" for its alias "MONGO-CR", else the name as given.
  std::string Mechanism() const;
  // Where the credential is checked: "authSource", else "$external" for the
  // mechanisms that live outside the server's own user store, else the
  // database named, else "admin".
  std::string AuthDatabase() const;
  // The most sockets in use per server: 4096 unless "maxPoolSize" says
  // otherwise; nullopt when a negative "maxPoolSize" lifts the limit.
  std::optional<uint64_t> PoolLimit() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reads `uri`; the settings, or the failure with its operator-facing text.
// A failure's text never shows what `MaskPassword` masks.
errors::Result<Settings> ParseConnectionString(std::string_view uri);

// `uri` with what may be the password of its user information replaced by
// "xxxxx"; everything else, and a string without a password, unchanged. It
// follows the reading of `ParseConnectionString`, and where that reading
// would not stand (an option that it refuses, a port that is no number) and
// an "@" stands after the "?", it takes the "?" for part of a raw password. What may be
// password runs from after the user name's ":" up to the last "@" of the
// user information so read, so that an "@", "?" or "/" written raw in a
// password stays hidden. Every place that writes a connection string writes
// it through this function.
std::string MaskPassword(std::string_view uri);

}  // namespace mongo
