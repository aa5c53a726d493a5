#include "importer/formats.h"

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

errors::Result<Entries> ParseText(Format format, std::string_view text,
                                  const CurrencyNames& names) {
  text = WithoutByteOrderMark(text);
  switch (format) {
    case Format::kEcbCsv:
      return ParseEcbCsv(text, names);
    case Format::kEcbXml:
      return ParseEcbXml(text, names);
    case Format::kRecordsJson:
      return ParseRecordsJson(text);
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

errors::Result<Entries> Parse(std::string_view label, std::string_view bytes,
                              const CurrencyNames& names) {
  const Format format = Detect(bytes);
  if (format != Format::kZip) {
    auto entriesResult = ParseText(format, bytes, names);
    if (!entriesResult.ok()) return Located(label, entriesResult.error());
    auto& entries = *entriesResult;
    return std::move(entries);
  }
  auto filesResult = ReadZip(bytes);
  if (!filesResult.ok()) return Located(label, filesResult.error());
  auto& files = *filesResult;
  Entries all;
  for (const ArchiveFile& file : files) {
    auto entriesResult = ParseText(Detect(file.content), file.content, names);
    if (!entriesResult.ok()) return Located(label, Located(file.name, entriesResult.error()));
    auto& entries = *entriesResult;
    all.insert(all.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  if (all.empty() && files.empty()) {
    return Located(label, errors::Error::New("the archive holds no file"));
  }
  return all;
}

}  // namespace importer
