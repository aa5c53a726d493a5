/*
 * Tests how damaged BSON is told from whole BSON, at three levels: one document (Intact), a whole
 * server reply (WholeReply), and the in-place rewriting of a broken reply (ReplaceBrokenReply).
 * Inputs are mostly assembled byte by byte, because the driver's own builders would not produce
 * the damage needed. Replies are built in layers: records go into a cursor document, that into a
 * message body, and that behind the header fields that Rest writes. The replacements are read back
 * with libbson, as a user of the reply would read them.
 */
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "bson/walk.h"
#include "bson_support.h"
#include "mongo/internal/intact.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using bson_test::CodeWithScope;
using bson_test::Doc;
using bson_test::El;
using bson_test::Le32;
using bson_test::Text;

// Passes the string's full size, so zero bytes inside the document count like any others.
bool Intact(const std::string& doc) {
  return mongo::Intact(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
}

// Guards against false alarms: libbson itself writes the document here, so a refusal would mean
// that Intact is stricter than the format. This goes through the overload that takes a bson_t,
// unlike the byte-based helper above.
TEST(Intact, AcceptsEveryTypeTheDriverWrites) {
  bson_t* doc = bson_new();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(doc, "_id", &oid);
  BSON_APPEND_UTF8(doc, "name", "Доллар США");
  BSON_APPEND_DOUBLE(doc, "value", 76.5);
  BSON_APPEND_INT64(doc, "date", 20261215);
  BSON_APPEND_INT32(doc, "i", -1);
  BSON_APPEND_BOOL(doc, "t", true);
  BSON_APPEND_BOOL(doc, "f", false);
  BSON_APPEND_NULL(doc, "nil");
  BSON_APPEND_UNDEFINED(doc, "u");
  BSON_APPEND_MINKEY(doc, "min");
  BSON_APPEND_MAXKEY(doc, "max");
  BSON_APPEND_DATE_TIME(doc, "when", 0);
  BSON_APPEND_TIMESTAMP(doc, "ts", 1, 2);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  BSON_APPEND_DECIMAL128(doc, "dec", &dec);
  BSON_APPEND_BINARY(doc, "bin", BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("ab"), 2);
  // The deprecated subtype carries a second length inside its data, so three bytes of content are
  // stored with an outer length of 7.
  BSON_APPEND_BINARY(doc, "old", BSON_SUBTYPE_BINARY_DEPRECATED,
                     reinterpret_cast<const uint8_t*>("xyz"), 3);
  BSON_APPEND_BINARY(doc, "empty", BSON_SUBTYPE_BINARY, nullptr, 0);
  BSON_APPEND_REGEX(doc, "re", "a.c", "i");
  BSON_APPEND_DBPOINTER(doc, "ptr", "coll", &oid);
  BSON_APPEND_CODE(doc, "js", "f()");
  BSON_APPEND_SYMBOL(doc, "sym", "s");
  bson_t* scope = BCON_NEW("x", BCON_INT32(1), "deeper", "{", "y", "[", BCON_INT32(2), "]", "}");
  BSON_APPEND_CODE_WITH_SCOPE(doc, "cws", "return x;", scope);
  bson_t* nested = BCON_NEW("a", "[", "{", "b", BCON_UTF8("c"), "}", "[", "]", "]", "e", "{", "}");
  BSON_APPEND_DOCUMENT(doc, "nested", nested);
  BSON_APPEND_UTF8(doc, "ключ", "non-ASCII key");
  EXPECT_TRUE(mongo::Intact(*doc));
  // Appending copied both documents into doc, so each of the three is still owned here and freed
  // separately.
  bson_destroy(nested);
  bson_destroy(scope);
  bson_destroy(doc);
}

TEST(Intact, TellsDamagedDocumentsFromWholeOnes) {
  // Twelve bytes: 4 of length, 1 of type, 2 for the key and its zero, 4 of value and 1 terminating
  // zero.
  const std::string scope = Doc(El(0x10, "x", Le32(1)));
  struct Case {
    const char* name;
    std::string doc;
    bool intact;
  };
  // Each damaged case breaks one rule and keeps the other lengths right, so that no earlier check
  // hides the one meant. For example, the code-with-scope case whose code length is 40 still
  // declares the correct whole length, 8 + 4 + 12 = 24. In the bool case without its byte, the
  // declared 8 bytes are all there, but the only byte left for the value is the document's own
  // terminating zero. Literals with inner zeros need the s suffix, or they would end at the first
  // zero.
  const Case cases[] = {
      {"empty document", Doc(""), true},
      {"shorter than a header and a zero", "\4\0\0\0"s, false},
      {"length header not the size", Le32(9) + El(0x0A, "a", "") + '\0', false},
      {"no terminating zero", Le32(8) + El(0x0A, "a", "") + 'x', false},
      {"end-of-document tag before the end", Doc(El(0x0A, "a", "") + '\0' + El(0x0A, "b", "")),
       false},
      {"unknown type", Doc(El(0x14, "a", "")), false},
      {"key running into the terminating zero", Le32(8) + '\x0a' + "ab" + '\0', false},
      {"int32 cut short", Doc(El(0x10, "a", "\1\0\0"s)), false},
      {"double cut short", Doc(El(0x01, "a", Le32(0))), false},
      {"ObjectId cut short", Doc(El(0x07, "a", std::string(11, 'x'))), false},
      {"text", Doc(El(0x02, "a", Text("bc"))), true},
      {"text not UTF-8 inside", Doc(El(0x02, "a", Text("\xff\xfe"))), true},
      {"text length past the end", Doc(El(0x02, "a", Le32(9) + "bc"s + '\0')), false},
      {"text length zero", Doc(El(0x02, "a", Le32(0))), false},
      {"text without its zero", Doc(El(0x02, "a", Le32(3) + "bcd")), false},
      {"code length past the end", Doc(El(0x0D, "a", Le32(40) + "f()"s + '\0')), false},
      {"bool other than 0 or 1", Doc(El(0x08, "a", "\2")), false},
      {"bool without its byte", Le32(8) + '\x08' + "a" + '\0' + '\0', false},
      {"binary length past the end", Doc(El(0x05, "a", Le32(5) + '\0' + "ab")), false},
      {"old binary with a wrong inner length", Doc(El(0x05, "a", Le32(7) + '\2' + Le32(4) + "xyz")),
       false},
      {"old binary too short for its inner length", Doc(El(0x05, "a", Le32(3) + '\2' + "xyz")),
       false},
      {"regex", Doc(El(0x0B, "a", "b\0i\0"s)), true},
      {"regex without options' zero", Doc(El(0x0B, "a", "b\0i"s)), false},
      {"DBPointer", Doc(El(0x0C, "a", Text("coll") + std::string(12, 'x'))), true},
      {"DBPointer without its ObjectId", Doc(El(0x0C, "a", Text("coll") + "x")), false},
      {"DBPointer text length zero", Doc(El(0x0C, "a", Le32(0) + std::string(12, 'x'))), false},
      {"nested document", Doc(El(0x03, "a", Doc(El(0x04, "b", Doc(""))))), true},
      {"nested length past the parent", Doc(El(0x03, "a", Le32(9) + El(0x0A, "b", "") + '\0')),
       false},
      {"nested length below a header's", Doc(El(0x03, "a", Le32(4) + '\0')), false},
      {"nested without its zero", Doc(El(0x04, "a", Le32(8) + El(0x0A, "0", "") + 'x')), false},
      {"nested damage deep down",
       Doc(El(0x03, "a", Doc(El(0x03, "b", Doc(El(0x02, "c", Le32(0))))))), false},
      {"code with scope", Doc(El(0x0F, "a", CodeWithScope("f()", scope))), true},
      {"code with scope, whole length off", Doc(El(0x0F, "a", Le32(50) + Text("f()") + scope)),
       false},
      {"code with scope, code length past the scope",
       Doc(El(0x0F, "a", Le32(8 + 4 + scope.size()) + Le32(40) + "f()"s + '\0' + scope)), false},
      {"code with scope, damaged scope",
       Doc(El(0x0F, "a", CodeWithScope("f()", Doc(El(0x02, "x", Le32(0)))))), false},
      {"key UTF-8", Doc(El(0x0A, "\xc3\xa9", "")), true},
      {"key not UTF-8", Doc(El(0x0A, "\xff", "")), false},
      {"key with an overlong form", Doc(El(0x0A, "\xc0\xaf", "")), false},
      {"key with a surrogate", Doc(El(0x0A, "\xed\xa0\x80", "")), false},
      {"nested key not UTF-8", Doc(El(0x03, "a", Doc(El(0x0A, "\xe2\x82", "")))), false},
      // Keys near the end of a document of sixteen bytes or more are looked
      // at among its last sixteen, where the bytes before them must not count.
      {"last key after bytes above 0x7F", Doc(El(0x02, "a", Text("\xff\xfe")) + El(0x0A, "b", "")),
       true},
      {"last key after a zero", Doc(El(0x10, "a", Le32(0)) + El(0x0A, "bc", "")), true},
      {"last key not UTF-8", Doc(El(0x10, "a", Le32(0)) + El(0x0A, "b\xff", "")), false},
      {"last key running into the terminating zero", Doc(El(0x10, "a", Le32(0)) + "\x0a" + "bcdef"),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(Intact(c.doc), c.intact) << c.name;
}

// A reply may nest documents as deep as its size allows; the walk must not
// use the stack for them.
TEST(Intact, WalksAMillionNestedLevels) {
  constexpr uint32_t kLevels = 1'000'000;
  // Each level: its length, then (but for the innermost, empty one) an
  // element of type document with an empty key; then every level's zero.
  std::string doc;
  for (uint32_t level = 0; level < kLevels; ++level) {
    // The innermost level is 5 bytes, a length and a zero. Every level around it adds 7: its
    // length (4), a type byte, the empty key's zero and its own terminating zero. The outermost
    // therefore declares 5 + 7 * 999,999 = 6,999,998 bytes, which is also the size of the whole
    // string.
    doc += Le32(5 + 7 * (kLevels - 1 - level));
    if (level + 1 < kLevels) doc += "\x03"s + '\0';
  }
  // Terminating zeros close from the inside out, so the last byte belongs to the outermost level
  // and the one before it to the second.
  doc.append(kLevels, '\0');
  EXPECT_TRUE(Intact(doc));
  doc[doc.size() - 2] = 'x';  // the second level's zero
  // The damage lies almost at the end, so it is found only if the walk still checks the closing
  // zeros of outer levels after coming back from the deepest one.
  EXPECT_FALSE(Intact(doc));
}

// --- whole replies ------------------------------------------------------------------------------

constexpr uint32_t kOpMsg = 2013, kOpReply = 1;

// A reply's bytes after its length: request id 7, answering 9, `opcode`, then `fields`.
std::string Rest(uint32_t opcode, const std::string& fields) {
  // These three fields take 12 bytes, which is why offsets into a reply in the tests below are 4
  // less than in the full wire message.
  return Le32(7) + Le32(9) + Le32(opcode) + fields;
}

// An OP_MSG with no flags and one section, the body.
std::string Msg(const std::string& body) { return Rest(kOpMsg, Le32(0) + '\0' + body); }

// { cursor: { id, ns, firstBatch: [docs...] }, ok: 1 }
std::string CursorReply(int64_t id, const std::string& docs, std::string_view ns = "test.valute") {
  // BSON stores an int64 with its low half first: 42 becomes the byte 0x2a followed by seven
  // zeros.
  std::string idBytes = Le32(static_cast<uint32_t>(id)) + Le32(static_cast<uint32_t>(id >> 32));
  return Doc(El(0x03, "cursor",
                Doc(El(0x12, "id", idBytes) + El(0x02, "ns", Text(ns)) +
                    El(0x04, "firstBatch", Doc(docs)))) +
             El(0x01, "ok", "\0\0\0\0\0\0\xf0\x3f"s));
}

// 35 bytes long. Sizes this small fit in the lowest length byte, so the tests can falsify a length
// by writing to index 0 alone.
const std::string kRecord = Doc(El(0x02, "_id", Text("a")) + El(0x02, "char_code", Text("USD")));

// BSON arrays are documents keyed by decimal index, so the first element of a batch has the key
// "0".
std::string Element0(const std::string& doc) { return El(0x03, "0", doc); }

// toQuery tells whether the request was a legacy query, which decides the reply opcode that is
// acceptable.
bool Whole(const std::string& rest, bool toQuery) {
  return mongo::WholeReply(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), toQuery);
}

TEST(WholeReply, EveryDocumentMustBeFramed) {
  std::string shorter = kRecord;  // declares fewer bytes than it has
  // Declares 31 of its 35 bytes, while the element around it still leaves room for all 35.
  shorter[0] = static_cast<char>(kRecord.size() - 4);
  std::string unterminated = kRecord;
  unterminated.back() = 'x';
  std::string pastTheBatch = kRecord;  // declares more bytes than the batch holds
  pastTheBatch[0] = static_cast<char>(kRecord.size() + 40);
  const std::string body = CursorReply(0, Element0(kRecord));
  std::string bodyPastTheMessage = body;
  bodyPastTheMessage[0] = static_cast<char>(body.size() + 1);
  // A section of kind 1. Its size counts itself (4), the name "docs" with its zero (5) and the
  // record (35), 44 in all, but not the kind byte before it.
  const std::string sequence = "\x01"s + Le32(4 + 5 + kRecord.size()) + "docs"s + '\0' + kRecord;
  // The legacy layout after the header: flags, an 8-byte cursor id, the starting position and the
  // number of documents, here 1, then the documents themselves.
  const std::string legacy =
      Rest(kOpReply, Le32(0) + std::string(8, '\0') + Le32(0) + Le32(1) + kRecord);
  // A namespace needs a non-empty collection after a dot, and may be missing only when the cursor
  // id is 0; if present, it must be text even then. The sv suffix keeps the zero byte inside
  // "test.val\0ute", which would otherwise be cut to a valid name. Flag bit 1 reserves the last
  // four bytes for a checksum, and the arbitrary "crc!" is expected to pass there. The opcode must
  // also suit the request, so the same legacy bytes are whole for a legacy query and not
  // otherwise.
  const struct {
    const char* name;
    std::string rest;
    bool whole;
    bool toQuery = false;
  } cases[] = {
      {"a cursor reply", Msg(body), true},
      {"a batch of two", Msg(CursorReply(5, Element0(kRecord) + El(0x03, "1", kRecord))), true},
      {"a document shorter than its bytes", Msg(CursorReply(0, Element0(shorter))), false},
      {"a document without its zero", Msg(CursorReply(0, Element0(unterminated))), false},
      {"a document past the batch", Msg(CursorReply(0, Element0(pastTheBatch))), false},
      {"a body past the message", Msg(bodyPastTheMessage), false},
      {"a namespace without a collection", Msg(CursorReply(5, "", "test")), false},
      {"a namespace that ends at its dot", Msg(CursorReply(5, "", "test.")), false},
      {"a namespace of a database with a dot", Msg(CursorReply(5, "", "a.b.valute")), true},
      {"a namespace with a zero byte", Msg(CursorReply(5, "", "test.val\0ute"sv)), false},
      {"an open cursor without a namespace",
       Msg(Doc(El(0x03, "cursor", Doc(El(0x10, "id", Le32(5)))))), false},
      {"a closed cursor without a namespace",
       Msg(Doc(El(0x03, "cursor", Doc(El(0x10, "id", Le32(0)))))), true},
      {"a namespace that is no text",
       Msg(Doc(El(0x03, "cursor", Doc(El(0x10, "id", Le32(0)) + El(0x10, "ns", Le32(1)))))), false},
      {"bytes after the body", Msg(body) + '\0', false},
      {"no body", Rest(kOpMsg, Le32(0)), false},
      {"two bodies", Msg(body) + '\0' + body, false},
      {"a document sequence", Msg(body) + sequence, true},
      {"a sequence past its size", Msg(body) + sequence.substr(0, sequence.size() - 1), false},
      {"an unknown section kind", Rest(kOpMsg, Le32(0) + '\x02' + body), false},
      {"a checksum after the sections", Rest(kOpMsg, Le32(1) + '\0' + body + "crc!"), true},
      {"no room for the checksum", Rest(kOpMsg, Le32(1) + "\0\0\0"s), false},
      {"a legacy reply to a legacy query", legacy, true, true},
      {"a legacy reply to anything else", legacy, false},
      {"a message to a legacy query", Msg(body), false, true},
      {"a legacy reply with fewer documents than it says",
       Rest(kOpReply, Le32(0) + std::string(8, '\0') + Le32(0) + Le32(2) + kRecord), false, true},
      {"a compressed reply", Rest(2012, Le32(kOpMsg) + Le32(body.size()) + '\0' + body), false},
      {"shorter than a header", Rest(kOpMsg, "").substr(0, 11), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Whole(c.rest, c.toQuery), c.whole) << c.name;
}

// The replacement of a broken reply, read as the driver reads it.
struct Replaced {
  // When false, the members below stay zero and body is not set up, so callers must look at this
  // first.
  bool replaced;
  uint32_t requestId, responseTo, opcode;
  bson_t body;  // over the replaced bytes
};

// Rewrites rest in place and parses the outcome. The returned body points into rest, so the string
// must outlive it and must not be resized meanwhile.
Replaced Replace(std::string& rest, bool toQuery = false) {
  Replaced r{};
  auto* bytes = reinterpret_cast<uint8_t*>(rest.data());
  r.replaced = mongo::ReplaceBrokenReply(bytes, rest.size(), toQuery);
  if (!r.replaced) return r;
  r.requestId = bson::ReadLe32(bytes);
  r.responseTo = bson::ReadLe32(bytes + 4);
  r.opcode = bson::ReadLe32(bytes + 8);
  // A legacy reply has 20 bytes of fields after the 12-byte header, so its document starts at 32.
  // A message has 4 bytes of flags and 1 kind byte, which gives 17.
  const size_t at = r.opcode == kOpReply ? 32 : 17;
  // The body is taken to reach the end of the reply. libbson accepts it only if its declared
  // length is exactly that and its last byte is zero, so a replacement that left bytes over would
  // fail here.
  EXPECT_TRUE(bson_init_static(&r.body, bytes + at, rest.size() - at));
  return r;
}

TEST(ReplaceBrokenReply, KeepsTheCursorAndPutsTheMarkInItsBatch) {
  std::string broken = kRecord;
  broken.back() = 'x';
  // The first record is whole and only the second is damaged, which shows that one bad document is
  // enough to have the batch replaced.
  std::string rest = Msg(CursorReply(42, Element0(kRecord) + El(0x03, "1", broken)));
  const size_t size = rest.size();
  const Replaced r = Replace(rest);
  ASSERT_TRUE(r.replaced);
  EXPECT_EQ(rest.size(), size);
  // Both ids must survive the rewriting, because the answered id is what ties a reply to its
  // request.
  EXPECT_EQ(std::make_tuple(r.requestId, r.responseTo, r.opcode), std::make_tuple(7u, 9u, kOpMsg));
  bson_iter_t it;
  bson_iter_t cursor;
  ASSERT_TRUE(bson_iter_init_find(&it, &r.body, "cursor") && bson_iter_recurse(&it, &cursor));
  // bson_iter_find searches onward from the current element and does not go back, so these lookups
  // also require id, ns and the batch to come in that order.
  ASSERT_TRUE(bson_iter_find(&cursor, "id"));
  EXPECT_EQ(bson_iter_int64(&cursor), 42);
  ASSERT_TRUE(bson_iter_find(&cursor, "ns"));
  EXPECT_STREQ(bson_iter_utf8(&cursor, nullptr), "test.valute");
  bson_iter_t batch;
  ASSERT_TRUE(bson_iter_find(&cursor, "firstBatch") && bson_iter_recurse(&cursor, &batch));
  ASSERT_TRUE(bson_iter_next(&batch) && BSON_ITER_HOLDS_DOCUMENT(&batch));
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&batch, &length, &data);
  bson_t mark;
  ASSERT_TRUE(bson_init_static(&mark, data, length));  // the driver's own precondition
  EXPECT_TRUE(mongo::BrokenMark(mark));
  // The mark is the only element: the whole record that came before the damaged one is gone too.
  EXPECT_FALSE(bson_iter_next(&batch));
  ASSERT_TRUE(bson_iter_init_find(&it, &r.body, "ok"));
  // The command still counts as successful, so the damage shows only in the marked document.
  EXPECT_TRUE(bson_iter_as_bool(&it));
}

// Without a cursor to keep, an error reply of exactly the reply's size, in
// the form the request calls for whatever the reply's own opcode, at every
// size from too small on (each size lays out the filler differently).
TEST(ReplaceBrokenReply, OtherwiseFailsTheCommandAtEverySize) {
  for (const bool toQuery : {false, true}) {
    // Begins with a bare 12-byte header, which has no room for any document.
    for (size_t size = 12; size < 140; ++size) {
      // Carries the opcode opposite to the one the request calls for and fills the rest with 0xff:
      // at size 40, that is 28 such bytes. Nothing in it can be read as a cursor.
      std::string rest = Rest(toQuery ? kOpMsg : kOpReply, std::string(size - 12, '\xff'));
      const std::string before = rest;
      const Replaced r = Replace(rest, toQuery);
      if (!r.replaced) {
        // A refusal must leave the reply untouched, down to the last byte.
        EXPECT_EQ(rest, before) << "written though too small";
        continue;
      }
      EXPECT_EQ(r.opcode, toQuery ? kOpReply : kOpMsg) << size;
      size_t offset = 0;
      // Walks all elements, so a filler with a wrong length at some size is caught here; setting
      // up the body looked only at its length and last byte.
      EXPECT_TRUE(bson_validate(&r.body, BSON_VALIDATE_NONE, &offset)) << size;
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, &r.body, "ok")) << size;
      EXPECT_FALSE(bson_iter_as_bool(&it));
      ASSERT_TRUE(bson_iter_init_find(&it, &r.body, "errmsg")) << size;
      // The full text is expected at each size that is replaced at all, never a shortened one.
      EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "Document is corrupted");
    }
  }
}

}  // namespace
