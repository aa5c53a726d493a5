#include "web/internal/connection_request_context.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include "logging/logger.h"
#include "web/internal/listen.h"

namespace web {

// Fires when handling ends, or when a test finds the client's connection
// closed: recv with MSG_PEEK sees the end of the stream or a reset, while
// bytes of a next, pipelined request leave it unfired. A test within
// kRecheck of one that found the connection open gives the same answer
// without asking the kernel again: the layers of one request each test
// before they go on, microseconds apart.
class RequestSignal final : public lookup::Signal {
 public:
  explicit RequestSignal(int fd) : fd_(fd) {}

  bool Fired() const override {
    if (fired_.load(std::memory_order_acquire)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - openAt_.load(std::memory_order_relaxed) < kRecheck) return false;
    char byte;
    const ssize_t n = recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Fire();
      return true;
    }
    openAt_.store(now, std::memory_order_relaxed);
    return false;
  }
  void Fire() const { fired_.store(true, std::memory_order_release); }
  void Rearm() {
    fired_.store(false, std::memory_order_relaxed);
    openAt_.store({}, std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::microseconds kRecheck{100};
  int fd_;
  mutable std::atomic<bool> fired_{false};
  // When a test last found the connection open.
  mutable std::atomic<std::chrono::steady_clock::time_point> openAt_{};
};

namespace {

// The Date header's value, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[32];
  thread_local size_t size = 0;
  const time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    tm utc;
    gmtime_r(&now, &utc);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {text, size};
}

void AppendNumber(std::string& out, uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  out.push_back(' ');
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  if (known == http::status::unknown) {
    out += "status code ";
    AppendNumber(out, static_cast<uint64_t>(status));
  } else {
    out += http::obsolete_reason(known);
  }
  out += "\r\n";
}

const errors::Error& AlreadyCommitted() {
  static const errors::Error err = errors::Error::New("response already committed");
  return err;
}

// The peer is the address known since accept: once the connection has
// failed, the socket no longer has one.
std::string WriteErrorText(const boost::asio::ip::tcp::socket& socket,
                           const boost::asio::ip::tcp::endpoint& remote,
                           const boost::system::error_code& ec) {
  boost::system::error_code ignored;
  const auto local = socket.local_endpoint(ignored);
  const std::string why = ec.category() == boost::system::system_category()
                              ? NetworkErrnoText(ec.value())
                              : ec.message();
  return "write tcp " + FormatAddress(local.data()) + "->" + FormatAddress(remote.data()) +
         ": write: " + why;
}

}  // namespace

ConnectionRequestContext::ConnectionRequestContext(boost::asio::ip::tcp::socket& socket,
                                                   const boost::asio::ip::tcp::endpoint& peer)
    : socket_(socket), peer_(peer) {}

ConnectionRequestContext::~ConnectionRequestContext() = default;

void ConnectionRequestContext::Reset(const Request& request, std::string_view query, bool keepAlive,
                                     std::optional<uint64_t> contentLength) {
  request_ = &request;
  rawQuery_ = query;
  keepAlive_ = keepAlive;
  contentLength_ = contentLength;
  queryParsed_ = false;
  {
    const locks::WriterLock lock(storeMu_);
    store_.clear();
  }
  committed_ = false;
  // A signal still held by a context of an earlier request stays fired; only
  // one that nobody else holds is re-armed.
  if (signal_ && signal_.use_count() == 1) {
    signal_->Rearm();
  } else {
    signal_ = std::make_shared<RequestSignal>(socket_.native_handle());
  }
  lookupCtx_ = lookup::Context(signal_);
  logMark_ = logging::Default().Mark();
}

void ConnectionRequestContext::Finish() {
  signal_->Fire();
  lookupCtx_ = lookup::Context();
  if (responseBody_.capacity() > kIdleBufferCapacity) std::string().swap(responseBody_);
  if (rawQuery_.size() > kIdleBufferCapacity) query_ = {};
}

const QueryParams& ConnectionRequestContext::Query() {
  if (!queryParsed_) {
    ParseQuery(rawQuery_, query_);
    queryParsed_ = true;
  }
  return query_;
}

void ConnectionRequestContext::Set(std::string_view key, std::any value) {
  const locks::WriterLock lock(storeMu_);
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  store_.emplace_back(std::string(key), std::move(value));
}

std::any ConnectionRequestContext::Get(std::string_view key) const {
  std::any value;
  Read(key, [&value](const std::any* found) {
    if (found != nullptr) value = *found;
  });
  return value;
}

void ConnectionRequestContext::Read(std::string_view key,
                                    const std::function<void(const std::any*)>& read) const {
  const locks::ReaderLock lock(storeMu_);
  for (const auto& [k, v] : store_) {
    if (k == key) return read(&v);
  }
  read(nullptr);
}

bool ConnectionRequestContext::LogFull() const {
  const logging::Logger& log = logging::Default();
  // The thread's output has not moved since the request began only when the
  // request logged nothing: from Reset to here, a request that never waits
  // runs alone on its thread. One that waited may also wait for what other
  // requests of its thread logged meanwhile.
  const uint64_t mark = log.Mark();
  return mark != logMark_ && !log.HasRoom(mark);
}

boost::asio::awaitable<void> ConnectionRequestContext::AwaitLogRoom() {
  logging::Logger& log = logging::Default();
  const uint64_t mark = log.Mark();
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&log, mark](auto handler) {
        const auto executor = boost::asio::get_associated_executor(handler);
        auto parked = std::make_shared<decltype(handler)>(std::move(handler));
        log.AwaitRoom(mark,
                      [executor, parked] { boost::asio::post(executor, std::move(*parked)); });
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<errors::Error> ConnectionRequestContext::SendJson(int status,
                                                                         std::string& body) {
  return Send(status, &body, true);
}

boost::asio::awaitable<errors::Error> ConnectionRequestContext::SendStatus(int status) {
  return Send(status, nullptr, false);
}

boost::asio::awaitable<errors::Error> ConnectionRequestContext::Send(int status,
                                                                     const std::string* body,
                                                                     bool json) {
  if (committed_) co_return AlreadyCommitted();
  committed_ = true;
  head_.clear();
  AppendStatusLine(head_, status);
  head_ += "Date: ";
  head_ += HttpDate();
  head_ += "\r\n";
  if (json) head_ += "Content-Type: application/json; charset=UTF-8\r\n";
  head_ += "Content-Length: ";
  AppendNumber(head_, body ? body->size() : 0);
  head_ += "\r\n";
  if (!keepAlive_) {
    head_ += "Connection: close\r\n";
  } else if (request_->Version() == 10) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  // A HEAD answer announces the body's length but carries none.
  const bool withBody = body != nullptr && request_->Method() != "HEAD";
  const std::array<boost::asio::const_buffer, 2> buffers = {
      boost::asio::buffer(head_),
      withBody ? boost::asio::buffer(*body) : boost::asio::const_buffer()};
  // The answer waits until the log has room for the request's records.
  if (LogFull()) co_await AwaitLogRoom();
  const auto [ec, written] = co_await boost::asio::async_write(
      socket_, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    writeFailed_ = true;
    co_return errors::Error::New(WriteErrorText(socket_, peer_, ec));
  }
  co_return errors::Error();
}

}  // namespace web
