// Fuzzes the importer's reader of records in the collection's own JSON shape.
#include "importer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  importer::Records records(fuzz::kRecords);
  fuzz::CheckParsed(importer::ParseRecordsJson(fuzz::Bytes(data, size), records), records);
  return 0;
}
