// Fuzzes the importer's reader of the ECB's XML files.
#include "importer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  importer::Records records(fuzz::kRecords);
  fuzz::CheckParsed(importer::ParseEcbXml(fuzz::Bytes(data, size), fuzz::Names(), records),
                    records);
  return 0;
}
