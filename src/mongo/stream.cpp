#include "mongo/internal/stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bson/walk.h"
#include "fiber/fiber.h"
#include "mongo/internal/intact.h"

namespace mongo {
namespace {

using bson::ReadLe32;

// A stream type of our own, distinct from the driver's (socket 1 to TLS 5).
constexpr int kStreamType = 0x6675;
// The driver's keep-alive settings for its sockets.
constexpr int kKeepIdleSeconds = 120, kKeepIntervalSeconds = 10, kKeepCount = 9;

// Reads of fewer bytes than this (a reply's length, a short reply) fill a
// buffer of this size and are served from it, so that a short reply comes in
// one recv(2); longer ones read straight into the caller's buffers.
constexpr size_t kReadAhead = 1024;

struct Socket {
  mongoc_stream_t vtable;  // first: the driver sees a mongoc_stream_t
  int fd;
  int lastErrno;
  fiber::Channel channel;
  // Under TLS the driver's TLS layer reads whole records itself, and bytes
  // kept here would be hidden from its waits for the socket to be readable.
  bool readsAhead;
  size_t aheadAt = 0;   // the first byte read ahead and not yet handed over
  size_t aheadEnd = 0;  // one past the last
  std::array<char, kReadAhead> ahead;
  Socket(int fd, bool readsAhead)
      : vtable(), fd(fd), lastErrno(0), channel(fd), readsAhead(readsAhead) {}
};

Socket* Of(mongoc_stream_t* stream) { return reinterpret_cast<Socket*>(stream); }

// Every time-out that the driver hands these sockets comes in here, in its
// own terms: milliseconds from the call, negative for none, and 0 for "do
// not wait", where a read or write that cannot go on at once fails with
// EAGAIN (which the driver, its TLS layer included, tries again), not as
// timed out. Any other time-out that runs out fails the call with ETIMEDOUT.
class DriverTimeout {
 public:
  explicit DriverTimeout(int32_t timeoutMs)
      : noWait_(timeoutMs == 0),
        deadline_(timeoutMs < 0 ? fiber::Deadline::Never()
                                : fiber::Deadline::In(std::chrono::milliseconds(timeoutMs))) {}
  fiber::Deadline deadline() const { return deadline_; }
  // `error`, of a socket operation until `deadline()`, as the driver reads it.
  int Errno(int error) const { return noWait_ && error == ETIMEDOUT ? EAGAIN : error; }

