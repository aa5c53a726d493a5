// The structural check of a document from a find's reply, made once before
// the document is decoded: whether it can be read to its end.
//
// Thread-safety: pure function.
//
// A caller must know: the verdict is the one libbson's iterator gives when it
// walks the document and every nested one (element bounds and each type's
// size rule, nested lengths and terminating zero bytes, code-with-scope
// layout), plus keys that are UTF-8. Bytes that are not UTF-8 inside a string
// are no damage; they are decoded as they stand.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

namespace mongo {

// Whether the `length` bytes at `data` are one document that can be read to
// its end. One pass over the bytes; documents may nest as deep as the size
// allows, without recursion.
bool Intact(const uint8_t* data, size_t length);

inline bool Intact(const bson_t& doc) { return Intact(bson_get_data(&doc), doc.len); }

}  // namespace mongo
