#include "mongo/internal/session.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "fiber/fiber.h"
#include "mongo/internal/intact.h"

namespace mongo {
namespace {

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

// Options of a find: the server chosen, the client's session if it has one.
class FindOptions {
 public:
  FindOptions(uint32_t serverId, const mongoc_client_session_t* session) {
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

// The find as a command on the database of the collection handle kept with
// `client` (its whole name, which may hold a dot), and a cursor over its reply.
//
// Run as a command, the find carries the read mode as it is: the driver's
// collection cursor, given a server, asks for `primaryPreferred` in place of
// `primary` whenever the connection's own handshake found that server not
// primary (a connection opened just after a step-down that the monitors have
// not seen yet), and the former primary would then answer every find, with
// nothing failing that would make the driver look at the servers again. As a
// command, a member that is no longer primary refuses the find with "not
// primary", and the driver checks that member again at once.
errors::Result<Cursor> FindCommand(const DB::Session& session, IdleClients::Client& client,
                                   const std::string& coll, const bson_t& filter,
                                   const FindOptions& opts) {
  if (client.collection == nullptr || coll != mongoc_collection_get_name(client.collection.get())) {
    client.collection.reset(
        mongoc_client_get_collection(client.client, session.database.c_str(), coll.c_str()));
  }
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&command, "find", coll.c_str());
  BSON_APPEND_DOCUMENT(&command, "filter", &filter);
  BSON_APPEND_INT32(&command, "skip", 0);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_read_command_with_opts(
      client.collection.get(), &command, session.topology->prefs(), opts.get(), &reply, &error);
  bson_destroy(&command);
  if (!ok) {
    errors::Error err = session.Failure(error, &reply);
    bson_destroy(&reply);
    return err;
  }
  // Takes the reply.
  return Cursor(mongoc_cursor_new_from_command_reply_with_opts(client.client, &reply, opts.get()));
}

}  // namespace

errors::Error DB::Session::Find(IdleClients::Client& client, uint32_t server,
                                const std::string& coll, const bson_t& filter,
                                const std::function<void(const bson_t&)>& onDocument) const {
  const auto now = std::chrono::steady_clock::now();
  errors::Error err;
  if (client.session == nullptr || now - client.sessionUsed > kSessionIdle) {
    client.session.reset();
    errors::Result<ClientSession> made = NewSession(client.client);
    if (made.ok()) {
      client.session = std::move(*made);
    } else {
      err = made.error();
    }
  }
  client.sessionUsed = now;
  if (!err) err = FindOn(client, server, coll, filter, onDocument);
  // A session whose command failed may still be busy on the server.
  if (err) client.session.reset();
  client.warm = !err;
  return err;
}

errors::Error DB::Session::FindOn(IdleClients::Client& client, uint32_t server,
                                  const std::string& coll, const bson_t& filter,
                                  const std::function<void(const bson_t&)>& onDocument) const {
  const FindOptions opts(server, client.session.get());
  errors::Result<Cursor> found = FindCommand(*this, client, coll, filter, opts);
  if (!found.ok()) return found.error();
  const Cursor cursor = std::move(*found);

  // Every reply was checked whole before the driver read it (CheckReplies),
  // and a broken one that named a cursor came as a batch of one mark.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    if (BrokenMark(*doc)) return errors::Error::New(std::string(kCorrupted));
    onDocument(*doc);
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor.get(), &error, &reply)) return Failure(error, reply);
  return {};
}

}  // namespace mongo
