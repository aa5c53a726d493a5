// The PLAIN login on a database of the operator's choice. The driver sends
// PLAIN to "$external" whatever "authSource" says; a credential whose
// authentication database is another one logs in here instead, on each new
// connection of the service's clients, before the driver's own handshake.
//
// Thread-safety: `LogInPlain` works on the stream it is given only; call it
// from any thread, one call per stream at a time.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <string>

namespace mongo {

struct PlainCredential {
  std::string user;
  std::string password;
  std::string database;  // where the login goes: "authSource"
};

// Runs saslStart with the mechanism PLAIN for `credential` on `stream`, the
// request and the reply each within `timeoutMs`. False with `error` set when
// the server refuses (the server's message, in the driver's authentication
// error) or the connection fails.
bool LogInPlain(mongoc_stream_t* stream, const PlainCredential& credential, int32_t timeoutMs,
                bson_error_t* error);

}  // namespace mongo
