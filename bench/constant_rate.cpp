// An open-loop load generator for HTTP/1.1 on loopback: it sends GET
// requests at a fixed total rate over a fixed number of keep-alive
// connections, whatever the answers do (a request that falls due while an
// earlier one is unanswered is pipelined behind it), and measures each
// latency from the request's intended send time, so that a stalled server
// is charged for every request that waited on it.
//
// usage: constant_rate HOST PORT PATH CONNECTIONS RATE SECONDS THREADS
// prints: sent=<n> answered=<n> unexpected=<n> status=<first status>
//         rate=<answered/s> p50_ms=<t> p90_ms=<t> p99_ms=<t> p999_ms=<t> max_ms=<t>
// Bounded: it stops sending after SECONDS and waits at most 5 s more for answers;
// a request still unanswered then counts with the latency it had reached
// (the percentiles are then lower bounds).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <istream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kDrain = std::chrono::seconds(5);

struct Totals {
  long sent = 0;
  long unexpected = 0;
  int firstStatus = 0;
  std::vector<double> latenciesMs;
};

// One connection: a sender that writes each request at its due time and a
// reader that matches answers to requests in order.
class Connection {
 public:
  Connection(asio::io_context& io, Totals& totals, std::string request, Clock::time_point start,
             Clock::duration interval, Clock::time_point stop)
      : socket_(io),
        timer_(io),
        totals_(totals),
        request_(std::move(request)),
        start_(start),
        interval_(interval),
        stop_(stop) {}

  // Counts the requests still unanswered at `end` as answered then.
  void CountUnanswered(Clock::time_point end) {
    for (const Clock::time_point due : pending_) {
      totals_.latenciesMs.push_back(std::chrono::duration<double, std::milli>(end - due).count());
    }
  }

  asio::awaitable<void> Run(tcp::endpoint server) {
    co_await socket_.async_connect(server, asio::use_awaitable);
    socket_.set_option(tcp::no_delay(true));
    asio::co_spawn(socket_.get_executor(), Read(), asio::detached);
    for (Clock::time_point due = start_; due < stop_; due += interval_) {
      timer_.expires_at(due);
      co_await timer_.async_wait(asio::use_awaitable);
      pending_.push_back(due);
      ++totals_.sent;
      co_await asio::async_write(socket_, asio::buffer(request_), asio::use_awaitable);
    }
    sending_ = false;
    if (pending_.empty()) socket_.close();
  }

 private:
  asio::awaitable<void> Read() {
    asio::streambuf buffer;
    try {
      while (sending_ || !pending_.empty()) {
        const size_t head =
            co_await asio::async_read_until(socket_, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string text(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<long>(head));
        buffer.consume(head);
        const int status = std::atoi(text.c_str() + 9);
        size_t length = 0;
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (const size_t at = text.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoul(text.c_str() + at + 17, nullptr, 10);
        }
        if (buffer.size() < length) {
          co_await asio::async_read(socket_, buffer, asio::transfer_exactly(length - buffer.size()),
                                    asio::use_awaitable);
        }
        buffer.consume(length);
        if (totals_.firstStatus == 0) totals_.firstStatus = status;
        if (status != totals_.firstStatus) ++totals_.unexpected;
        const auto waited = Clock::now() - pending_.front();
        pending_.pop_front();
        totals_.latenciesMs.push_back(std::chrono::duration<double, std::milli>(waited).count());
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Totals& totals_;
  std::string request_;
  Clock::time_point start_;
  Clock::duration interval_;
  Clock::time_point stop_;
  std::deque<Clock::time_point> pending_;
  bool sending_ = true;
};

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<size_t>(static_cast<double>(sorted.size() - 1) * fraction)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH CONNECTIONS RATE SECONDS THREADS\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
  const std::string request =
      std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const int connections = std::atoi(argv[4]);
  const double rate = std::atof(argv[5]);
  const double seconds = std::atof(argv[6]);
  const int threads = std::max(1, std::atoi(argv[7]));
  const tcp::endpoint server(asio::ip::make_address(host), port);

  // Each connection sends every `interval`; their first sends are spread
  // evenly over one interval, so that the total rate is even too.
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(connections / rate));
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  const Clock::time_point stop =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Totals> totals(static_cast<size_t>(threads));
  std::vector<std::unique_ptr<Connection>> conns;
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>());
  for (int i = 0; i < connections; ++i) {
    const auto t = static_cast<size_t>(i % threads);
    conns.push_back(std::make_unique<Connection>(
        *loops[t], totals[t], request, start + interval * i / connections, interval, stop));
    asio::co_spawn(*loops[t], conns.back()->Run(server), asio::detached);
  }
  std::vector<std::thread> runners;
  for (auto& loop : loops) {
    runners.emplace_back([&loop, stop] { loop->run_until(stop + kDrain); });
  }
  for (auto& runner : runners) runner.join();
  long answered = 0;
  for (const Totals& t : totals) answered += static_cast<long>(t.latenciesMs.size());
  for (auto& conn : conns) conn->CountUnanswered(stop + kDrain);

  Totals all;
  for (Totals& t : totals) {
    all.sent += t.sent;
    all.unexpected += t.unexpected;
    if (all.firstStatus == 0) all.firstStatus = t.firstStatus;
    if (t.firstStatus != 0 && t.firstStatus != all.firstStatus) all.unexpected += 1;
    all.latenciesMs.insert(all.latenciesMs.end(), t.latenciesMs.begin(), t.latenciesMs.end());
  }
  std::sort(all.latenciesMs.begin(), all.latenciesMs.end());
  std::printf(
      "sent=%ld answered=%ld unexpected=%ld status=%d rate=%.1f p50_ms=%.3f p90_ms=%.3f "
      "p99_ms=%.3f p999_ms=%.3f max_ms=%.3f\n",
      all.sent, answered, all.unexpected, all.firstStatus, static_cast<double>(answered) / seconds,
      Percentile(all.latenciesMs, 0.5), Percentile(all.latenciesMs, 0.9),
      Percentile(all.latenciesMs, 0.99), Percentile(all.latenciesMs, 0.999),
      all.latenciesMs.empty() ? 0.0 : all.latenciesMs.back());
  return 0;
}
