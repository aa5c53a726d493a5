// The sizes of the BSON values whose type fixes them, for the walks over a
// reply's documents: the connection's check and the store's decoder.
//
// Thread-safety: constants.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstdint>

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

}  // namespace mongo
