// Fuzzes the structural check of reply documents against libbson's iterator:
// on any bytes, mongo::Intact must give the verdict of an iterator walk over
// the document and every nested one (documents, arrays, code-with-scope
// scopes) that also asks for UTF-8 keys. Each input is tried as it stands and
// with its length header and terminating zero set to fit, so that most
// mutations reach the elements rather than fail on the framing.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.h"
#include "mongo/internal/intact.h"

namespace {

// The reference verdict. Recursive: inputs stay a few KB, so the nesting
// stays shallow enough for the stack.
bool IteratorWalks(const uint8_t* data, size_t length) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, length)) return false;
  while (bson_iter_next(&it)) {
    if (!bson_utf8_validate(bson_iter_key(&it), bson_iter_key_len(&it), false)) return false;
    const uint8_t* nested = nullptr;
    uint32_t nestedLength = 0;
    uint32_t codeLength = 0;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOCUMENT:
        bson_iter_document(&it, &nestedLength, &nested);
        break;
      case BSON_TYPE_ARRAY:
        bson_iter_array(&it, &nestedLength, &nested);
        break;
      case BSON_TYPE_CODEWSCOPE:
        bson_iter_codewscope(&it, &codeLength, &nestedLength, &nested);
        break;
      default:
        continue;
    }
    if (!IteratorWalks(nested, nestedLength)) return false;
  }
  return it.err_off == 0;
}

void Compare(const uint8_t* data, size_t size) {
  FUZZ_CHECK(mongo::Intact(data, size) == IteratorWalks(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Compare(data, size);
  if (size < 5) return 0;
  std::vector<uint8_t> framed(data, data + size);
  const auto length = static_cast<uint32_t>(BSON_UINT32_TO_LE(size));
  std::memcpy(framed.data(), &length, sizeof length);
  framed.back() = 0;
  Compare(framed.data(), framed.size());
  return 0;
}
