// What every importer reader promises, whatever its bytes: it yields records
// that each pass the one record check, or a bad-input fault whose text is
// bounded (input is quoted at most 40 bytes at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "importer/failure.h"
#include "importer/formats/formats.h"
#include "importer/records/check.h"

namespace fuzz {

inline const importer::CurrencyNames& Names() {
  static const importer::CurrencyNames names({{"USD", "US Dollar"}, {"JPY", "Yen"}});
  return names;
}

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The limit on records keeps each input's memory small.
inline constexpr size_t kRecords = 10'000;

// `err` is what parsing into `records` returned; each record read has passed the check.
inline void CheckParsed(const errors::Error& err, const importer::Records& records) {
  if (err) {
    FUZZ_CHECK(importer::ExitStatus(err) == importer::kExitBadInput);
    FUZZ_CHECK(err.Text().size() <= 1024);
  }
  FUZZ_CHECK(records.size() <= kRecords);
  for (size_t i = 0; i < records.size(); ++i) FUZZ_CHECK(!importer::CheckRecord(records.Record(i)));
}

}  // namespace fuzz
