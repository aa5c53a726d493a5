#include "importer/formats/formats.h"

#include "importer/failure.h"

namespace importer {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view WithoutByteOrderMark(std::string_view bytes) {
  return bytes.starts_with(kByteOrderMark) ? bytes.substr(kByteOrderMark.size()) : bytes;
}

std::string_view Body(std::string_view bytes) {
  bytes = WithoutByteOrderMark(bytes);
  const size_t start = bytes.find_first_not_of(" \t\r\n");
  return start == std::string_view::npos ? std::string_view() : bytes.substr(start);
}

errors::Error ParseFormat(Format format, std::string_view text, const CurrencyNames& names,
                          Records& out) {
  text = WithoutByteOrderMark(text);
  switch (format) {
    case Format::kEcbCsv:
      return ParseEcbCsv(text, names, out);
    case Format::kEcbXml:
      return ParseEcbXml(text, names, out);
    case Format::kRecordsJson:
      return ParseRecordsJson(text, out);
    case Format::kZip:
      return errors::Error::New("an archive inside an archive is not read");
    case Format::kUnknown:
      break;
  }
  return errors::Error::New(
      "unknown format: neither ECB CSV or XML, nor a zip archive, nor "
      "JSON records");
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
  return members.empty() ? label : label + ":" + members[entry.member];
}

errors::Result<SourceEntries> Parse(std::string_view label, std::string_view bytes,
                                    const CurrencyNames& names, size_t limit) {
  SourceEntries source{std::string(label), {}, Records(limit)};
  const Format format = Detect(bytes);
  if (format != Format::kZip) {
    if (errors::Error err = ParseFormat(format, bytes, names, source.records)) {
      return Located(label, err);
    }
  } else {
    errors::Error err = ReadZip(bytes, [&](const std::string& name, std::string_view content) {
      source.records.SetMember(static_cast<uint32_t>(source.members.size()));
      source.members.push_back(name);
      errors::Error fault = ParseFormat(Detect(content), content, names, source.records);
      return fault ? Located(name, fault) : fault;
    });
    if (err) return Located(label, err);
  }
  if (source.records.empty()) return Located(label, errors::Error::New("no rates found"));
  return source;
}

}  // namespace importer
