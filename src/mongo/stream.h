// The driver's connections over sockets of our own, so that a query run on a
// fiber (fiber/fiber.h) waits for its server on the event loop instead of
// blocking the thread.
//
// `StreamInitiator` is a driver stream initiator for plain TCP: it leaves the
// event loop first (name resolution and connecting block), connects as the
// driver's own initiator does (same options, time-out and failure texts) and
// returns a buffered stream over a socket whose reads and writes, on a fiber
// on a loop, wait through fiber::Channel; anywhere else they wait in poll(2)
// as the driver's own sockets do. TLS connections keep the driver's own
// initiator.
#pragma once

#include <mongoc/mongoc.h>

namespace mongo {

mongoc_stream_t* StreamInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                 void* unused, bson_error_t* error);

}  // namespace mongo
