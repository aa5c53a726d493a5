// The request context of one connection, reset for every request it carries.
// A response is committed by its first write; a later send fails unwritten.
//
// Thread-safety: one request at a time, on the connection's I/O thread; the
// key/value store takes a reader-writer lock, and the cancellation signal
// may be tested from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "locks/mutex.h"
#include "web/internal/request.h"
#include "web/request_context.h"

namespace web {

class RequestSignal;

// Writes answers by hand into a reused buffer: status line, Date, Content-Type
// (JSON answers only), Content-Length and, when the connection ends or is an
// HTTP/1.0 keep-alive, Connection; head and body go out in one gathered write.
class ConnectionRequestContext final : public RequestContext {
 public:
  // `peer` is the client's address as accepted.
  ConnectionRequestContext(boost::asio::ip::tcp::socket& socket,
                           const boost::asio::ip::tcp::endpoint& peer);
  ~ConnectionRequestContext() override;

  // Starts the request held in `request`, with `query` as its raw query;
  // `keepAlive` tells whether the connection stays open after it.
  void Reset(const Request& request, std::string_view query, bool keepAlive,
             std::optional<uint64_t> contentLength);
  // Ends the request: its cancellation signal fires, and buffers that it grew
  // past kIdleBufferCapacity are freed.
  void Finish();
  // Whether writing an answer failed (the connection is then unusable).
  bool WriteFailed() const { return writeFailed_; }
  // Whether the request has logged output that lies beyond the log's bound;
  // if so, it is to AwaitLogRoom before it goes on.
  bool LogFull() const;
  // Waits, suspended while its thread goes on, until the log has room for
  // what the request logged.
  boost::asio::awaitable<void> AwaitLogRoom();

  std::string_view Method() const override { return request_->Method(); }
  std::optional<std::string_view> Header(std::string_view name) const override {
    return request_->Header(name);
  }
  std::optional<uint64_t> ContentLength() const override { return contentLength_; }
  std::string_view Body() const override { return request_->Body(); }
  const QueryParams& Query() override;
  void Set(std::string_view key, std::any value) override;
  std::any Get(std::string_view key) const override;
  void Read(std::string_view key, const std::function<void(const std::any*)>& read) const override;
  const lookup::Context& LookupContext() const override { return lookupCtx_; }
  boost::asio::awaitable<errors::Error> SendJson(int status, std::string& body) override;
  boost::asio::awaitable<errors::Error> SendStatus(int status) override;
  bool Committed() const override { return committed_; }

 protected:
  std::string& ResponseBuffer() override { return responseBody_; }

 private:
  boost::asio::awaitable<errors::Error> Send(int status, const std::string* body, bool json);

  boost::asio::ip::tcp::socket& socket_;
  const boost::asio::ip::tcp::endpoint peer_;
  const Request* request_ = nullptr;
  std::string_view rawQuery_;
  std::optional<uint64_t> contentLength_;
  bool keepAlive_ = true;

  bool queryParsed_ = false;
  QueryParams query_;

  mutable locks::SharedMutex storeMu_;
  std::vector<std::pair<std::string, std::any>> store_ GUARDED_BY(storeMu_);

  std::shared_ptr<RequestSignal> signal_;
  lookup::Context lookupCtx_;

  // The thread's log mark (logging::Logger::Mark) when the request began.
  uint64_t logMark_ = 0;
  bool committed_ = false;
  bool writeFailed_ = false;
  std::string head_;
  std::string responseBody_;
};

}  // namespace web
