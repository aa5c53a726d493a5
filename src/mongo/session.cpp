#include "mongo/internal/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "fiber/fiber.h"

namespace mongo {
namespace {

// Where a document lies and, while a nested one is read, the element of it
// that holds the nested one (its offset and key length).
struct Enclosing {
  const uint8_t* data;
  uint32_t length;
  uint32_t offset;
  uint32_t keyLength;
};

// Whether a key is UTF-8. Keys are nearly always ASCII, which is checked
// without decoding; the driver's validator decodes character by character.
bool Utf8Key(const char* key, uint32_t length) {
  const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  return std::all_of(key, key + length, ascii) || bson_utf8_validate(key, length, false);
}

// Whether `doc` can be read to its end: every element, nested ones included,
// lies within its bounds, and every key is UTF-8. Bytes that are not UTF-8
// inside a string are no damage; they are decoded as they stand.
// A reply may nest documents as deep as its size allows (a million levels in
// a few MB), so the walk keeps the enclosing documents on the heap, a few
// words each, rather than recurse on the worker's stack.
bool Intact(const bson_t& doc) {
  std::vector<Enclosing> enclosing;
  const uint8_t* data = bson_get_data(&doc);
  uint32_t length = doc.len;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return false;
  while (true) {
    if (!bson_iter_next(&it)) {
      if (it.err_off != 0) return false;
      if (enclosing.empty()) return true;
      const Enclosing parent = enclosing.back();
      enclosing.pop_back();
      data = parent.data;
      length = parent.length;
      // Positions `it` back on the element that held the finished document.
      if (!bson_iter_init_from_data_at_offset(&it, data, length, parent.offset, parent.keyLength)) {
        return false;
      }
      continue;
    }
    if (!Utf8Key(bson_iter_key(&it), bson_iter_key_len(&it))) return false;
    const uint8_t* nested = nullptr;
    uint32_t nestedLength = 0;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOCUMENT:
        bson_iter_document(&it, &nestedLength, &nested);
        break;
      case BSON_TYPE_ARRAY:
        bson_iter_array(&it, &nestedLength, &nested);
        break;
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t codeLength = 0;
        bson_iter_codewscope(&it, &codeLength, &nestedLength, &nested);
        break;
      }
      default:
        continue;
    }
    enclosing.push_back({data, length, bson_iter_offset(&it), bson_iter_key_len(&it)});
    data = nested;
    length = nestedLength;
    if (!bson_iter_init_from_data(&it, data, length)) return false;
  }
}

// The non-empty text under `key` of `reply`, if any.
std::string_view TextIn(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (reply == nullptr || !bson_iter_init_find(&it, reply, key) || !BSON_ITER_HOLDS_UTF8(&it)) {
    return {};
  }
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return {text, length};
}

// How long a kept driver session may stay unused before a find makes a new
// one: well inside the servers' 30-minute session time-out.
constexpr auto kSessionIdle = std::chrono::minutes(10);
// How long a find waits for a server that the read mode allows.
constexpr auto kSelectionTimeout = std::chrono::seconds(10);

// Options of a find: skip 0, the server chosen, the client's session if it
// has one.
class FindOptions {
 public:
  FindOptions(uint32_t serverId, const mongoc_client_session_t* session) {
    BSON_APPEND_INT32(&opts_, "skip", 0);
    BSON_APPEND_INT64(&opts_, "serverId", serverId);
    if (session != nullptr) mongoc_client_session_append(session, &opts_, nullptr);
  }
  ~FindOptions() { bson_destroy(&opts_); }
  FindOptions(const FindOptions&) = delete;
  FindOptions& operator=(const FindOptions&) = delete;
  const bson_t* get() const { return &opts_; }

 private:
  bson_t opts_ = BSON_INITIALIZER;
};

// A driver session for `client`, made on a pool thread (the driver may wait
// for its own server selection to make one); null when the server has none.
errors::Result<ClientSession> NewSession(mongoc_client_t* client) {
  mongoc_client_session_t* made = nullptr;
  errors::Error err = fiber::Blocking([client, &made] {
    mongoc_session_opt_t* opts = mongoc_session_opts_new();
    mongoc_session_opts_set_causal_consistency(opts, false);
    made = mongoc_client_start_session(client, opts, nullptr);
    mongoc_session_opts_destroy(opts);
  });
  if (err) return err;
  return ClientSession(made);
}

}  // namespace

