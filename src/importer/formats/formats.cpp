#include "importer/formats/formats.h"

#include <algorithm>

#include "importer/failure.h"
#include "importer/text.h"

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
  // An empty download or file is named as such: the formats it is not would mislead.
  if (text.empty()) return errors::Error::New("empty: no rates found");
  if (Body(text).empty()) return errors::Error::New("only blank space: no rates found");
  return errors::Error::New(
      "unknown format: neither ECB CSV nor ECB XML nor a zip archive nor JSON records");
}

// Whether `body` opens with a line that looks like the header of a rates CSV:
// a field "date" in any case, quoted or not, between commas, semicolons or
// tabs. The CSV parser accepts only "Date,..." and says what it expected.
bool LooksLikeRatesHeader(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (!line.empty()) {
    const size_t end = line.find_first_of(",;\t");
    std::string_view field = Trim(line.substr(0, end));
    if (field.size() >= 2 && (field.front() == '"' || field.front() == '\'') &&
        field.back() == field.front()) {
      field = Trim(field.substr(1, field.size() - 2));
    }
    if (field.size() == 4 && std::equal(field.begin(), field.end(), "date",
                                        [](char a, char b) { return (a | 0x20) == b; })) {
      return true;
    }
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Format Detect(std::string_view bytes) {
  // A zip opens with a member, or, holding none, with the end of its directory.
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06")) return Format::kZip;
  const std::string_view body = Body(bytes);
  if (body.starts_with('<')) return Format::kEcbXml;
  if (body.starts_with('[') || body.starts_with('{')) return Format::kRecordsJson;
  if (body.starts_with("Date") || LooksLikeRatesHeader(body)) return Format::kEcbCsv;
  return Format::kUnknown;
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
