// European Central Bank reference rates as records of the collection: an ECB
// rate says how many units of a currency one euro buys; a record says what
// `nominal` units of the currency cost in euros.
//
// Thread-safety: `CurrencyNames` is immutable once loaded; the functions are
// pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "errors/error.h"
#include "model/model.h"

namespace importer {

// Where Debian's iso-codes keeps the ISO 4217 list.
inline constexpr const char* kIso4217Path = "/usr/share/iso-codes/json/iso_4217.json";

class CurrencyNames {
 public:
  CurrencyNames() = default;
  explicit CurrencyNames(std::unordered_map<std::string, std::string> byCode)
      : byCode_(std::move(byCode)) {}
  // The name of `code`, or `code` itself when the list lacks it.
  std::string Name(std::string_view code) const;

 private:
  std::unordered_map<std::string, std::string> byCode_;
};

// Reads the iso-codes list ({"4217": [{"alpha_3": ..., "name": ...}, ...]}).
errors::Result<CurrencyNames> LoadCurrencyNames(const std::string& path = kIso4217Path);

// The record for `perEuro` units of `code` per euro on `date`; `perEuro` is
// positive and finite (ParseRate, fields.h, guarantees it). `nominal` is the
// smallest power of ten, 1 or more, for which nominal / perEuro is at least
// 0.1, and `value` is nominal / perEuro rounded to six significant digits;
// `name` is the currency's ISO 4217 name, or its code when the list lacks it;
// `date` is the day as the integer YYYYMMDD.
model::Valute FromEuroRate(std::string_view code, int64_t date, double perEuro,
                           const CurrencyNames& names);

}  // namespace importer