errors::Error DB::Session::Failure(const bson_error_t& error, const bson_t* reply) const {
  if (error.domain == MONGOC_ERROR_SERVER_SELECTION) {
    return errors::Error::New("no reachable servers");
  }
  // The driver's own text is cut at its buffer size; the reply holds the server's whole message.
  std::string_view message = TextIn(reply, "errmsg");
  if (message.empty()) message = TextIn(reply, "$err");
  if (message.empty()) message = error.message;
  if (scramLogin && error.domain == MONGOC_ERROR_CLIENT &&
      error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE) {
    return errors::Error::New("server returned error on SASL authentication step: " +
                              std::string(message));
  }
  return errors::Error::New(std::string(message));
}

namespace {

// The find as a command on the whole name of `database` (whose name may
// hold a dot, which the driver's collection handle would cut at), and a
// cursor over its reply.
errors::Result<Cursor> FindCommand(const DB::Session& session, mongoc_client_t* client,
                                   const std::string& coll, const bson_t& filter,
                                   const FindOptions& opts) {
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&command, "find", coll.c_str());
  BSON_APPEND_DOCUMENT(&command, "filter", &filter);
  BSON_APPEND_INT32(&command, "skip", 0);
  bson_t reply;
  bson_error_t error;
  const bool ok =
      mongoc_client_read_command_with_opts(client, session.database.c_str(), &command,
                                           session.topology->prefs(), opts.get(), &reply, &error);
  bson_destroy(&command);
  if (!ok) {
    errors::Error err = session.Failure(error, &reply);
    bson_destroy(&reply);
    return err;
  }
  // Takes the reply.
  return Cursor(mongoc_cursor_new_from_command_reply_with_opts(client, &reply, opts.get()));
}

// A find on the collection handle kept with `client`.
Cursor FindOnCollection(IdleClients::Client& client, const std::string& database,
                        const std::string& coll, const bson_t& filter, const FindOptions& opts) {
  if (client.collection == nullptr || coll != mongoc_collection_get_name(client.collection.get())) {
    client.collection.reset(
        mongoc_client_get_collection(client.client, database.c_str(), coll.c_str()));
  }
  return Cursor(
      mongoc_collection_find_with_opts(client.collection.get(), &filter, opts.get(), nullptr));
}

}  // namespace

errors::Error DB::Session::Find(IdleClients::Client& client, const std::string& coll,
                                const bson_t& filter,
                                const std::function<void(const bson_t&)>& onDocument) const {
  const std::optional<uint32_t> server =
      topology->AwaitServer(std::chrono::steady_clock::now() + kSelectionTimeout);
  if (!server) return errors::Error::New("no reachable servers");
  const auto now = std::chrono::steady_clock::now();
  if (client.session == nullptr || now - client.sessionUsed > kSessionIdle) {
    client.session.reset();
    errors::Result<ClientSession> made = NewSession(client.client);
    if (!made.ok()) return made.error();
    client.session = std::move(*made);
  }
  client.sessionUsed = now;
  errors::Error err = FindOn(client, *server, coll, filter, onDocument);
  // A session whose command failed may still be busy on the server.
  if (err) client.session.reset();
  return err;
}

errors::Error DB::Session::FindOn(IdleClients::Client& client, uint32_t server,
                                  const std::string& coll, const bson_t& filter,
                                  const std::function<void(const bson_t&)>& onDocument) const {
  const FindOptions opts(server, client.session.get());
  errors::Result<Cursor> found =
      database.find('.') == std::string::npos
          ? errors::Result<Cursor>(FindOnCollection(client, database, coll, filter, opts))
          : FindCommand(*this, client.client, coll, filter, opts);
  if (!found.ok()) return found.error();
  const Cursor cursor = std::move(*found);

  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (!Intact(*doc)) return errors::Error::New("Document is corrupted");
    onDocument(*doc);
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) return Failure(error, reply);
  return {};
}

}  // namespace mongo
