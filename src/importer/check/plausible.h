// Plausibility: a misplaced decimal point passes every check of a single
// record, so each planned rate is compared with its currency's neighbours in
// time, planned or stored, and one that jumps too far is refused.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "importer/records/plan.h"

namespace importer {

// A planned rate is compared with the same currency's nearest rate on either
// side within kJumpDays days, planned or stored (a planned rate stands in for
// the stored one of its day); one that differs from a neighbour by more than a
// factor of kMaxJump either way is a jump. So a day filled in or corrected
// between stored days is held to the same rule as the next day. (The ECB's
// whole history moves at most 1.68x between neighbouring observations.)
inline constexpr int kJumpDays = 31;
inline constexpr double kMaxJump = 3;

// Two neighbouring rates that jump: reported at the later one when it is
// planned (as the jump from its earlier neighbour), else at the earlier one
// (as the jump from the stored rate after it).
struct Jump {
  size_t planned = 0;         // index into the plan
  int64_t otherDate = 0;      // YYYYMMDD of the neighbour it jumped from
  int64_t otherPlanned = -1;  // the neighbour's index into the plan; -1 for a stored rate
  double factor = 0;          // its rate over the neighbour's (per unit)
};

// The jump at the earliest planned record (in the order the sources were
// read, and by line within one), if any.
std::optional<Jump> FirstJump(const std::vector<Planned>& plan, const StoredRecords& stored);

// The jump with the place of the neighbour, as a fault at the planned record
// says it: "USD on 20261030 is 10.0x its rate of 20261029 on line 2" (the
// same file or archive member), "... of 20261029 at other.csv:2", or
// "... its stored rate of 20261029". Either record may be the wrong one.
std::string JumpText(const std::vector<SourceEntries>& sources, const std::vector<Planned>& plan,
                     const Jump& jump);

// YYYYMMDD `days` days later (earlier when negative).
int64_t AddDays(int64_t date, int days);

}  // namespace importer
