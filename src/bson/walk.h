// Reading BSON documents straight from their bytes: one walk over a
// document's elements that checks the framing of each and hands it to the
// caller, who takes what it wants of each field. It reaches as far as its
// caller asks: the document's own elements, for decoding documents already
// checked; or every nested document too, for checking what the database
// sends before anything reads it. A walk costs a few instructions an
// element, where libbson's iterator costs about a hundred.
//
// Thread-safety: constants and pure functions; the bytes walked belong to the
// caller, and stay unchanged while a walk reads them.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/key.h"

namespace bson {

// The little-endian 32-bit number at `p`, as BSON and the wire protocol
// write them.
inline uint32_t ReadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return BSON_UINT32_FROM_LE(v);
}

// The little-endian 64-bit number at `p`.
inline uint64_t ReadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return BSON_UINT64_FROM_LE(v);
}

// The entry of a type whose values differ in size or need a check of their bytes.
inline constexpr uint8_t kSizeVaries = 0xFF;

// The bytes a value of each type takes, indexed by the type's byte; kSizeVaries
// for the other types and for bytes that are no type.
inline constexpr std::array<uint8_t, 256> kFixedSizes = [] {
  std::array<uint8_t, 256> sizes{};
  sizes.fill(kSizeVaries);
  for (const bson_type_t type :
       {BSON_TYPE_NULL, BSON_TYPE_UNDEFINED, BSON_TYPE_MAXKEY, BSON_TYPE_MINKEY}) {
    sizes[type] = 0;
  }
  sizes[BSON_TYPE_INT32] = 4;
  for (const bson_type_t type :
       {BSON_TYPE_DOUBLE, BSON_TYPE_DATE_TIME, BSON_TYPE_INT64, BSON_TYPE_TIMESTAMP}) {
    sizes[type] = 8;
  }
  sizes[BSON_TYPE_OID] = 12;
  sizes[BSON_TYPE_DECIMAL128] = 16;
  return sizes;
}();

// The size of a string value at `value` (a 4-byte length that counts the
// text's terminating zero, which must be there, then the text) with `room`
// bytes from it to the end of what holds it; 0 when it does not fit.
inline size_t StringSize(const uint8_t* value, size_t room) {
  if (room <= 4) return 0;
  const uint32_t length = ReadLe32(value);
  if (length == 0 || length > room - 4 || value[4 + length - 1] != 0) return 0;
  return 4 + length;
}

// One element of a document: its type, its key and the bytes of its value.
struct Element {
  uint8_t type = 0;
  std::string_view key;
  const uint8_t* value = nullptr;
  size_t size = 0;
};

// How far a walk reaches.
enum class Reach {
  // The document's own elements. A nested document, array or code with
  // scope is sized by its length alone: at least 5 bytes, within the
  // document.
  kTop,
  // Every element of the document and of each one nested in it (documents,
  // arrays, the scopes of code with scope), each framed in full as libbson's
  // iterator frames it when it walks them all: nested lengths and terminating
  // zero bytes, the layout of code with scope. Keys must be UTF-8 too. Bytes
  // that are not UTF-8 inside a string are no damage.
  kWhole,
};

