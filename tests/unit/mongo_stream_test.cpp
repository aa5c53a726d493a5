#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mongo/internal/stream.h"

namespace {

// The stream over one end of a connected pair of sockets; `peer` is the
// other end.
struct Connected {
  explicit Connected(bool readsAhead) {
    int fd[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    own = fd[0];
    peer = fd[1];
    stream = mongo::NewStream(own, readsAhead);
  }
  ~Connected() {
    mongoc_stream_destroy(stream);  // closes `own`
    close(peer);
  }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

  // The bytes that have come and that no read has taken from the socket.
  size_t LeftInSocket() const {
    int n = -1;
    EXPECT_EQ(ioctl(own, FIONREAD, &n), 0);
    return static_cast<size_t>(n);
  }

  int own;
  int peer;
  mongoc_stream_t* stream;
};

// `size` bytes of a pattern that shows where each byte was in the stream.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// What the socket holds after each read shows whether the read reached it,
// and for how many bytes: a read of fewer than 1 KiB takes 1 KiB (or what
// has come) from it, and the reads after it are served from there first.
TEST(MongoStream, ShortReadsFillTheReadAheadAndLongOnesGoStraightIntoTheBuffers) {
  struct Read {
    std::vector<size_t> buffers;  // their sizes; the read wants them full
    size_t leftInSocket;          // after the read
  };
  struct Case {
    const char* name;
    bool readsAhead;
    size_t written;  // by the peer before the first read
    std::vector<Read> reads;
  };
  const std::vector<Case> cases = {
      {"a short read fills the read-ahead, which serves the next",
       true,
       3000,
       {{{4}, 3000 - 1024}, {{100}, 3000 - 1024}, {{3, 5}, 3000 - 1024}}},
      {"a read of 1 KiB or more goes straight into its buffer", true, 3000, {{{1500}, 1500}}},
      {"what the read-ahead cannot give is read ahead again",
       true,
       3000,
       {{{4}, 3000 - 1024}, {{2000}, 3000 - 2048}}},
      {"a read-ahead takes what has come", true, 10, {{{4}, 0}, {{6}, 0}}},
      {"for TLS nothing is read ahead", false, 3000, {{{4}, 2996}, {{100}, 2896}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected connected(c.readsAhead);
    const std::string sent = Pattern(c.written);
    ASSERT_EQ(write(connected.peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string received;
    for (size_t r = 0; r < c.reads.size(); ++r) {
      const Read& read = c.reads[r];
      std::vector<std::string> buffers;
      std::vector<mongoc_iovec_t> iov;
      size_t wanted = 0;
      for (const size_t size : read.buffers) buffers.emplace_back(size, '?');
      for (std::string& buffer : buffers) {
        iov.push_back({buffer.data(), buffer.size()});
        wanted += buffer.size();
      }
      EXPECT_EQ(mongoc_stream_readv(connected.stream, iov.data(), iov.size(), wanted, 1000),
                static_cast<ssize_t>(wanted))
          << "read " << r;
      EXPECT_EQ(connected.LeftInSocket(), read.leftInSocket) << "read " << r;
      for (const std::string& buffer : buffers) received += buffer;
    }
    EXPECT_EQ(received, sent.substr(0, received.size()));
  }
}

// The driver's time-outs: 0 is "do not wait", where what cannot be read at
// once is to be tried again; any other that runs out is a time-out.
TEST(MongoStream, TimeOutsAreTheDriversOwn) {
  struct Case {
    const char* name;
    int32_t timeoutMs;
    size_t come;  // bytes that have come before the read, of 8 it wants
    int error;
    bool timedOut;
    bool shouldRetry;
  };
  const Case cases[] = {
      {"nothing at once", 0, 0, EAGAIN, false, true},
      {"not enough at once", 0, 4, EAGAIN, false, true},
      {"nothing in time", 20, 0, ETIMEDOUT, true, false},
      {"not enough in time", 20, 4, ETIMEDOUT, true, false},
  };
  for (const bool readsAhead : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (readsAhead ? ", reading ahead" : ", for TLS"));
      Connected connected(readsAhead);
      ASSERT_EQ(write(connected.peer, "abcd", c.come), static_cast<ssize_t>(c.come));
      char buffer[8];
      mongoc_iovec_t iov{buffer, sizeof buffer};
      errno = 0;
      EXPECT_EQ(mongoc_stream_readv(connected.stream, &iov, 1, sizeof buffer, c.timeoutMs), -1);
      EXPECT_EQ(errno, c.error);
      EXPECT_EQ(mongoc_stream_timed_out(connected.stream), c.timedOut);
      EXPECT_EQ(mongoc_stream_should_retry(connected.stream), c.shouldRetry);
    }
  }
}

}  // namespace
