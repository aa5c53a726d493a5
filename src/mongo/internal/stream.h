// The driver's connections over sockets of our own, so that a query on a
// fiber waits for its server on the event loop, TLS included, and so that
// no reply reaches the driver before its framing is checked.
//
// Thread-safety: a stream is used by one thread at a time, as the driver's
// own streams are.
#pragma once

#include <mongoc/mongoc.h>

#include <optional>

#include "mongo/internal/plain.h"

namespace mongo {

// How a session's clients connect; handed to the initiator as its data.
struct StreamSettings {
  bool tls = false;
  // A PLAIN login that each new connection makes itself (plain.h).
  std::optional<PlainCredential> plain{};
};

// `StreamInitiator` is a driver stream initiator: it resolves the host (on a
// pool thread when the host is a name rather than an address), connects
// without blocking, with the driver's options, time-out and failure texts,
// and returns a stream over a socket whose reads and writes, on a
// fiber, wait through fiber::Channel; anywhere else they wait in poll(2) as
// the driver's own sockets do. With TLS, the driver's TLS stream runs over
// that socket, verifying the server as the driver's own connections do.
//
// Every reply on the stream passes CheckReplies.
//
// `data` is the session's `StreamSettings`.
mongoc_stream_t* StreamInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                 void* data, bson_error_t* error);

// The stream over `fd`, a connected non-blocking socket (owned), as
// StreamInitiator makes it: with a read-ahead (a read of fewer than 1 KiB
// fills one of 1 KiB, which serves the reads after it) or, for TLS, without.
mongoc_stream_t* NewStream(int fd, bool readsAhead);

// `base` (owned) as a stream whose reads hand over a reply only once it is
// whole (intact.h: WholeReply; an OP_REPLY only to an OP_QUERY written on it,
// an OP_MSG to anything else), and a broken one only as its replacement
// (ReplaceBrokenReply), so that no driver routine ever parses a document
// whose framing is broken and the command fails as corrupted. Reads never go
// past the reply being read; a broken reply too short to be replaced fails
// the read.
mongoc_stream_t* CheckReplies(mongoc_stream_t* base);

}  // namespace mongo