namespace detail {

// The size of a nested document or array at `v` with `room` bytes from it to
// the end of the document that holds it, as far as `reach` frames it; 0 when
// it cannot be one.
template <Reach reach>
inline size_t NestedSize(const uint8_t* v, size_t room) {
  if (room <= 4) return 0;
  const uint32_t size = ReadLe32(v);
  if (size < 5 || size >= room) return 0;
  if (reach == Reach::kWhole && v[size - 1] != 0) return 0;
  return size;
}

// The size of a code with scope at `v` (its whole length, the code's text,
// the scope document), framed in full, as NestedSize's. Out of line: the
// type is rare, and its rules the longest.
size_t CodeWithScopeSize(const uint8_t* v, size_t room);

// The size of a value of `type`, one without a fixed size, at `v`, as
// NestedSize's (no such value is empty).
template <Reach reach>
inline size_t VaryingSize(uint8_t type, const uint8_t* v, size_t room) {
  switch (type) {
    case BSON_TYPE_BOOL:
      return room == 0 || v[0] > 1 ? 0 : 1;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      return StringSize(v, room);
    case BSON_TYPE_DBPOINTER: {  // a text, then an ObjectId
      const size_t text = StringSize(v, room);
      return text == 0 ? 0 : text + 12;
    }
    case BSON_TYPE_BINARY: {  // length, subtype, bytes
      if (room <= 4) return 0;
      const uint32_t bytes = ReadLe32(v);
      if (bytes >= room - 4) return 0;
      // The old binary subtype repeats the length of what follows it.
      if (v[4] == BSON_SUBTYPE_BINARY_DEPRECATED && (bytes < 4 || ReadLe32(v + 5) != bytes - 4)) {
        return 0;
      }
      return size_t{5} + bytes;
    }
    case BSON_TYPE_REGEX: {  // pattern and options, each up to a zero byte
      const auto* pattern = static_cast<const uint8_t*>(std::memchr(v, 0, room));
      if (pattern == nullptr) return 0;
      const auto* options =
          static_cast<const uint8_t*>(std::memchr(pattern + 1, 0, room - (pattern + 1 - v)));
      if (options == nullptr) return 0;
      return static_cast<size_t>(options + 1 - v);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      return NestedSize<reach>(v, room);
    case BSON_TYPE_CODEWSCOPE:
      return reach == Reach::kWhole ? CodeWithScopeSize(v, room) : NestedSize<reach>(v, room);
    default:  // the end-of-document tag inside a document, or no type at all
      return 0;
  }
}

// The terminating zeros of the documents around the one a walk is in, each
// checked to lie inside the one around it: the first few in place, deeper
// ones on the heap, out of the walk's way so that its loop keeps its
// registers for the elements.
class Enclosing {
 public:
  void Push(const uint8_t* end) {
    if (depth_ < kInPlace) {
      inPlace_[depth_] = end;
    } else {
      Deeper(end);
    }
    ++depth_;
  }

  // The end of the document around the current one, taken off; null at the
  // outermost.
  const uint8_t* Pop() {
    if (depth_ == 0) return nullptr;
    --depth_;
    return depth_ < kInPlace ? inPlace_[depth_] : Shallower();
  }

 private:
  static constexpr size_t kInPlace = 16;

  [[gnu::noinline]] void Deeper(const uint8_t* end) { deeper_.push_back(end); }

  [[gnu::noinline]] const uint8_t* Shallower() {
    const uint8_t* end = deeper_.back();
    deeper_.pop_back();
    return end;
  }

  size_t depth_ = 0;
  std::array<const uint8_t*, kInPlace> inPlace_;
  std::vector<const uint8_t*> deeper_;
};

// Where the elements of the document that the element `e` holds begin.
inline const uint8_t* NestedElements(const Element& e) {
  if (e.type == BSON_TYPE_CODEWSCOPE) return e.value + 8 + ReadLe32(e.value + 4) + 4;
  return e.value + 4;
}

}  // namespace detail

// Walks the document that the `length` bytes at `data` should hold and hands
// `visit` each element read, in the order of the bytes: with `Reach::kWhole`,
// an element that holds a document before that document's elements. Whether
// the document was read to its end: false when the bytes are not framed as
// one, or at the first element that does not fit. Nested documents need no
// recursion, however deep.
template <Reach reach, class Visit>
[[nodiscard, gnu::always_inline]] inline bool Walk(const uint8_t* data, size_t length,
                                                   Visit&& visit) {
  if (length < 5 || ReadLe32(data) != length || data[length - 1] != 0) return false;
  detail::Enclosing enclosing;
  const uint8_t* end = data + length - 1;  // the current document's terminating zero
  const uint8_t* at = data + 4;            // the current element's type byte
  while (true) {
    if (at == end) {  // the document is done
      if constexpr (reach == Reach::kTop) {
        return true;
      } else {
        const uint8_t* outer = enclosing.Pop();
        if (outer == nullptr) return true;
        at = end + 1;
        end = outer;
        continue;
      }
    }
    Element e;
    e.type = *at;
    // The key runs to a zero byte, the document's own at the latest.
    bool nonAscii = false;
    const uint8_t* keyEnd = FirstZero(data, at + 1, end + 1, nonAscii);
    e.key = {reinterpret_cast<const char*>(at + 1), static_cast<size_t>(keyEnd - at - 1)};
    if (reach == Reach::kWhole && nonAscii &&
        !bson_utf8_validate(e.key.data(), e.key.size(), false)) {
      return false;
    }
    e.value = keyEnd + 1;
    // The bytes from the value to the document's end: none when the key ran
    // into the terminating zero.
    const auto room = static_cast<size_t>(end + 1 - e.value);
    e.size = kFixedSizes[e.type];
    // Whether the walk goes on inside the value.
    bool nests = false;
    if (e.size == kSizeVaries) {
      if (e.type == BSON_TYPE_UTF8) {  // strings, the most common, first
        e.size = StringSize(e.value, room);
      } else {
        e.size = detail::VaryingSize<reach>(e.type, e.value, room);
        nests =
            reach == Reach::kWhole && (e.type == BSON_TYPE_DOCUMENT || e.type == BSON_TYPE_ARRAY ||
                                       e.type == BSON_TYPE_CODEWSCOPE);
      }
      if (e.size == 0) return false;
    }
    // The value must end before the terminating zero.
    if (e.size >= room) return false;
    visit(std::as_const(e));
    if (nests) {
      const uint8_t* outer = end;
      end = e.value + e.size - 1;
      at = detail::NestedElements(e);
      enclosing.Push(outer);
      continue;
    }
    at = e.value + e.size;
  }
}

}  // namespace bson
