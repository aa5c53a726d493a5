// The ECB's CSV files: a header "Date,USD,JPY,..." and one line per day. Both
// the history and the daily file end every line with a comma, and the daily
// file puts a blank after each comma.
#include <unordered_set>

#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/records/fields.h"
#include "importer/text.h"

namespace importer {
namespace {

// At most this many currencies in a file (the ECB's history has 42).
constexpr size_t kMaxCurrencies = 1000;

// The fields of a line without the empty one after a final comma; at most
// `most` + 1 of them, so that a line with more shows it without being split whole.
std::vector<std::string_view> Fields(std::string_view line, size_t most) {
  std::vector<std::string_view> fields = SplitFields(line, most + 2);
  for (std::string_view& field : fields) field = Trim(field);
  if (fields.size() > 1 && fields.back().empty()) fields.pop_back();
  return fields;
}

}  // namespace

errors::Error ParseEcbCsv(std::string_view text, const CurrencyNames& names, Records& out) {
  Lines lines(text);
  std::string_view line;
  while (lines.Next(line) && Trim(line).empty()) {
  }
  const std::vector<std::string_view> header = Fields(line, kMaxCurrencies + 1);
  if (header.front() != "Date" || header.size() < 2) {
    return LineError(lines.number(), "expected the header Date,USD,JPY,...");
  }
  if (header.size() > kMaxCurrencies + 1) {
    return LineError(lines.number(),
                     "more than " + std::to_string(kMaxCurrencies) + " currencies in the header");
  }
  const std::vector<std::string_view> codes(header.begin() + 1, header.end());
  std::unordered_set<std::string_view> seen;
  for (std::string_view code : codes) {
    if (!IsCurrencyCode(code)) {
      return LineError(lines.number(), "not a currency code: " + Quote(code));
    }
    if (!seen.insert(code).second) {
      return LineError(lines.number(), "currency " + std::string(code) + " given twice");
    }
  }

  while (lines.Next(line)) {
    if (Trim(line).empty()) continue;
    const std::vector<std::string_view> fields = Fields(line, header.size());
    if (fields.size() != header.size()) {
      const std::string counted = fields.size() > header.size()
                                      ? "more than " + std::to_string(header.size())
                                      : std::to_string(fields.size());
      return LineError(lines.number(), counted + " fields, but " + std::to_string(header.size()) +
                                           " in the header");
    }
    auto dateResult = ParseDay(fields[0]);
    if (!dateResult.ok()) return LineError(lines.number(), dateResult.error().Text());
    auto& date = *dateResult;
    for (size_t i = 0; i < codes.size(); ++i) {
      const std::string_view field = fields[i + 1];
      if (field == "N/A" || field.empty()) continue;  // no rate for this currency on this day
      const auto rate = ParseRate(field);
      if (!rate.ok()) {
        return LineError(lines.number(), std::string(codes[i]) + ": " + rate.error().Text());
      }
      if (errors::Error err = out.Add(FromEuroRate(codes[i], date, *rate, names), lines.number())) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace importer