 private:
  bool noWait_;
  fiber::Deadline deadline_;
};

// Moves the buffers from `cur` on past `n` bytes written into them.
void Advance(mongoc_iovec_t* iov, size_t iovcnt, size_t& cur, size_t n) {
  while (cur < iovcnt && n >= iov[cur].iov_len) n -= iov[cur++].iov_len;
  if (cur == iovcnt) return;
  iov[cur].iov_base = static_cast<char*>(iov[cur].iov_base) + n;
  iov[cur].iov_len -= n;
}

// Hands what was read ahead over to the buffers from `cur` on; the bytes handed.
size_t TakeAhead(Socket& s, mongoc_iovec_t* iov, size_t iovcnt, size_t& cur) {
  size_t taken = 0;
  while (cur < iovcnt && s.aheadAt < s.aheadEnd) {
    const size_t n = std::min(iov[cur].iov_len, s.aheadEnd - s.aheadAt);
    std::memcpy(iov[cur].iov_base, s.ahead.data() + s.aheadAt, n);
    s.aheadAt += n;
    taken += n;
    Advance(iov, iovcnt, cur, n);
  }
  return taken;
}

// Whether a read into the buffers from `cur` on goes through the read-ahead.
bool ReadsAheadFor(const Socket& s, const mongoc_iovec_t* iov, size_t iovcnt, size_t cur) {
  if (!s.readsAhead) return false;
  size_t wanted = 0;
  for (; cur < iovcnt && wanted < kReadAhead; ++cur) wanted += iov[cur].iov_len;
  return wanted < kReadAhead;
}

// As the driver's own sockets: reads until `minBytes` have come (or the
// buffers are full; at least once when nothing was read ahead), and fails
// with the last errno value (0 when the peer closed the connection) when
// they do not come in time.
ssize_t Readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
              int32_t timeoutMs) {
  Socket* s = Of(stream);
  const DriverTimeout timeout(timeoutMs);
  size_t total = 0;
  size_t cur = 0;
  while (true) {
    total += TakeAhead(*s, iov, iovcnt, cur);
    if (cur == iovcnt || (total > 0 && total >= minBytes)) break;
    const bool ahead = ReadsAheadFor(*s, iov, iovcnt, cur);
    const fiber::Channel::Result read =
        ahead ? s->channel.ReadSome(s->ahead.data(), kReadAhead, timeout.deadline())
              : s->channel.ReadSome(iov[cur].iov_base, iov[cur].iov_len, timeout.deadline());
    if (read.bytes <= 0) {
      s->lastErrno = timeout.Errno(read.error);
      errno = s->lastErrno;
      if (total >= minBytes) break;
      return -1;
    }
    if (ahead) {
      s->aheadAt = 0;
      s->aheadEnd = static_cast<size_t>(read.bytes);
    } else {
      total += static_cast<size_t>(read.bytes);
      Advance(iov, iovcnt, cur, static_cast<size_t>(read.bytes));
    }
  }
  return static_cast<ssize_t>(total);
}

// As the driver's own sockets: writes everything, or fails with -1 on an
// error, or returns what was written when the time-out passes.
ssize_t Writev(mongoc_stream_t* stream, mongoc_iovec_t* in, size_t iovcnt, int32_t timeoutMs) {
  Socket* s = Of(stream);
  const DriverTimeout timeout(timeoutMs);
  std::vector<iovec> iov(in, in + iovcnt);
  ssize_t total = 0;
  size_t cur = 0;
  while (cur < iovcnt) {
    const fiber::Channel::Result written =
        s->channel.WriteSome(&iov[cur], iovcnt - cur, timeout.deadline());
    if (written.bytes < 0) {
      s->lastErrno = timeout.Errno(written.error);
      if (s->lastErrno != ETIMEDOUT && s->lastErrno != EAGAIN) total = -1;
      break;
    }
    total += written.bytes;
    Advance(iov.data(), iovcnt, cur, static_cast<size_t>(written.bytes));
  }
  errno = s->lastErrno;
  return total;
}

int Close(mongoc_stream_t* stream) {
  Socket* s = Of(stream);
  if (s->fd < 0) return 0;
  s->channel.Detach();
  const int result = close(s->fd);
  s->fd = -1;
  return result;
}

void Destroy(mongoc_stream_t* stream) {
  Close(stream);
  delete Of(stream);
}

int Flush(mongoc_stream_t*) { return 0; }

int SetSockOpt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t length) {
  return setsockopt(Of(stream)->fd, level, name, value, length);
}

// Whether the peer has closed the connection (or it failed), without waiting.
bool CheckClosed(mongoc_stream_t* stream) {
  Socket* s = Of(stream);
  if (s->fd < 0) return true;
  pollfd p{s->fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = recv(s->fd, &byte, 1, MSG_PEEK);
  if (n < 0) s->lastErrno = errno;
  return n < 1;
}

ssize_t Poll(mongoc_stream_poll_t* streams, size_t count, int32_t timeoutMs) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i] = {Of(streams[i].stream)->fd, static_cast<short>(streams[i].events), 0};
  }
  const int n = poll(fds.data(), fds.size(), timeoutMs);
  if (n > 0) {
    for (size_t i = 0; i < count; ++i) streams[i].revents = fds[i].revents;
  }
  return n;
}

void Failed(mongoc_stream_t* stream) { Destroy(stream); }

