/*
 * Sizes a code with scope by requiring its three stored lengths to agree, giving 0 otherwise.
 */
#include "bson/walk.h"

namespace bson::detail {

size_t CodeWithScopeSize(const uint8_t* v, size_t room) {
  if (room <= 14) return 0;
  const uint32_t whole = ReadLe32(v);
  if (whole < 14 || whole >= room) return 0;
  const uint32_t code = ReadLe32(v + 4);
  // Keeps the scope's length bytes inside the value before they are read: if whole is 14, code
  // must be 1.
  if (code == 0 || size_t{code} + 12 >= whole) return 0;
  const uint8_t* scope = v + 8 + code;
  const uint32_t scopeSize = ReadLe32(scope);
  if (scopeSize != whole - 8 - code || scopeSize < 5 || scope[scopeSize - 1] != 0) return 0;
  return whole;
}

}  // namespace bson::detail
