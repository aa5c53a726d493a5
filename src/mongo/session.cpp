#include "mongo/session.h"

#include <algorithm>
#include <cstdint>
#include <memory>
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

// A find of `filter` (and skip 0) on `collection`. The cursor keeps copies of
// what it needs of the collection handle.
Cursor FindOnCollection(mongoc_collection_t* collection, const bson_t& filter) {
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "skip", 0);
  Cursor cursor(mongoc_collection_find_with_opts(collection, &filter, &opts, nullptr));
  bson_destroy(&opts);
  return cursor;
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

errors::Result<Cursor> DB::Session::FindCommand(mongoc_client_t* client, const std::string& coll,
                                                const bson_t& filter) const {
  const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(client);
  bson_error_t error;
  mongoc_server_description_t* server = mongoc_client_select_server(client, false, prefs, &error);
  if (server == nullptr) return Failure(error, nullptr);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "serverId", static_cast<int32_t>(mongoc_server_description_id(server)));
  mongoc_server_description_destroy(server);
  bson_t command = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&command, "find", coll.c_str());
  BSON_APPEND_DOCUMENT(&command, "filter", &filter);
  BSON_APPEND_INT32(&command, "skip", 0);
  bson_t reply;
  const bool ok = mongoc_client_read_command_with_opts(client, database.c_str(), &command, prefs,
                                                       &opts, &reply, &error);
  bson_destroy(&command);
  if (!ok) {
    errors::Error err = Failure(error, &reply);
    bson_destroy(&reply);
    bson_destroy(&opts);
    return err;
  }
  // Takes the reply.
  Cursor cursor(mongoc_cursor_new_from_command_reply_with_opts(client, &reply, &opts));
  bson_destroy(&opts);
  return cursor;
}

errors::Error DB::Session::Find(const std::string& coll, const bson_t& filter,
                                const std::function<void(const bson_t&)>& onDocument) const {
  IdleClients::Client popped;
  if (fiber::OnLoop()) {
    popped = clients->TryTake();
    if (popped.client == nullptr) {
      if (errors::Error err = fiber::LeaveLoop()) return err;
    }
  }
  PooledClient client =
      popped.client != nullptr ? PooledClient(*this, std::move(popped)) : PooledClient(*this);
  // The driver names a collection "<database>.<collection>" and takes the
  // database to end at the first dot, so a database whose name has one is
  // asked by a command that names it whole.
  errors::Result<Cursor> found =
      database.find('.') == std::string::npos
          ? errors::Result<Cursor>(FindOnCollection(client.collection(coll), filter))
          : FindCommand(client.get(), coll, filter);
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