bool TimedOut(mongoc_stream_t* stream) { return Of(stream)->lastErrno == ETIMEDOUT; }

bool ShouldRetry(mongoc_stream_t* stream) {
  const int e = Of(stream)->lastErrno;
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

}  // namespace

mongoc_stream_t* NewStream(int fd, bool readsAhead) {
  auto* s = new Socket(fd, readsAhead);
  s->vtable = {.type = kStreamType,
               .destroy = Destroy,
               .close = Close,
               .flush = Flush,
               .writev = Writev,
               .readv = Readv,
               .setsockopt = SetSockOpt,
               .get_base_stream = nullptr,
               .check_closed = CheckClosed,
               .poll = Poll,
               .failed = Failed,
               .timed_out = TimedOut,
               .should_retry = ShouldRetry,
               .padding = {}};
  return &s->vtable;
}

namespace {

void SetOptions(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

// A connected non-blocking socket to `address` within `timeoutMs`, or -1.
int Connect(const addrinfo& address, int32_t timeoutMs) {
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address.ai_protocol);
  if (fd < 0) return -1;
  SetOptions(fd);
  if (connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    fiber::Channel channel(fd);
    const fiber::Channel::Result ready = channel.WaitWritable(DriverTimeout(timeoutMs).deadline());
    channel.Detach();
    int failure = 0;
    socklen_t length = sizeof failure;
    if (ready.bytes == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 &&
        failure == 0) {
      return fd;
    }
  }
  close(fd);
  return -1;
}

// The addresses of `host`: at once when it is an address, else looked up on
// a pool thread. Null when there are none.
addrinfo* Resolve(const mongoc_host_list_t* host) {
  addrinfo hints{};
  hints.ai_family = host->family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(host->port);
  if (getaddrinfo(host->host, port.c_str(), &hints, &found) == 0) return found;
  hints.ai_flags = 0;
  int status = EAI_FAIL;
  const errors::Error noThread =
      fiber::Blocking([&] { status = getaddrinfo(host->host, port.c_str(), &hints, &found); });
  return !noThread && status == 0 ? found : nullptr;
}

// The plain stream to `host`, reading ahead or not, or null with `error` set.
mongoc_stream_t* ConnectPlain(const mongoc_host_list_t* host, int32_t timeoutMs, bool readsAhead,
                              bson_error_t* error) {
  if (host->family == AF_UNIX) {
    sockaddr_un path{};
    path.sun_family = AF_UNIX;
    std::memcpy(path.sun_path, host->host,
                std::min(std::strlen(host->host), sizeof path.sun_path - 1));
    addrinfo local{};
    local.ai_family = AF_UNIX;
    local.ai_socktype = SOCK_STREAM;
    local.ai_addrlen = sizeof path;
    local.ai_addr = reinterpret_cast<sockaddr*>(&path);
    const int fd = Connect(local, -1);
    if (fd >= 0) return NewStream(fd, readsAhead);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to UNIX domain socket.");
    return nullptr;
  }
  addrinfo* found = Resolve(host);
  if (found == nullptr) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                   "Failed to resolve %s", host->host);
    return nullptr;
  }
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = Connect(*a, timeoutMs);
  }
  freeaddrinfo(found);
  if (fd < 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to target host: %s", host->host_and_port);
    return nullptr;
  }
  return NewStream(fd, readsAhead);
}

// `base` wrapped in the driver's TLS stream, its handshake done; null with
// `error` set (and `base` gone) when it fails.
mongoc_stream_t* WrapInTls(mongoc_stream_t* base, const mongoc_host_list_t* host, int32_t timeoutMs,
                           bson_error_t* error) {
  mongoc_ssl_opt_t opts = *mongoc_ssl_opt_get_default();
  mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(base, host->host, &opts, 1);
  if (tls == nullptr) {
    mongoc_stream_destroy(base);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                   "Failed initialize TLS state.");
    return nullptr;
  }
  // The socket's reads wait for data themselves, so a handshake step asks to
  // wait only when a read or write found nothing within the time left.
  if (!mongoc_stream_tls_handshake_block(tls, host->host, timeoutMs, error)) {
    mongoc_stream_destroy(tls);
    return nullptr;
  }
  return tls;
}

