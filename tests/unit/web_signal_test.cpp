#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "web/internal/connection_request_context.h"
#include "web/internal/request.h"

namespace {

using boost::asio::ip::tcp;

// A connected loopback pair: `server` as the HTTP layer holds it, `client` as the peer.
struct SocketPair {
  boost::asio::io_context io;
  tcp::socket server{io}, client{io};
  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

TEST(RequestSignal, FiresWhenTheClientClosesOrTheRequestEnds) {
  SocketPair pair;
  web::Request request;
  web::ConnectionRequestContext c(pair.server, pair.client.local_endpoint());

  c.Reset(request, "", true, 0);
  const lookup::Context first = c.LookupContext();
  EXPECT_FALSE(first.Cancelled());
  // Bytes of a next, pipelined request are no close.
  boost::asio::write(pair.client, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\n")));
  EXPECT_FALSE(first.Cancelled());
  c.Finish();
  EXPECT_TRUE(first.Cancelled());

  // A context of an earlier request stays fired; the next request starts unfired.
  c.Reset(request, "", true, 0);
  EXPECT_TRUE(first.Cancelled());
  EXPECT_FALSE(c.LookupContext().Cancelled());

  // The pipelined bytes, once read, leave only the close behind.
  char pending[64];
  pair.server.read_some(boost::asio::buffer(pending));
  pair.client.close();
  // A test within 100 µs of one that found the connection open repeats its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const lookup::Context second = c.LookupContext();
  EXPECT_TRUE(second.Cancelled());
  c.Finish();
}

TEST(RequestContextStore, IsEmptyForEveryRequest) {
  SocketPair pair;
  web::Request request;
  web::ConnectionRequestContext c(pair.server, pair.client.local_endpoint());
  c.Reset(request, "pretty&a=1", true, 0);
  c.Set("req-id", std::string("one"));
  c.Set("req-id", std::string("two"));
  EXPECT_EQ(std::any_cast<std::string>(c.Get("req-id")), "two");
  EXPECT_TRUE(c.Pretty());
  c.Finish();

  c.Reset(request, "a=2", true, 0);
  EXPECT_FALSE(c.Get("req-id").has_value());
  EXPECT_FALSE(c.Pretty());
  EXPECT_EQ(*c.Query().First("a"), "2");
  c.Finish();
}

}  // namespace
