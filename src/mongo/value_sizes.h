// The sizes of BSON values, for the walks over a reply's documents: the
// connection's check and the store's decoder. Each checks the rest of a
// value's framing itself.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mongo {

// The entry of a type whose values differ in size or need a check of their bytes.
inline constexpr uint8_t kSizeVaries = 0xFF;

// The bytes a value of each type takes, indexed by the type's byte; kSizeVaries
// for the other types and for bytes that are no type.
inline constexpr std::array<uint8_t, 256> kFixedValueSizes = [] {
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

// The little-endian 32-bit number at `p`.
inline uint32_t ReadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return BSON_UINT32_FROM_LE(v);
}

// The size of a string value at `value` (a 4-byte length that counts the
// text's terminating zero, which must be there, then the text) with `room`
// bytes from it to the end of what holds it; 0 when it does not fit.
inline size_t StringValueSize(const uint8_t* value, size_t room) {
  if (room <= 4) return 0;
  const uint32_t length = ReadLe32(value);
  if (length == 0 || length > room - 4 || value[4 + length - 1] != 0) return 0;
  return 4 + length;
}

}  // namespace mongo
