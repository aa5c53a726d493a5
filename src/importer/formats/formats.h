// The input formats, recognised by their content: the ECB's reference-rate
// CSV and XML (daily and history), a zip archive of any of these, and records
// in the collection's own shape as JSON. Each parser reads the whole input or
// fails with its first fault, located by line ("12: ...") where it has lines.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "importer/formats/convert.h"
#include "importer/records/rate.h"

namespace importer {

//   - kEcbCsv: history ("Date,USD,JPY,..." then "2026-10-30,1.1172,...", "N/A"
//     where a currency has no rate) and daily ("Date, USD, ..." then
//     "30 October 2026, 1.1172, ...");
//   - kEcbXml: Cube time="..." holding Cube currency="..." rate="...";
//   - kZip: an archive holding any of these (the ECB ships its history so);
//   - kRecordsJson: a JSON array or JSON lines of {"name", "char_code",
//     "nominal", "date", "value"} and an optional "_id" of the form
//     {"$oid": "<24 hex digits>"}.
enum class Format { kUnknown, kZip, kEcbXml, kEcbCsv, kRecordsJson };

// By the first bytes: a zip archive (also an empty one), XML, JSON, or a CSV
// whose first line starts with "Date" or looks like a rates header otherwise
// (a "date" field in another place, case or quoting), so that the CSV parser
// says which header it expects.
Format Detect(std::string_view bytes);

// Detects the format, parses and checks every record; the faults are located
// under `label` ("label:12: ..."; "label:member.csv:12: ..." inside an
// archive). A source without a record is a fault: "label: no rates found".
// An archive's members are unpacked and parsed one at a time.
errors::Result<SourceEntries> Parse(std::string_view label, std::string_view bytes,
                                    const CurrencyNames& names, size_t limit = kMaxRecords);

// Each parser adds the records of `text` to `out` (rate.h), which checks each
// and bounds their number.
errors::Error ParseEcbCsv(std::string_view text, const CurrencyNames& names, Records& out);
errors::Error ParseEcbXml(std::string_view text, const CurrencyNames& names, Records& out);
errors::Error ParseRecordsJson(std::string_view text, Records& out);

// Calls `read` with the name and content of each file of a zip archive
// (directories skipped), one at a time, each read to its end and checked
// against its CRC and sizes; all of them together hold at most
// kMaxSourceBytes. Stops at the first fault: a fault of the archive names its
// member ("member.csv: cannot unpack: CRC error"); one of `read` is returned
// as it is. An archive without a file is a fault: "the archive holds no files".
errors::Error ReadZip(
    std::string_view bytes,
    const std::function<errors::Error(const std::string& name, std::string_view content)>& read);

}  // namespace importer