// A stream type of our own for the layer that checks replies.
constexpr int kCheckedType = 0x6676;
// A reply read whole into the layer's own buffer (when the driver reads one
// in pieces) may be at most this long; the driver refuses longer ones anyway
// (the servers' limit is 48 MB).
constexpr size_t kMostHeldReply = size_t{64} << 20;

// The layer over a connection's stream (plain or TLS) that hands the driver
// a reply only once the whole reply is checked (WholeReply), and a broken
// one only as its replacement (ReplaceBrokenReply). It reads each reply's
// 4-byte length, then the rest straight into the driver's buffer when the
// driver reads the rest at once, as it does; otherwise into a buffer of its
// own. It never reads past the reply the driver reads. A broken reply too
// short to be replaced, or a length shorter than a reply's header, fails the
// read and, with it, the connection.
struct Checked {
  mongoc_stream_t vtable;  // first: the driver sees a mongoc_stream_t
  mongoc_stream_t* base;
  std::array<uint8_t, 4> length{};  // the current reply's length
  size_t lengthRead = 0;            // of its bytes, read from `base`
  size_t lengthGiven = 0;           // and handed over
  size_t unread = 0;                // the reply's bytes after its length not yet read
  std::vector<uint8_t> held;        // the rest of a reply read here, and
  size_t heldGiven = 0;             // how much of it was handed over
  bool broken = false;              // a reply could not be handed over: no more reads
  // The requests written: the header of the one being written, how much of
  // it is known, how much of it is left after its header; and whether the
  // last one was an OP_QUERY (the driver's handshake), whose reply is an
  // OP_REPLY rather than an OP_MSG.
  std::array<uint8_t, 16> request{};
  size_t requestHead = 0;
  size_t requestLeft = 0;
  bool toQuery = false;
  explicit Checked(mongoc_stream_t* base) : vtable(), base(base) {}
};

Checked* CheckedOf(mongoc_stream_t* stream) { return reinterpret_cast<Checked*>(stream); }

// Reads exactly `n` bytes of `c`'s base into `into` within `timeoutMs`.
bool ReadExactly(Checked& c, void* into, size_t n, int32_t timeoutMs) {
  mongoc_iovec_t iov{};
  iov.iov_base = into;
  iov.iov_len = n;
  return mongoc_stream_readv(c.base, &iov, 1, n, timeoutMs) == static_cast<ssize_t>(n);
}

// Checks the rest of a reply of `c`, `size` bytes at `rest`, replacing it
// when it is broken; false when it is broken and cannot be replaced.
bool Pass(const Checked& c, uint8_t* rest, size_t size) {
  return WholeReply(rest, size, c.toQuery) || ReplaceBrokenReply(rest, size, c.toQuery);
}

// Follows the requests in the first `written` bytes of `iov`, which `c` wrote.
void NoteRequests(Checked& c, const mongoc_iovec_t* iov, size_t iovcnt, size_t written) {
  constexpr uint32_t kOpQuery = 2004;
  for (size_t i = 0; i < iovcnt && written > 0; ++i) {
    const auto* at = static_cast<const uint8_t*>(iov[i].iov_base);
    size_t left = std::min(iov[i].iov_len, written);
    written -= left;
    while (left > 0) {
      if (c.requestLeft > 0) {  // within a request's body
        const size_t n = std::min(left, c.requestLeft);
        c.requestLeft -= n;
        at += n;
        left -= n;
        continue;
      }
      const size_t n = std::min(left, c.request.size() - c.requestHead);
      std::memcpy(c.request.data() + c.requestHead, at, n);
      c.requestHead += n;
      at += n;
      left -= n;
      if (c.requestHead == c.request.size()) {
        const uint32_t length = ReadLe32(c.request.data());
        c.toQuery = ReadLe32(c.request.data() + 12) == kOpQuery;
        c.requestLeft = length > c.request.size() ? length - c.request.size() : 0;
        c.requestHead = 0;
      }
    }
  }
}

