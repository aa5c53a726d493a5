// Fuzzes BSON decoding of rate records: the input is one document, taken only
// when it passes the structural checks that the driver path makes before
// decoding (otherwise the lookup fails as corrupted); the record decoded from
// it is then written as JSON, as an answer would be.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "json/writer.h"
#include "model/model.h"
#include "store/currency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;
  size_t offset = 0;
  if (!bson_validate(&doc, BSON_VALIDATE_NONE, &offset)) return 0;

  model::Valute record;
  store::DecodeBson(doc, record);
  std::string answer;
  // A NaN or an infinity has no JSON form; the encoder reports it.
  (void)json::Encode(answer, record);
  return 0;
}
