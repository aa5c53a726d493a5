// Fuzzes the importer's whole reading of a source, zip archives first: every
// member read to its end and checked, then its records parsed and checked.
// What it yields has passed the one record check.
#include "importer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto source = importer::Parse("f", fuzz::Bytes(data, size), fuzz::Names(), fuzz::kRecords);
  if (!source.ok()) {
    FUZZ_CHECK(importer::ExitStatus(source.error()) == importer::kExitBadInput);
    return 0;
  }
  FUZZ_CHECK(!source->records.empty());
  fuzz::CheckParsed({}, source->records);
  for (const importer::Entry& entry : source->entries()) {
    FUZZ_CHECK(source->members.empty() || entry.member < source->members.size());
  }
  return 0;
}
