#include "mongo/internal/intact.h"

#include <cstring>
#include <vector>

#include "mongo/value_sizes.h"
#include "text/zero.h"

namespace mongo {
namespace {

// Whether a nested document of `length` bytes at `doc` is whole as far as its
// own framing goes: long enough for a header and the terminating zero, which
// is there.
bool Framed(const uint8_t* doc, uint32_t length) { return length >= 5 && doc[length - 1] == 0; }

}  // namespace

bool Intact(const uint8_t* data, size_t length) {
  if (length < 5 || ReadLe32(data) != length || data[length - 1] != 0) return false;
  // The terminating zeros of the documents around the current one; each was
  // checked to lie inside the one around it.
  std::vector<const uint8_t*> enclosing;
  const uint8_t* last = data + length - 1;  // the current document's terminating zero
  const uint8_t* at = data + 4;             // the current element's type byte
  while (true) {
    if (at == last) {  // the document is done
      if (enclosing.empty()) return true;
      at = last + 1;
      last = enclosing.back();
      enclosing.pop_back();
      continue;
    }
    const uint8_t type = *at;
    const uint8_t* key = at + 1;
    bool nonAscii = false;
    // The key runs to a zero byte, the document's own at the latest.
    const uint8_t* keyEnd = text::FirstZero(data, key, last + 1, nonAscii);
    if (nonAscii && !bson_utf8_validate(reinterpret_cast<const char*>(key), keyEnd - key, false)) {
      return false;
    }
    const uint8_t* value = keyEnd + 1;
    // The bytes from the value to the document's end.
    const auto room = static_cast<size_t>(last + 1 - value);
    size_t size = kFixedValueSizes[type];  // of the value
    if (size == kSizeVaries) {
      switch (type) {
        case BSON_TYPE_BOOL:
          if (room == 0 || value[0] > 1) return false;
          size = 1;
          break;
        case BSON_TYPE_UTF8:
        case BSON_TYPE_CODE:
        case BSON_TYPE_SYMBOL:
          size = StringValueSize(value, room);
          if (size == 0) return false;
          break;
        case BSON_TYPE_DBPOINTER:  // a text, then an ObjectId
          size = StringValueSize(value, room);
          if (size == 0) return false;
          size += 12;
          break;
        case BSON_TYPE_BINARY: {  // length, subtype, bytes
          if (room <= 4) return false;
          const uint32_t bytes = ReadLe32(value);
          if (bytes >= room - 4) return false;
          // The old binary subtype repeats the length of what follows it.
          if (value[4] == BSON_SUBTYPE_BINARY_DEPRECATED &&
              (bytes < 4 || ReadLe32(value + 5) + 4 != bytes)) {
            return false;
          }
          size = 5 + bytes;
          break;
        }
        case BSON_TYPE_REGEX: {  // pattern and options, each up to a zero byte
          const auto* pattern = static_cast<const uint8_t*>(std::memchr(value, 0, room));
          if (pattern == nullptr) return false;
          const size_t rest = last + 1 - (pattern + 1);
          const auto* options = static_cast<const uint8_t*>(std::memchr(pattern + 1, 0, rest));
          if (options == nullptr) return false;
          size = options + 1 - value;
          break;
        }
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
          if (room <= 4) return false;
          const uint32_t nested = ReadLe32(value);
          if (nested >= room || !Framed(value, nested)) return false;
          enclosing.push_back(last);
          last = value + nested - 1;
          at = value + 4;
          continue;
        }
        case BSON_TYPE_CODEWSCOPE: {  // whole length, code text, scope document
          if (room <= 14) return false;
          const uint32_t whole = ReadLe32(value);
          if (whole < 14 || whole >= room) return false;
          const uint32_t code = ReadLe32(value + 4);
          if (code == 0 || code >= room - 8 || size_t{code} + 12 >= whole) return false;
          const uint8_t* scope = value + 8 + code;
          const uint32_t scopeLength = ReadLe32(scope);
          if (scopeLength != whole - 8 - code || !Framed(scope, scopeLength)) return false;
          enclosing.push_back(last);
          last = value + whole - 1;
          at = scope + 4;
          continue;
        }
        default:  // the end-of-document tag inside a document, or no type at all
          return false;
      }
    }
    if (size >= room) return false;  // the value must end before the terminating zero
    at = value + size;
  }
}

}  // namespace mongo
