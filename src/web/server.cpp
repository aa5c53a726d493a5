#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <vector>

#include "locks/mutex.h"
#include "logging/logger.h"
#include "web/internal/connection.h"
#include "web/internal/cpus.h"
#include "web/internal/listen.h"
#include "web/internal/output.h"
#include "web/internal/route_table.h"

namespace web {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

constexpr int kKeepAlivePeriodSeconds = 180;
constexpr milliseconds kFirstAcceptDelay{5};
constexpr milliseconds kMaxAcceptDelay{1000};

// Accept failures that pass: resources short for a moment, or a client gone
// before it was accepted.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string DelayText(milliseconds delay) {
  if (delay >= std::chrono::seconds(1)) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

void SetKeepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1, period = kKeepAlivePeriodSeconds;
  // Failures are ignored: the connection is served either way.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  // Answers are written whole; do not hold back the last segment.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The stack of each I/O thread, whatever the host's default (RLIMIT_STACK).
// Request handling recurses only in the JSON body parser, whose nesting limit
// takes under 4 MiB at its deepest in the sanitizer build, well inside this.
constexpr size_t kLoopStackSize = 16 << 20;

// Runs `loop` on a new thread with a stack of kLoopStackSize; the failure's
// text when the thread cannot be made.
errors::Result<pthread_t> StartLoopThread(asio::io_context& loop) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLoopStackSize);
  pthread_t thread{};
  const auto run = [](void* context) -> void* {
    // A request that finds the log's queue full waits parked on this loop,
    // which goes on serving; once the log has room, the writer wakes it here.
    asio::io_context& loop = *static_cast<asio::io_context*>(context);
    const logging::RoomWaiters waiters(
        logging::Default(), [&loop] { asio::post(loop, [] { logging::ResumeWaiting(); }); });
    loop.run();
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, run, &loop);
  pthread_attr_destroy(&attr);
  if (rc != 0) return errors::Error::New("pthread_create: " + NetworkErrnoText(rc));
  return thread;
}

// `count` event loops, each with its reactor open (epoll, eventfd and
// timerfd) before the start-up line, so that once it shows, serving needs no
// more descriptors than one per connection; made on demand, a reactor would
// take its descriptors when the first connection arrives, which fails when
// they run short. The failure's text when the system refuses them.
errors::Result<std::vector<std::unique_ptr<asio::io_context>>> OpenLoops(unsigned count) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  try {
    for (unsigned i = 0; i < count; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      const asio::steady_timer opener(*loops.back());
    }
  } catch (const boost::system::system_error& e) {
    // Asio names the call that failed in front of the error's own text.
    std::string_view call = e.what();
    const std::string detail = ": " + e.code().what();
    if (call.ends_with(detail)) call.remove_suffix(detail.size());
    return errors::Error::New("open event loops: " + std::string(call) + ": " +
                              NetworkErrnoText(e.code().value()));
  }
  return loops;
}

// Ends serving once, with the first failure that ended it.
class Stopper {
 public:
  Stopper(asio::io_context& acceptor, std::vector<std::unique_ptr<asio::io_context>>& loops)
      : acceptor_(acceptor), loops_(loops) {}
  void Stop(errors::Error err) EXCLUDES(mu_) {
    const locks::MutexLock lock(mu_);
    if (!err_) err_ = std::move(err);
    acceptor_.stop();
    for (auto& loop : loops_) loop->stop();
  }
  errors::Error Err() EXCLUDES(mu_) {
    const locks::MutexLock lock(mu_);
    return err_;
  }

 private:
  asio::io_context& acceptor_;
  std::vector<std::unique_ptr<asio::io_context>>& loops_;
  locks::Mutex mu_;
  errors::Error err_ GUARDED_BY(mu_);
};

// Accepts on one listener and hands the connections to the loops in turn, so
// that each loop serves an equal share: with one listener per loop, the loop
// that wakes first takes most of a burst of connections and the rest idle.
// It runs on a loop of its own, which handles no request, so accepting never
// waits on a loop that is busy with one.
asio::awaitable<void> AcceptLoop(tcp::acceptor acceptor, std::string address,
                                 std::vector<std::unique_ptr<asio::io_context>>& loops,
                                 const RouteTable& routes, Stopper& stopper) {
  asio::steady_timer timer(acceptor.get_executor());
  milliseconds delay{0};
  size_t next = 0;
  for (;;) {
    tcp::endpoint peer;
    const asio::any_io_executor loop = loops[next]->get_executor();
    auto [ec, socket] =
        co_await acceptor.async_accept(loop, peer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const std::string text =
          "accept tcp " + address + ": accept4: " + NetworkErrnoText(ec.value());
      if (!TemporaryAcceptError(ec)) {
        stopper.Stop(errors::Error::New(text));
        co_return;
      }
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      ErrorLog("http: Accept error: " + text + "; retrying in " + DelayText(delay));
      timer.expires_after(delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    delay = milliseconds{0};
    next = (next + 1) % loops.size();
    SetKeepAlive(socket);
    asio::co_spawn(loop, ServeConnection(std::move(socket), peer, routes), asio::detached);
  }
}

}  // namespace

struct Server::Impl {
  RouteTable routes;
  std::string address;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

void Server::Add(std::string method, std::string path, Handler handler) {
  impl_->routes.Add(method, std::move(path), std::move(handler));
}

void Server::SetAddress(std::string address) { impl_->address = std::move(address); }

errors::Error Server::Start() {
  PrintBanner();
  const auto listener = Listen(impl_->address);
  if (!listener.ok()) return listener.error();

  // One event loop per CPU that the process may use, each on a thread of its
  // own; the main thread runs one more loop, which only accepts.
  auto opened = OpenLoops(UsableCpus() + 1);
  if (!opened.ok()) return opened.error();
  std::vector<std::unique_ptr<asio::io_context>> loops = std::move(*opened);
  const std::unique_ptr<asio::io_context> accepting = std::move(loops.back());
  loops.pop_back();

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listener->fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const tcp protocol = bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  Stopper stopper(*accepting, loops);
  boost::system::error_code ec;
  tcp::acceptor acceptor(*accepting);
  acceptor.assign(protocol, listener->fd, ec);
  if (ec)
    return errors::Error::New("listen tcp " + listener->address + ": " +
                              NetworkErrnoText(ec.value()));
  PrintStarted(listener->address);
  asio::co_spawn(*accepting,
                 AcceptLoop(std::move(acceptor), listener->address, loops, impl_->routes, stopper),
                 asio::detached);
  // A loop runs until stopped, even while it holds no connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (auto& loop : loops) idle.push_back(asio::make_work_guard(*loop));
  std::vector<pthread_t> workers;
  for (auto& loop : loops) {
    errors::Result<pthread_t> started = StartLoopThread(*loop);
    if (!started.ok()) {
      stopper.Stop(started.error());
      break;
    }
    workers.push_back(*started);
  }
  accepting->run();
  for (pthread_t worker : workers) pthread_join(worker, nullptr);
  return stopper.Err();
}

}  // namespace web
