#include "importer/formats/convert.h"

#include <array>
#include <boost/json.hpp>
#include <charconv>

#include "importer/read/source.h"

namespace importer {

std::string CurrencyNames::Name(std::string_view code) const {
  const auto it = byCode_.find(std::string(code));
  return it == byCode_.end() ? std::string(code) : it->second;
}

errors::Result<CurrencyNames> LoadCurrencyNames(const std::string& path) {
  auto textResult = ReadFile(path);
  if (!textResult.ok()) return errors::Error::New("currency names: " + textResult.error().Text());
  auto& text = *textResult;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  const boost::json::array* list = nullptr;
  if (!ec && doc.is_object()) {
    if (const boost::json::value* entries = doc.as_object().if_contains("4217")) {
      list = entries->if_array();
    }
  }
  if (list == nullptr) {
    return errors::Error::New("currency names: " + path + " is not an ISO 4217 list");
  }
  std::unordered_map<std::string, std::string> byCode;
  for (const boost::json::value& entry : *list) {
    const boost::json::object* fields = entry.if_object();
    if (fields == nullptr) continue;
    const boost::json::value* code = fields->if_contains("alpha_3");
    const boost::json::value* name = fields->if_contains("name");
    if (code && name && code->is_string() && name->is_string()) {
      byCode.emplace(code->get_string(), name->get_string());
    }
  }
  return CurrencyNames(std::move(byCode));
}

model::Valute FromEuroRate(std::string_view code, int64_t date, double perEuro,
                           const CurrencyNames& names) {
  double nominal = 1;
  // Bounded: a finite rate is below 1e309.
  while (nominal / perEuro < 0.1) nominal *= 10;
  const double exact = nominal / perEuro;
  std::array<char, 32> digits{};
  const auto printed = std::to_chars(digits.data(), digits.data() + digits.size(), exact,
                                     std::chars_format::general, 6);
  double value = 0;
  std::from_chars(digits.data(), printed.ptr, value);
  model::Valute record;
  record.Name = names.Name(code);
  record.CharCode = std::string(code);
  record.Nominal = nominal;
  record.Date = date;
  record.Value = value;
  return record;
}

}  // namespace importer
