// Plausibility: a misplaced decimal point passes every check of a single
// record, so each planned rate is compared with the same currency's nearest
// earlier rate within kJumpDays days, planned or stored; one that differs from
// it by more than a factor of kMaxJump either way is a jump. (The ECB's whole
// history moves at most 1.68x between neighbouring observations.)
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "importer/merge/merge.h"
#include "importer/write/writer.h"

namespace importer {

inline constexpr int kJumpDays = 31;
inline constexpr double kMaxJump = 3;

struct Jump {
  size_t planned = 0;       // index into the plan
  int64_t earlierDate = 0;  // YYYYMMDD of the rate it jumped from
  double factor = 0;        // its rate over the earlier one (per unit)
};

// The first jump in currency and date order, if any.
std::optional<Jump> FirstJump(const std::vector<Planned>& plan, const StoredRecords& stored);

// "USD on 20261030 is 10.0x its rate of 20261029".
std::string JumpText(const model::Valute& record, const Jump& jump);

// YYYYMMDD `days` days earlier.
int64_t DaysBefore(int64_t date, int days);

}  // namespace importer
