/*
 * Turns the bytes of one source into checked records. Parse detects the format from the first
 * bytes; a plain text goes straight through ParseText, which parses it and checks its records,
 * while a zip archive is unpacked and its members take that same path. The first fault ends the
 * whole source and gains the names of the member and the source on its way out.
 */
#include "importer/formats.h"

#include "importer/check.h"
#include "importer/failure.h"

namespace importer {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view WithoutByteOrderMark(std::string_view bytes) {
  return bytes.starts_with(kByteOrderMark) ? bytes.substr(kByteOrderMark.size()) : bytes;
}

// The text from its first character that is not blank, used for detection alone: ParseFormat drops
// just the byte order mark and hands leading blanks on to the parser.
std::string_view Body(std::string_view bytes) {
  bytes = WithoutByteOrderMark(bytes);
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos ? std::string_view() : bytes.substr(start);
}

errors::Result<Entries> ParseFormat(Format format, std::string_view text,
                                    const CurrencyNames& names, size_t limit) {
  text = WithoutByteOrderMark(text);
  switch (format) {
    case Format::kEcbCsv:
      return ParseEcbCsv(text, names, limit);
    case Format::kEcbXml:
      return ParseEcbXml(text, names, limit);
    case Format::kRecordsJson:
      return ParseRecordsJson(text, limit);
    case Format::kZip:
      // Reached for a member of an archive, as Parse unpacks the outer one itself.
      return errors::Error::New("an archive inside an archive is not read");
    case Format::kUnknown:
      break;
  }
  return errors::Error::New(
      "unknown format: neither ECB CSV or XML, nor a zip archive, nor "
      "JSON records");
}

// The records of one text, each through the one check.
errors::Result<Entries> ParseText(Format format, std::string_view text, const CurrencyNames& names,
                                  size_t limit) {
  auto entries = ParseFormat(format, text, names, limit);
  if (!entries.ok()) return entries.error();
  for (const Entry& entry : *entries) {
    if (errors::Error err = CheckRecord(entry.record)) return LineError(entry.line, err.Text());
  }
  return entries;
}

}  // namespace

Format Detect(std::string_view bytes) {
  if (bytes.starts_with("PK\x03\x04")) return Format::kZip;
  const std::string_view body = Body(bytes);
  if (body.starts_with('<')) return Format::kEcbXml;
  if (body.starts_with('[') || body.starts_with('{')) return Format::kRecordsJson;
  if (body.starts_with("Date")) return Format::kEcbCsv;
  return Format::kUnknown;
}

std::string SourceEntries::Place(const Entry& entry) const {
  // No members means that the source was not an archive.
  return members.empty() ? label : label + ":" + members[entry.member];
}

errors::Error TooManyRecords(uint32_t line) {
  return LineError(line, "more than " + std::to_string(kMaxRecords) +
                             " rates in one run; import the input in parts");
}

errors::Result<SourceEntries> Parse(std::string_view label, std::string_view bytes,
                                    const CurrencyNames& names, size_t limit) {
  SourceEntries source{std::string(label), {}, {}};
  const Format format = Detect(bytes);
  if (format != Format::kZip) {
    auto entriesResult = ParseText(format, bytes, names, limit);
    if (!entriesResult.ok()) return Located(label, entriesResult.error());
    source.entries = std::move(*entriesResult);
  } else {
    auto filesResult = ReadZip(bytes);
    if (!filesResult.ok()) return Located(label, filesResult.error());
    for (const ArchiveFile& file : *filesResult) {
      // Members share one limit: with 100 allowed and 60 read, the next may hold 40. The unsigned
      // subtraction relies on no parser returning more than it was allowed.
      auto entriesResult =
          ParseText(Detect(file.content), file.content, names, limit - source.entries.size());
      if (!entriesResult.ok()) return Located(label, Located(file.name, entriesResult.error()));
      for (Entry& entry : *entriesResult) {
        // The index that this member's name gets below; the name is added even when there are no
        // entries, which keeps the two in step.
        entry.member = static_cast<uint32_t>(source.members.size());
        source.entries.push_back(std::move(entry));
      }
      source.members.push_back(file.name);
    }
  }
  // Tested after all members, so one without entries does not fail here beside others that have
  // some.
  if (source.entries.empty()) return Located(label, errors::Error::New("no rates found"));
  return source;
}

}  // namespace importer
