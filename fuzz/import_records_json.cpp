// Fuzzes the importer's reader of records in the collection's own JSON shape.
#include "importer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::CheckParsed(importer::ParseRecordsJson(fuzz::Bytes(data, size), fuzz::kRecords));
  return 0;
}