// Hands bytes of `from` over to the buffers from `cur` on; the bytes handed.
size_t Hand(const uint8_t* from, size_t n, mongoc_iovec_t* iov, size_t iovcnt, size_t& cur) {
  size_t handed = 0;
  while (cur < iovcnt && handed < n) {
    const size_t part = std::min(iov[cur].iov_len, n - handed);
    std::memcpy(iov[cur].iov_base, from + handed, part);
    handed += part;
    Advance(iov, iovcnt, cur, part);
  }
  return handed;
}

// As the base stream's reads (at least `minBytes`, at least one, or -1),
// over checked replies only.
ssize_t CheckedReadv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes,
                     int32_t timeoutMs) {
  Checked& c = *CheckedOf(stream);
  size_t total = 0;
  size_t cur = 0;
  while (cur < iovcnt && (total == 0 || total < minBytes)) {
    if (c.broken) {
      errno = EPROTO;
      return -1;
    }
    if (c.lengthGiven < c.length.size()) {  // a reply begins
      if (c.lengthRead < c.length.size()) {
        if (!ReadExactly(c, c.length.data() + c.lengthRead, c.length.size() - c.lengthRead,
                         timeoutMs)) {
          return -1;
        }
        c.lengthRead = c.length.size();
        const uint32_t length = ReadLe32(c.length.data());
        // Shorter than a header: the driver refuses it; nothing after it is read.
        c.broken = length < 16;
        c.unread = c.broken ? 0 : length - c.length.size();
      }
      const size_t handed =
          Hand(c.length.data() + c.lengthGiven, c.length.size() - c.lengthGiven, iov, iovcnt, cur);
      c.lengthGiven += handed;
      total += handed;
      continue;
    }
    if (c.heldGiven < c.held.size()) {
      const size_t handed =
          Hand(c.held.data() + c.heldGiven, c.held.size() - c.heldGiven, iov, iovcnt, cur);
      c.heldGiven += handed;
      total += handed;
    } else if (c.unread > 0 && iov[cur].iov_len >= c.unread && minBytes - total >= c.unread) {
      // The whole rest at once, into the driver's own buffer, checked there.
      auto* rest = static_cast<uint8_t*>(iov[cur].iov_base);
      if (!ReadExactly(c, rest, c.unread, timeoutMs)) return -1;
      if (!Pass(c, rest, c.unread)) {
        c.broken = true;
        continue;
      }
      total += c.unread;
      Advance(iov, iovcnt, cur, c.unread);
      c.unread = 0;
    } else if (c.unread > 0) {
      // Read in pieces: the rest is read whole here first.
      if (c.unread > kMostHeldReply) {
        c.broken = true;
        continue;
      }
      c.held.resize(c.unread);
      if (!ReadExactly(c, c.held.data(), c.held.size(), timeoutMs)) return -1;
      c.unread = 0;
      c.heldGiven = 0;
      if (!Pass(c, c.held.data(), c.held.size())) c.broken = true;
      continue;
    }
    if (c.unread == 0 && c.heldGiven == c.held.size()) {  // the reply is done
      std::vector<uint8_t>().swap(c.held);
      c.heldGiven = 0;
      c.lengthRead = c.lengthGiven = 0;
    }
  }
  return static_cast<ssize_t>(total);
}

