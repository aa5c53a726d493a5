/*
 * Logs a connection in with one saslStart command, written straight to the stream. `LogInPlain`
 * builds the payload and the command, `CommandMessage` frames it as OP_MSG, and `RoundTrip` sends
 * it and checks the reply's lengths and kind before copying out its document. A transport or
 * framing failure is reported in the stream error domain, a refusal by the server in the client
 * one.
 */
#include "mongo/internal/plain.h"

#include <string>
#include <string_view>

namespace mongo {
namespace {

constexpr int32_t kOpMsg = 2013;
// Far above any reply to saslStart.
constexpr int32_t kMaxReplyBytes = 16 << 20;

// Lowest byte first whatever the host's own order, as the wire protocol has it: 2013 (0x7dd)
// becomes dd 07 00 00.
void AppendInt32(std::string& out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xff);
}

// The caller makes sure that four bytes are there from `at`. The cast to `uint8_t` keeps a byte of
// 0x80 or more from spreading its sign over the bytes already read.
int32_t ReadInt32(std::string_view in, size_t at) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(in[at + i]);
  return static_cast<int32_t>(bits);
}

void AppendDocument(std::string& out, const bson_t& doc) {
  out.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
}

// `body` as a message of `opCode`, with its header.
std::string Message(int32_t opCode, const std::string& body) {
  static constexpr int32_t kRequestId = 0x504c4e;  // any: replies are read in order
  std::string message;
  // The length counts the header too: a body of 30 bytes gives 46.
  AppendInt32(message, static_cast<int32_t>(16 + body.size()));
  AppendInt32(message, kRequestId);
  AppendInt32(message, 0);
  AppendInt32(message, opCode);
  return message + body;
}

// The command `command` on `database` as OP_MSG, which every server that the
// driver works with takes (wire version 6 and later).
std::string CommandMessage(const std::string& database, bson_t& command) {
  // Added to the caller's own document, and before its bytes are copied into the body.
  BSON_APPEND_UTF8(&command, "$db", database.c_str());
  std::string body;
  AppendInt32(body, 0);  // flag bits
  body += '\0';          // section kind 0: the body document
  AppendDocument(body, command);
  return Message(kOpMsg, body);
}

// The result is false in every case, so that a caller can set the error and return in one
// statement.
bool Failed(bson_error_t* error, const char* what) {
  bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                 "Failed to log in with PLAIN: %s", what);
  return false;
}

// Sends `message` and reads the reply's document into `reply` (initialised
// only on success).
bool RoundTrip(mongoc_stream_t* stream, const std::string& message, int32_t timeoutMs,
               bson_t* reply, bson_error_t* error) {
  if (mongoc_stream_write(stream, const_cast<char*>(message.data()), message.size(), timeoutMs) !=
      static_cast<ssize_t>(message.size())) {
    return Failed(error, "the request could not be sent");
  }
  std::string header(16, '\0');
  // The minimum asked for equals the size, so a partial header counts as a failure. The time-out
  // applies to each call on the stream, not to the whole exchange.
  if (mongoc_stream_read(stream, header.data(), header.size(), header.size(), timeoutMs) != 16) {
    return Failed(error, "no reply");
  }
  const int32_t length = ReadInt32(header, 0);
  const int32_t opCode = ReadInt32(header, 12);
  // Checked before the subtraction below, which would wrap for a length under 16, and before
  // memory is set aside for a size that the peer chose.
  if (length <= 16 || length > kMaxReplyBytes) return Failed(error, "a reply of a bad length");
  std::string body(static_cast<size_t>(length) - 16, '\0');
  if (mongoc_stream_read(stream, body.data(), body.size(), body.size(), timeoutMs) !=
      static_cast<ssize_t>(body.size())) {
    return Failed(error, "a reply cut short");
  }
  // Flag bits, section kind 0, then the document.
  constexpr size_t at = 5;
  if (opCode != kOpMsg || body.size() <= at || body[4] != '\0') {
    return Failed(error, "a reply of an unknown kind");
  }
  bson_t view;  // of `body`, copied out before `body` goes
  // The order matters: five bytes, the smallest BSON document, must be there before its length is
  // read. A negative length turns into a huge `size_t` and fails the same comparison. With a body
  // of 45 bytes, 40 are left for the document, so a stated length of 41 is refused.
  if (body.size() < at + 5 || static_cast<size_t>(ReadInt32(body, at)) > body.size() - at ||
      !bson_init_static(&view, reinterpret_cast<const uint8_t*>(body.data() + at),
                        static_cast<size_t>(ReadInt32(body, at)))) {
    return Failed(error, "a malformed reply");
  }
  bson_copy_to(&view, reply);
  return true;
}

// An absent key counts as 0, so a reply without `ok` is a refusal; a double 1.0 becomes 1.
int64_t NumberIn(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key)) return 0;
  if (BSON_ITER_HOLDS_BOOL(&it)) return bson_iter_bool(&it) ? 1 : 0;
  return bson_iter_as_int64(&it);
}

}  // namespace

bool LogInPlain(mongoc_stream_t* stream, const PlainCredential& credential, int32_t timeoutMs,
                bson_error_t* error) {
  // "\0user\0password", as the mechanism defines it.
  std::string payload;
  payload += '\0';
  payload += credential.user;
  payload += '\0';
  payload += credential.password;
  bson_t start = BSON_INITIALIZER;
  BSON_APPEND_INT32(&start, "saslStart", 1);
  BSON_APPEND_UTF8(&start, "mechanism", "PLAIN");
  BSON_APPEND_BINARY(&start, "payload", BSON_SUBTYPE_BINARY,
                     reinterpret_cast<const uint8_t*>(payload.data()),
                     static_cast<uint32_t>(payload.size()));
  BSON_APPEND_INT32(&start, "autoAuthorize", 1);
  const std::string message = CommandMessage(credential.database, start);
  bson_destroy(&start);
  bson_t reply;
  if (!RoundTrip(stream, message, timeoutMs, &reply, error)) return false;
  const bool ok = NumberIn(reply, "ok") != 0;
  if (!ok) {
    bson_iter_t it;
    const char* refusal = "authentication failed";
    if (bson_iter_init_find(&it, &reply, "errmsg") && BSON_ITER_HOLDS_UTF8(&it)) {
      refusal = bson_iter_utf8(&it, nullptr);
    }
    // `refusal` may point into `reply`, so the text is copied into `error` before the reply is
    // destroyed.
    bson_set_error(error, MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "%s", refusal);
  }
  bson_destroy(&reply);
  return ok;
}

}  // namespace mongo
