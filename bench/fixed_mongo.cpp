// A MongoDB wire-protocol server with fixed answers, for measuring what a
// client spends per find when the database costs almost nothing.
//
// It answers the handshake (legacy OP_QUERY and OP_MSG hello/isMaster), and
// every OP_MSG command: `find` with one batch of RECORDS copies of one rate
// record (cursor id 0, the request's namespace), anything else (ping,
// endSessions, killCursors...) with {ok: 1}. One coroutine per connection on
// one thread; no state is shared between connections.
//
// usage: fixed_mongo [PORT [RECORDS]]   (PORT 0, the default, picks a free one)
// prints "port=<n>" once it listens, then serves until killed.
#include <bson/bson.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr uint32_t kChecksumPresent = 1;
constexpr int32_t kMaxMessage = 48'000'000;

int records = 1;

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void AppendInt32(std::string& out, int32_t v) { out.append(reinterpret_cast<char*>(&v), 4); }

void AppendDocument(std::string& out, const bson_t* doc) {
  out.append(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

bson_t* Hello(int64_t connection) {
  bson_t* doc = bson_new();
  BSON_APPEND_BOOL(doc, "helloOk", true);
  BSON_APPEND_BOOL(doc, "ismaster", true);
  BSON_APPEND_BOOL(doc, "isWritablePrimary", true);
  BSON_APPEND_INT32(doc, "maxBsonObjectSize", 16 * 1024 * 1024);
  BSON_APPEND_INT32(doc, "maxMessageSizeBytes", kMaxMessage);
  BSON_APPEND_INT32(doc, "maxWriteBatchSize", 100000);
  BSON_APPEND_DATE_TIME(doc, "localTime", 0);
  BSON_APPEND_INT32(doc, "logicalSessionTimeoutMinutes", 30);
  BSON_APPEND_INT64(doc, "connectionId", connection);
  BSON_APPEND_INT32(doc, "minWireVersion", 0);
  BSON_APPEND_INT32(doc, "maxWireVersion", 13);
  BSON_APPEND_BOOL(doc, "readOnly", false);
  BSON_APPEND_DOUBLE(doc, "ok", 1.0);
  return doc;
}

bson_t* FindReply(const std::string& ns) {
  bson_t* doc = bson_new();
  bson_t cursor, batch, record;
  BSON_APPEND_DOCUMENT_BEGIN(doc, "cursor", &cursor);
  BSON_APPEND_INT64(&cursor, "id", 0);
  BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
  BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
  for (int i = 0; i < records; ++i) {
    const std::string key = std::to_string(i);
    bson_append_document_begin(&batch, key.c_str(), -1, &record);
    BSON_APPEND_UTF8(&record, "_id", "R01235");
    BSON_APPEND_UTF8(&record, "name", "Доллар США");
    BSON_APPEND_UTF8(&record, "char_code", "USD");
    BSON_APPEND_DOUBLE(&record, "nominal", 1);
    BSON_APPEND_INT64(&record, "date", 20261215);
    BSON_APPEND_DOUBLE(&record, "value", 78.5451);
    bson_append_document_end(&batch, &record);
  }
  bson_append_array_end(&cursor, &batch);
  bson_append_document_end(doc, &cursor);
  BSON_APPEND_DOUBLE(doc, "ok", 1.0);
  return doc;
}

bson_t* Ok() {
  bson_t* doc = bson_new();
  BSON_APPEND_DOUBLE(doc, "ok", 1.0);
  return doc;
}

// The whole reply message to one request, or empty when the request is not
// understood (the connection then closes).
class Answerer {
 public:
  explicit Answerer(int64_t connection) : hello_(Hello(connection)), ok_(Ok()) {}
  ~Answerer() {
    bson_destroy(hello_);
    bson_destroy(ok_);
    if (find_) bson_destroy(find_);
  }
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  void Answer(const std::vector<uint8_t>& message, std::string& out) {
    out.clear();
    const int32_t requestId = ReadInt32(message.data() + 4);
    const int32_t opCode = ReadInt32(message.data() + 12);
    const uint8_t* body = message.data() + 16;
    size_t size = message.size() - 16;
    if (opCode == kOpQuery) {
      // flags, the collection's name, skip, count, then the command: only
      // the handshake comes this way.
      const void* nul = size > 4 ? std::memchr(body + 4, 0, size - 4) : nullptr;
      if (nul == nullptr) return;
      Header(out, requestId, kOpReply);
      AppendInt32(out, 0);  // flags
      out.append(8, '\0');  // cursor id
      AppendInt32(out, 0);  // starting from
      AppendInt32(out, 1);  // documents returned
      AppendDocument(out, hello_);
      Finish(out);
      return;
    }
    if (opCode != kOpMsg || size < 5) return;
    const uint32_t flags = static_cast<uint32_t>(ReadInt32(body));
    if (flags & kChecksumPresent) size -= 4;
    if (body[4] != 0) return;  // the command document comes first
    bson_t command;
    const int32_t length = ReadInt32(body + 5);
    if (length < 5 || static_cast<size_t>(length) > size - 5 ||
        !bson_init_static(&command, body + 5, static_cast<size_t>(length))) {
      return;
    }
    bson_iter_t it;
    if (!bson_iter_init(&it, &command) || !bson_iter_next(&it)) return;
    const char* name = bson_iter_key(&it);
    const bson_t* reply = ok_;
    if (std::strcmp(name, "find") == 0) {
      reply = FindFor(command, it);
    } else if (std::strcmp(name, "hello") == 0 || std::strcmp(name, "isMaster") == 0 ||
               std::strcmp(name, "ismaster") == 0) {
      reply = hello_;
    }
    Header(out, requestId, kOpMsg);
    AppendInt32(out, 0);  // flags
    out.push_back('\0');  // one body section
    AppendDocument(out, reply);
    Finish(out);
  }

 private:
  static void Header(std::string& out, int32_t responseTo, int32_t opCode) {
    AppendInt32(out, 0);  // length, set by Finish
    AppendInt32(out, 0);
    AppendInt32(out, responseTo);
    AppendInt32(out, opCode);
  }
  static void Finish(std::string& out) {
    const int32_t length = static_cast<int32_t>(out.size());
    std::memcpy(out.data(), &length, 4);
  }

  // The find answer for the request's namespace, built once per namespace.
  const bson_t* FindFor(const bson_t& command, const bson_iter_t& find) {
    std::string ns = "test";
    bson_iter_t db;
    if (bson_iter_init_find(&db, &command, "$db") && BSON_ITER_HOLDS_UTF8(&db)) {
      ns = bson_iter_utf8(&db, nullptr);
    }
    ns += '.';
    if (BSON_ITER_HOLDS_UTF8(&find)) ns += bson_iter_utf8(&find, nullptr);
    if (find_ == nullptr || ns != findNs_) {
      if (find_) bson_destroy(find_);
      find_ = FindReply(ns);
      findNs_ = ns;
    }
    return find_;
  }

  bson_t* hello_;
  bson_t* ok_;
  bson_t* find_ = nullptr;
  std::string findNs_;
};

asio::awaitable<void> Serve(tcp::socket socket, int64_t connection) {
  socket.set_option(tcp::no_delay(true));
  Answerer answerer(connection);
  std::vector<uint8_t> message;
  std::string reply;
  try {
    while (true) {
      message.resize(16);
      co_await asio::async_read(socket, asio::buffer(message), asio::use_awaitable);
      const int32_t length = ReadInt32(message.data());
      if (length < 16 || length > kMaxMessage) co_return;
      message.resize(static_cast<size_t>(length));
      co_await asio::async_read(socket, asio::buffer(message.data() + 16, message.size() - 16),
                                asio::use_awaitable);
      answerer.Answer(message, reply);
      if (reply.empty()) co_return;
      co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The peer went away.
  }
}

asio::awaitable<void> Accept(tcp::acceptor acceptor) {
  for (int64_t connection = 1;; ++connection) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket), connection), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  records = argc > 2 ? std::atoi(argv[2]) : 1;
  asio::io_context io(1);
  tcp::acceptor acceptor(
      io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  std::printf("port=%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, Accept(std::move(acceptor)), asio::detached);
  io.run();
}
