// Fuzzes the replies to a find as a lookup reads them: the input is a reply
// after its 4-byte length (request id, response id, opcode, then the rest),
// which a scripted server on loopback sends whole, with its length and the
// request's id, to every find and to the first getMore (a later getMore gets
// an empty last batch). The lookup runs the service's own path: its stream
// and reply check, the driver, the session's find, the store's decoder and
// the JSON answer. No input may crash or abort, and a lookup may succeed
// only when the reply was whole.
#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bson/walk.h"
#include "check.h"
#include "json/writer.h"
#include "model/model.h"
#include "mongo/internal/dial.h"
#include "mongo/internal/intact.h"
#include "mongo/internal/session.h"
#include "store/currency.h"

namespace {

constexpr uint32_t kOpReply = 1, kOpQuery = 2004, kOpMsg = 2013;

// The reply that finds get now, and how many getMores it has answered.
std::mutex mu;
std::vector<uint8_t> reply;
int getMores = 0;

bool ReadAll(int fd, void* into, size_t n) {
  auto* at = static_cast<uint8_t*>(into);
  while (n > 0) {
    const ssize_t got = recv(fd, at, n, 0);
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Le32(uint32_t v) {
  v = BSON_UINT32_TO_LE(v);
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::string Bytes(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

// A well-formed reply to request `id`: `doc` in an OP_REPLY or an OP_MSG.
std::string Framed(uint32_t id, bool opReply, const bson_t* doc) {
  const std::string fields =
      opReply ? Le32(0) + std::string(8, '\0') + Le32(0) + Le32(1) : Le32(0) + std::string(1, '\0');
  const std::string rest =
      Le32(1) + Le32(id) + Le32(opReply ? kOpReply : kOpMsg) + fields + Bytes(doc);
  return Le32(4 + rest.size()) + rest;
}

// The answer of a standalone server of wire version 13 to `command`.
std::string Answer(uint32_t id, bool opReply, const std::string& command) {
  bson_t* doc = nullptr;
  if (command == "find" || command == "getMore") {
    std::lock_guard lock(mu);
    if (command == "find" || getMores++ == 0) {
      std::string rest(reply.begin(), reply.end());
      if (rest.size() >= 8) rest.replace(4, 4, Le32(id));
      return Le32(4 + rest.size()) + rest;
    }
    doc = BCON_NEW("cursor", "{", "id", BCON_INT64(0), "ns", BCON_UTF8("test.valute"), "nextBatch",
                   "[", "]", "}", "ok", BCON_DOUBLE(1));
  } else if (command == "hello" || command == "isMaster" || command == "ismaster") {
    doc = BCON_NEW("ismaster", BCON_BOOL(true), "isWritablePrimary", BCON_BOOL(true),
                   "maxBsonObjectSize", BCON_INT32(16 * 1024 * 1024), "maxMessageSizeBytes",
                   BCON_INT32(48000000), "maxWriteBatchSize", BCON_INT32(100000), "minWireVersion",
                   BCON_INT32(0), "maxWireVersion", BCON_INT32(13), "ok", BCON_DOUBLE(1));
  } else {
    doc = BCON_NEW("ok", BCON_DOUBLE(1));
  }
  std::string framed = Framed(id, opReply, doc);
  bson_destroy(doc);
  return framed;
}

// The name of the command in a request's body (`rest`: after the length).
std::string CommandOf(const std::vector<uint8_t>& rest) {
  const uint32_t opcode = bson::ReadLe32(rest.data() + 8);
  size_t at = 0;
  if (opcode == kOpMsg) {
    at = 12 + 4 + 1;  // flags, section kind 0
  } else if (opcode == kOpQuery) {
    const auto* name = std::memchr(rest.data() + 16, 0, rest.size() - 16);
    if (name == nullptr) return {};
    at = static_cast<const uint8_t*>(name) - rest.data() + 1 + 8;  // skip, number to return
  }
  bson_t doc;
  bson_iter_t it;
  if (at == 0 || at + 4 > rest.size() || bson::ReadLe32(rest.data() + at) > rest.size() - at ||
      !bson_init_static(&doc, rest.data() + at, bson::ReadLe32(rest.data() + at)) ||
      !bson_iter_init(&it, &doc) || !bson_iter_next(&it)) {
    return {};
  }
  return bson_iter_key(&it);
}

// Answers every request on one connection until it closes.
void Serve(int fd) {
  while (true) {
    uint8_t length[4];
    if (!ReadAll(fd, length, sizeof length)) break;
    const uint32_t size = bson::ReadLe32(length);
    if (size < 16 || size > 48000000) break;
    std::vector<uint8_t> rest(size - 4);
    if (!ReadAll(fd, rest.data(), rest.size())) break;
    const uint32_t id = bson::ReadLe32(rest.data());
    const bool opReply = bson::ReadLe32(rest.data() + 8) == kOpQuery;
    if (!WriteAll(fd, Answer(id, opReply, CommandOf(rest)))) break;
  }
  close(fd);
}

// The scripted server's port; it accepts connections for as long as the
// process runs.
uint16_t Listen() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  FUZZ_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             listen(fd, 16) == 0 &&
             getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  std::thread([fd] {
    while (true) {
      const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) std::thread(Serve, client).detach();
    }
  }).detach();
  return ntohs(address.sin_port);
}

// The session, its one client and the server's id; made once, never freed
// (the driver's threads run until the process ends).
struct Lookup {
  std::shared_ptr<mongo::DB::Session> session;
  mongo::IdleClients::Client client;
  uint32_t server = 0;
};

Lookup& TheLookup() {
  static Lookup* lookup = [] {
    auto* made = new Lookup;
    auto dialled = mongo::Dial("mongodb://127.0.0.1:" + std::to_string(Listen()) + "/test");
    FUZZ_CHECK(dialled.ok());
    made->session = std::move(*dialled);
    made->client = made->session->clients->TryTake();
    FUZZ_CHECK(made->client.client != nullptr);
    for (int tries = 0; tries < 500; ++tries) {
      if (const std::optional<uint32_t> id = made->session->topology->Select()) {
        made->server = *id;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FUZZ_CHECK(made->server != 0);
    return made;
  }();
  return *lookup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Lookup& lookup = TheLookup();
  {
    std::lock_guard lock(mu);
    reply.assign(data, data + size);
    getMores = 0;
  }
  const bool whole = mongo::WholeReply(data, size, false);  // the find is an OP_MSG

  bson_t* filter = BCON_NEW("char_code", BCON_UTF8("USD"));
  model::Valutes records;
  const std::function<void(const bson_t&)> onDocument = [&records](const bson_t& doc) {
    store::DecodeInto(doc, records);
  };
  const errors::Error err =
      lookup.session->FindOn(lookup.client, lookup.server, "valute", *filter, onDocument);
  bson_destroy(filter);
  if (!err) {
    FUZZ_CHECK(whole);
    std::string answer;
    (void)json::Encode(answer, records);
  }
  return 0;
}