ssize_t CheckedWritev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t iovcnt,
                      int32_t timeoutMs) {
  Checked& c = *CheckedOf(stream);
  // The base streams leave `iov` as it was.
  const ssize_t written = mongoc_stream_writev(c.base, iov, iovcnt, timeoutMs);
  if (written > 0) NoteRequests(c, iov, iovcnt, static_cast<size_t>(written));
  return written;
}

int CheckedClose(mongoc_stream_t* stream) { return mongoc_stream_close(CheckedOf(stream)->base); }

void CheckedDestroy(mongoc_stream_t* stream) {
  mongoc_stream_destroy(CheckedOf(stream)->base);
  delete CheckedOf(stream);
}

void CheckedFailed(mongoc_stream_t* stream) {
  mongoc_stream_failed(CheckedOf(stream)->base);
  delete CheckedOf(stream);
}

int CheckedFlush(mongoc_stream_t* stream) { return mongoc_stream_flush(CheckedOf(stream)->base); }

int CheckedSetSockOpt(mongoc_stream_t* stream, int level, int name, void* value,
                      mongoc_socklen_t length) {
  return mongoc_stream_setsockopt(CheckedOf(stream)->base, level, name, value, length);
}

mongoc_stream_t* CheckedBase(mongoc_stream_t* stream) { return CheckedOf(stream)->base; }

bool CheckedClosed(mongoc_stream_t* stream) {
  return mongoc_stream_check_closed(CheckedOf(stream)->base);
}

// Polls the base streams. Bytes held here are not seen; the driver polls no
// connection of a client it hands out.
ssize_t CheckedPoll(mongoc_stream_poll_t* streams, size_t count, int32_t timeoutMs) {
  std::vector<mongoc_stream_poll_t> bases(streams, streams + count);
  for (mongoc_stream_poll_t& p : bases) p.stream = CheckedOf(p.stream)->base;
  const ssize_t n = mongoc_stream_poll(bases.data(), count, timeoutMs);
  for (size_t i = 0; i < count; ++i) streams[i].revents = bases[i].revents;
  return n;
}

bool CheckedTimedOut(mongoc_stream_t* stream) {
  return mongoc_stream_timed_out(CheckedOf(stream)->base);
}

bool CheckedShouldRetry(mongoc_stream_t* stream) {
  return mongoc_stream_should_retry(CheckedOf(stream)->base);
}

}  // namespace

mongoc_stream_t* CheckReplies(mongoc_stream_t* base) {
  auto* c = new Checked(base);
  c->vtable = {.type = kCheckedType,
               .destroy = CheckedDestroy,
               .close = CheckedClose,
               .flush = CheckedFlush,
               .writev = CheckedWritev,
               .readv = CheckedReadv,
               .setsockopt = CheckedSetSockOpt,
               .get_base_stream = CheckedBase,
               .check_closed = CheckedClosed,
               .poll = CheckedPoll,
               .failed = CheckedFailed,
               .timed_out = CheckedTimedOut,
               .should_retry = CheckedShouldRetry,
               .padding = {}};
  return &c->vtable;
}

mongoc_stream_t* StreamInitiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                 void* data, bson_error_t* error) {
  const auto* settings = static_cast<const StreamSettings*>(data);
  // Connecting and the TLS handshake each have the connect time-out.
  const int32_t timeoutMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                                           MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  mongoc_stream_t* stream = ConnectPlain(host, timeoutMs, !settings->tls, error);
  if (stream == nullptr) return nullptr;
  if (settings->tls) stream = WrapInTls(stream, host, timeoutMs, error);
  if (stream == nullptr) return nullptr;
  if (settings->plain && !LogInPlain(stream, *settings->plain, timeoutMs, error)) {
    mongoc_stream_destroy(stream);
    return nullptr;
  }
  // Not wrapped in the driver's buffered stream: it would copy every reply
  // once more and keep a buffer as large as the largest reply for as long as
  // the connection lives. The driver reads a reply's length, then the rest
  // straight into the reply's own buffer.
  return CheckReplies(stream);
}

}  // namespace mongo
