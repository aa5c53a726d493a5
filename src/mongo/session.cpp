#include "mongo/session.h"

#include <memory>
#include <string_view>

namespace mongo {
namespace {

template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const { Destroy(p); }
};
using Collection =
    std::unique_ptr<mongoc_collection_t, Deleter<mongoc_collection_t, mongoc_collection_destroy>>;
using Cursor = std::unique_ptr<mongoc_cursor_t, Deleter<mongoc_cursor_t, mongoc_cursor_destroy>>;

// Whether `doc` can be read to its end: every element, nested ones included,
// lies within its bounds. Bytes that are not UTF-8 inside a string are no
// damage; they are decoded as they stand.
bool Intact(const bson_t& doc) {
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, nullptr)) return false;
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return false;
  while (bson_iter_next(&it)) {
  }
  return it.err_off == 0;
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

errors::Error DB::Session::Find(const std::string& coll, const bson_t& filter,
                                const std::function<void(const bson_t&)>& onDocument) const {
  PooledClient client(pool);
  const Collection collection(
      mongoc_client_get_collection(client.get(), database.c_str(), coll.c_str()));
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "skip", 0);
  const Cursor cursor(mongoc_collection_find_with_opts(collection.get(), &filter, &opts, nullptr));
  bson_destroy(&opts);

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
