// The structural checks of what the database sends, made before anything
// reads it: whether a document can be read to its end, and whether a whole
// reply frames every document it holds; and the reply that takes the place
// of one that does not, so that its command fails as corrupted.
//
// Thread-safety: pure functions.
//
// A caller must know: the verdict is the one libbson's iterator gives when it
// walks the document and every nested one (element bounds and each type's
// size rule, nested lengths and terminating zero bytes, code-with-scope
// layout), plus keys that are UTF-8: bson/walk.h's walk of Reach::kWhole.
// Bytes that are not UTF-8 inside a string are no damage; they are decoded as
// they stand.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mongo {

// Whether the `length` bytes at `data` are one document that can be read to
// its end. One pass over the bytes; documents may nest as deep as the size
// allows, without recursion.
bool Intact(const uint8_t* data, size_t length);

inline bool Intact(const bson_t& doc) { return Intact(bson_get_data(&doc), doc.len); }

// Whether the `size` bytes at `rest`, one wire-protocol reply after its
// 4-byte length (so `size` is that length less 4), frame every document they
// hold, in the form the request's calls for: to an OP_QUERY (`toQuery`; the
// driver's handshake), an OP_REPLY whose documents, as many as it says, fill
// it exactly; to anything else, an OP_MSG whose sections (one body, any
// document sequences) fill it exactly. Each document Intact; and a cursor
// that the body names must give a namespace that names a collection
// ("db.coll") whenever it gives one and whenever its id is not 0, which the
// driver asserts. Any other opcode (a compressed reply among them, which the
// service never asks for) is not whole.
bool WholeReply(const uint8_t* rest, size_t size, bool toQuery);

// The text of a command that a broken reply fails.
inline constexpr std::string_view kCorrupted = "Document is corrupted";

// Rewrites the reply at `rest` (as for WholeReply) in place, keeping its size
// and its request and response ids, into a well-formed reply of the form the
// request calls for that fails its command. When its body names a cursor
// whose id and namespace (naming a collection) can be read: a cursor reply with that id and
// namespace whose batch holds one document, a BrokenMark, so that the query
// fails as corrupted and its cursor is closed. Otherwise { ok: 0, errmsg:
// kCorrupted }. False, with nothing written, when `size` cannot hold either.
bool ReplaceBrokenReply(uint8_t* rest, size_t size, bool toQuery);

// Whether `doc` is the document that ReplaceBrokenReply puts in a batch: one
// that ends before its end, which no whole reply holds.
inline bool BrokenMark(const bson_t& doc) { return doc.len > 5 && bson_get_data(&doc)[4] == 0; }

}  // namespace mongo
