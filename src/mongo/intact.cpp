#include "mongo/internal/intact.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "bson/walk.h"

namespace mongo {

using bson::ReadLe32;

bool Intact(const uint8_t* data, size_t length) {
  return bson::Walk<bson::Reach::kWhole>(data, length, [](const bson::Element&) {});
}

namespace {

constexpr uint32_t kOpReply = 1;
constexpr uint32_t kOpMsg = 2013;
// After a reply's length: its request id, the id it answers, its opcode.
constexpr size_t kHeaderRest = 12;
// An OP_REPLY's fields before its documents: flags, cursor id, starting
// from, number returned.
constexpr size_t kReplyFields = 20;
// An OP_MSG's flag bit for a checksum in its last four bytes.
constexpr uint32_t kChecksumPresent = 1;

// Whether [at, end) is a run of intact documents, `count` of them if given.
bool Documents(const uint8_t* at, const uint8_t* end, std::optional<uint32_t> count) {
  uint32_t seen = 0;
  while (at < end) {
    const auto room = static_cast<size_t>(end - at);
    if (room < 5) return false;
    const uint32_t length = ReadLe32(at);
    if (length > room || !Intact(at, length)) return false;
    at += length;
    ++seen;
  }
  return !count || *count == seen;
}

// One element of a document read without trusting the document: its type,
// its key, and where its value starts.
struct Element {
  uint8_t type;
  std::string_view key;
  const uint8_t* value;
};

// The element at `at`, whose document's elements end by `end`; none at the
// document's end or when the key runs past it.
std::optional<Element> ElementAt(const uint8_t* at, const uint8_t* end) {
  if (at >= end || *at == 0) return std::nullopt;
  const auto* keyEnd = static_cast<const uint8_t*>(std::memchr(at + 1, 0, end - at - 1));
  if (keyEnd == nullptr) return std::nullopt;
  return Element{*at,
                 {reinterpret_cast<const char*>(at + 1), static_cast<size_t>(keyEnd - at - 1)},
                 keyEnd + 1};
}

// The size of `e`'s value when its type is one a reply's outer documents use
// and the value fits before `end`; else none.
std::optional<size_t> ValueSize(const Element& e, const uint8_t* end) {
  const auto room = static_cast<size_t>(end - e.value);
  size_t size = bson::kFixedSizes[e.type];
  if (size == bson::kSizeVaries) {
    switch (e.type) {
      case BSON_TYPE_BOOL:
        size = 1;
        break;
      case BSON_TYPE_UTF8:
        size = bson::StringSize(e.value, room);
        if (size == 0) return std::nullopt;
        break;
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY:
        if (room < 5) return std::nullopt;
        size = ReadLe32(e.value);
        if (size < 5) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  if (size > room) return std::nullopt;
  return size;
}

// Whether `ns` names a collection: a database name (possibly empty), a dot,
// and a collection name that is not, without zero bytes. The driver takes a
// cursor's namespace from its replies as a C string and asserts this before
// its next getMore or killCursors.
bool NamesCollection(std::string_view ns) {
  const size_t dot = ns.find('.');
  return dot != std::string_view::npos && dot + 1 < ns.size() &&
         ns.find('\0') == std::string_view::npos;
}

// Whether the cursor that the intact body at `doc` may name can be followed
// by the driver: each namespace it gives names a collection, and when its id
// is not 0 (more batches to ask for, or a cursor to close) it gives one. The
// driver reads them as it does: the first "cursor", its last "id" as a
// number, every "ns".
bool CursorNamesItsCollection(const uint8_t* doc, uint32_t length) {
  bson_t body;
  bson_iter_t it, cursor;
  if (!bson_init_static(&body, doc, length) || !bson_iter_init_find(&it, &body, "cursor") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &cursor)) {
    return true;
  }
  int64_t id = 0;
  bool named = false;
  while (bson_iter_next(&cursor)) {
    const std::string_view key = bson_iter_key(&cursor);
    if (key == "id") {
      id = bson_iter_as_int64(&cursor);
    } else if (key == "ns") {
      uint32_t size = 0;
      const char* ns = BSON_ITER_HOLDS_UTF8(&cursor) ? bson_iter_utf8(&cursor, &size) : nullptr;
      if (ns == nullptr || !NamesCollection({ns, size})) return false;
      named = true;
    }
  }
  return id == 0 || named;
}

// The cursor that a reply's body names: its id, its namespace and the key of
// its batch.
struct NamedCursor {
  int64_t id = 0;
  std::optional<std::string> ns;
  std::optional<std::string> batch;
};

// The elements of the document at `doc` that the bytes before `end` hold, in
// order, up to the first that cannot be read; `visit` sees each. The
// document is one of a broken reply, so its framing goes unchecked, where
// bson::Walk would read nothing of it.
template <class Visit>
void ReadableElements(const uint8_t* doc, const uint8_t* end, Visit visit) {
  if (end - doc < 5) return;
  const uint32_t declared = ReadLe32(doc);
  if (declared >= 5 && declared <= static_cast<size_t>(end - doc)) end = doc + declared;
  for (const uint8_t* at = doc + 4;;) {
    const std::optional<Element> e = ElementAt(at, end);
    if (!e) return;
    visit(*e, end);
    const std::optional<size_t> size = ValueSize(*e, end);
    if (!size) return;
    at = e->value + *size;
  }
}

// The cursor named by the body of the OP_MSG at `rest`, when its id,
// namespace and batch key can be read.
std::optional<NamedCursor> CursorOf(const uint8_t* rest, size_t size) {
  if (size < kHeaderRest + 5 || ReadLe32(rest + 8) != kOpMsg) return std::nullopt;
  const uint8_t* end = rest + size;
  const uint8_t* at = rest + kHeaderRest + 4;
  // The body: the first section of kind 0, past any document sequences.
  while (end - at >= 5 && *at == 1) {
    const uint32_t length = ReadLe32(at + 1);
    if (length > static_cast<size_t>(end - at - 1)) return std::nullopt;
    at += 1 + length;
  }
  if (end - at < 5 || *at != 0) return std::nullopt;
  NamedCursor found;
  ReadableElements(at + 1, end, [&found](const Element& e, const uint8_t* bodyEnd) {
    if (e.type != BSON_TYPE_DOCUMENT || e.key != "cursor") return;
    ReadableElements(e.value, bodyEnd, [&found](const Element& c, const uint8_t* cursorEnd) {
      const std::optional<size_t> size = ValueSize(c, cursorEnd);
      if (c.type == BSON_TYPE_INT64 && c.key == "id" && size) {
        uint64_t id;
        std::memcpy(&id, c.value, sizeof id);
        found.id = static_cast<int64_t>(BSON_UINT64_FROM_LE(id));
      } else if (c.type == BSON_TYPE_UTF8 && c.key == "ns" && size) {
        found.ns.emplace(reinterpret_cast<const char*>(c.value + 4), *size - 5);
      } else if (c.type == BSON_TYPE_ARRAY && (c.key == "firstBatch" || c.key == "nextBatch")) {
        found.batch.emplace(c.key);
      }
    });
  });
  if (!found.ns || !NamesCollection(*found.ns) || !found.batch) return std::nullopt;
  return found;
}

// Bytes of BSON built up in order; a document's length is set when it ends.
class Bytes {
 public:
  void Le32(uint32_t v) {
    v = BSON_UINT32_TO_LE(v);
    Raw(&v, sizeof v);
  }
  void Le64(uint64_t v) {
    v = BSON_UINT64_TO_LE(v);
    Raw(&v, sizeof v);
  }
  void Raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  void Key(uint8_t type, std::string_view key) {
    bytes_ += static_cast<char>(type);
    bytes_ += key;
    bytes_ += '\0';
  }
  void String(std::string_view key, std::string_view text) {
    Key(BSON_TYPE_UTF8, key);
    Le32(text.size() + 1);
    bytes_ += text;
    bytes_ += '\0';
  }
  size_t Begin() {
    const size_t at = bytes_.size();
    Le32(0);
    return at;
  }
  void End(size_t begun) {
    bytes_ += '\0';
    const uint32_t length = BSON_UINT32_TO_LE(bytes_.size() - begun);
    std::memcpy(bytes_.data() + begun, &length, sizeof length);
  }
  size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The reply's fields after its header: the OP_MSG flags and section kind, or
// the OP_REPLY fields for one document.
void Fields(Bytes& out, bool opReply) {
  if (opReply) {
    out.Le32(0);  // flags
    out.Le64(0);  // cursor id
    out.Le32(0);  // starting from
    out.Le32(1);  // number returned
  } else {
    out.Le32(0);     // flags
    out.Raw("", 1);  // section kind 0: the body
  }
}

// { cursor: { id, ns, <batch>: [ mark ] }, ok: 1 } in exactly `room` bytes:
// the mark takes up what is left.
std::optional<Bytes> CursorBody(const NamedCursor& cursor, size_t room) {
  Bytes body;
  const size_t top = body.Begin();
  body.Key(BSON_TYPE_DOCUMENT, "cursor");
  const size_t inner = body.Begin();
  body.Key(BSON_TYPE_INT64, "id");
  body.Le64(static_cast<uint64_t>(cursor.id));
  body.String("ns", *cursor.ns);
  body.Key(BSON_TYPE_ARRAY, *cursor.batch);
  const size_t batch = body.Begin();
  body.Key(BSON_TYPE_DOCUMENT, "0");
  const size_t markAt = body.size();
  // The mark's length, its first byte 0 and its last: 6 bytes at the least;
  // the outer documents' ends and "ok" follow.
  constexpr size_t kMarkLeast = 6, kAfterMark = 2 + 12 + 1;
  if (markAt + kMarkLeast + kAfterMark > room) return std::nullopt;
  const size_t mark = room - markAt - kAfterMark;
  body.Le32(mark);
  const std::string zeros(mark - 4, '\0');
  body.Raw(zeros.data(), zeros.size());
  body.End(batch);
  body.End(inner);
  body.Key(BSON_TYPE_DOUBLE, "ok");
  const double one = 1.0;
  body.Raw(&one, sizeof one);
  body.End(top);
  return body;
}

// { ok: 0, errmsg: kCorrupted } in exactly `room` bytes: "ok" a double, a
// 32-bit number or a boolean, whichever leaves room for a null element whose
// key takes up what is left (2 bytes at the least) or leaves nothing.
std::optional<Bytes> ErrorBody(size_t room) {
  constexpr size_t kRest = 4 + (1 + 7 + 4 + kCorrupted.size() + 1) + 1;  // all but "ok"
  const struct {
    bson_type_t type;
    std::string_view value;
  } oks[] = {
      {BSON_TYPE_DOUBLE, std::string_view("\0\0\0\0\0\0\0\0", 8)},
      {BSON_TYPE_INT32, std::string_view("\0\0\0\0", 4)},
      {BSON_TYPE_BOOL, std::string_view("\0", 1)},
  };
  for (const auto& ok : oks) {
    const size_t least = kRest + 4 + ok.value.size();
    if (room < least || room - least == 1) continue;
    const size_t pad = room - least;
    Bytes body;
    const size_t top = body.Begin();
    body.Key(ok.type, "ok");
    body.Raw(ok.value.data(), ok.value.size());
    body.String("errmsg", kCorrupted);
    if (pad >= 2) body.Key(BSON_TYPE_NULL, std::string(pad - 2, 'x'));
    body.End(top);
    return body;
  }
  return std::nullopt;
}

}  // namespace

bool WholeReply(const uint8_t* rest, size_t size, bool toQuery) {
  if (size < kHeaderRest) return false;
  const uint32_t opcode = ReadLe32(rest + 8);
  const uint8_t* at = rest + kHeaderRest;
  const uint8_t* end = rest + size;
  if (toQuery) {
    if (opcode != kOpReply || size < kHeaderRest + kReplyFields) return false;
    return Documents(at + kReplyFields, end, ReadLe32(at + kReplyFields - 4));
  }
  if (opcode != kOpMsg || size < kHeaderRest + 4) return false;
  const uint32_t flags = ReadLe32(at);
  at += 4;
  if ((flags & kChecksumPresent) != 0) {
    if (end - at < 4) return false;
    end -= 4;
  }
  bool body = false;
  while (at < end) {
    const uint8_t kind = *at++;
    const auto room = static_cast<size_t>(end - at);
    if (room < 4) return false;
    const uint32_t length = ReadLe32(at);
    if (length > room) return false;
    if (kind == 0) {  // the body: one document
      if (body || !Documents(at, at + length, 1) || !CursorNamesItsCollection(at, length)) {
        return false;
      }
      body = true;
    } else if (kind == 1) {  // a document sequence: its size, an identifier, documents
      if (length < 5) return false;
      const auto* name = static_cast<const uint8_t*>(std::memchr(at + 4, 0, length - 4));
      if (name == nullptr || !Documents(name + 1, at + length, std::nullopt)) return false;
    } else {
      return false;
    }
    at += length;
  }
  return body;
}

bool ReplaceBrokenReply(uint8_t* rest, size_t size, bool toQuery) {
  if (size < kHeaderRest) return false;
  const size_t before = kHeaderRest + (toQuery ? kReplyFields : 5);
  if (size < before) return false;
  std::optional<Bytes> body;
  if (const std::optional<NamedCursor> cursor = toQuery ? std::nullopt : CursorOf(rest, size)) {
    body = CursorBody(*cursor, size - before);
  }
  if (!body) body = ErrorBody(size - before);
  if (!body) return false;
  Bytes head;
  head.Le32(toQuery ? kOpReply : kOpMsg);
  Fields(head, toQuery);
  std::memcpy(rest + 8, head.bytes().data(), head.size());
  std::memcpy(rest + before, body->bytes().data(), body->size());
  return true;
}

}  // namespace mongo
