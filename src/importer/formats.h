// The input formats, recognised by their content:
//   - the ECB's reference-rate CSV, history ("Date,USD,JPY,..." then
//     "2026-10-30,1.1172,...", "N/A" where a currency has no rate) and daily
//     ("Date, USD, ..." then "30 October 2026, 1.1172, ...");
//   - the ECB's XML, daily and history (Cube time="..." holding
//     Cube currency="..." rate="...");
//   - a zip archive holding any of these (the ECB ships its history so);
//   - records in the collection's own shape, as a JSON array or as JSON lines
//     of {"name", "char_code", "nominal", "date", "value"} and an optional
//     "_id" of the form {"$oid": "<24 hex digits>"}.
// Each parser reads the whole input or fails with its first fault; a fault's
// text starts with its line ("12: ...") where the format has lines.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "importer/convert.h"
#include "model/model.h"

namespace importer {

// One record read, with the line (of the source, or of its archive member) it
// was read on. `record.ID` holds the 24 hex digits of a given "_id", else is
// empty.
struct Entry {
  model::Valute record;
  uint32_t line = 0;
  uint32_t member = 0;  // index into SourceEntries::members, for archives
};
using Entries = std::vector<Entry>;

// One source's records, each checked (check.h), and the names of the archive
// members they came from.
struct SourceEntries {
  std::string label;                 // the source's name in reports
  std::vector<std::string> members;  // empty unless the source is an archive
  Entries entries;

  // Where `entry` was read: "label" or "label:member".
  std::string Place(const Entry& entry) const;
};

// The most records one run reads, all sources together: over twice the ECB's
// whole history (222,166 rates), and few enough that a run's records and the
// stored ones it compares them with stay within a few hundred MB.
inline constexpr size_t kMaxRecords = 500'000;

enum class Format { kUnknown, kZip, kEcbXml, kEcbCsv, kRecordsJson };

Format Detect(std::string_view bytes);

// Detects the format, parses and checks every record; the faults are located
// under `label` ("label:12: ..."; "label:member.csv:12: ..." inside an
// archive). A source without a record is a fault: "label: no rates found".
errors::Result<SourceEntries> Parse(std::string_view label, std::string_view bytes,
                                    const CurrencyNames& names, size_t limit = kMaxRecords);

// Each parser reads at most `limit` records; one more is a fault (TooManyRecords).
errors::Result<Entries> ParseEcbCsv(std::string_view text, const CurrencyNames& names,
                                    size_t limit = kMaxRecords);
errors::Result<Entries> ParseEcbXml(std::string_view text, const CurrencyNames& names,
                                    size_t limit = kMaxRecords);
errors::Result<Entries> ParseRecordsJson(std::string_view text, size_t limit = kMaxRecords);

// "LINE: more than kMaxRecords rates in one run; import the input in parts".
errors::Error TooManyRecords(uint32_t line);

// A zip archive's files (directories skipped), each as its name and content,
// each read to its end and checked against its CRC and sizes; a fault names its
// member ("member.csv: cannot unpack: CRC error").
struct ArchiveFile {
  std::string name;
  std::string content;
};
errors::Result<std::vector<ArchiveFile>> ReadZip(std::string_view bytes);

}  // namespace importer
