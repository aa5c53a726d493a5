#include "importer/records/rate.h"

#include <bson/bson.h>

#include "importer/failure.h"
#include "importer/records/check.h"

namespace importer {

NameTable::NameTable(const NameTable& other) : names_(other.names_) {
  for (size_t i = 0; i < names_.size(); ++i) indices_.emplace(names_[i], static_cast<uint32_t>(i));
}

NameTable& NameTable::operator=(const NameTable& other) {
  if (this != &other) *this = NameTable(other);
  return *this;
}

uint32_t NameTable::Intern(std::string_view name) {
  if (const auto it = indices_.find(name); it != indices_.end()) return it->second;
  const auto index = static_cast<uint32_t>(names_.size());
  indices_.emplace(names_.emplace_back(name), index);
  return index;
}

uint64_t RateKey(std::string_view code, uint32_t date) {
  const auto byte = [&code](size_t i) { return uint64_t{static_cast<unsigned char>(code[i])}; };
  return byte(0) << 48 | byte(1) << 40 | byte(2) << 32 | date;
}

uint64_t Rate::Key() const { return RateKey(Code(), date); }

Rate Compact(const model::Valute& record, NameTable& names) {
  Rate rate;
  rate.nominal = record.Nominal;
  rate.value = record.Value;
  rate.date = static_cast<uint32_t>(record.Date);
  rate.name = names.Intern(record.Name);
  std::copy_n(record.CharCode.begin(), rate.code.size(), rate.code.begin());
  if (!record.ID.empty()) {
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, record.ID.c_str());
    std::copy_n(oid.bytes, rate.id.size(), rate.id.begin());
    rate.hasId = true;
  }
  return rate;
}

model::Valute Expand(const Rate& rate, const NameTable& names) {
  model::Valute record;
  if (rate.hasId) {
    bson_oid_t oid;
    bson_oid_init_from_data(&oid, rate.id.data());
    char hex[25];
    bson_oid_to_string(&oid, hex);
    record.ID = hex;
  }
  record.Name = names[rate.name];
  record.CharCode = std::string(rate.Code());
  record.Nominal = rate.nominal;
  record.Date = rate.date;
  record.Value = rate.value;
  return record;
}

bool SameRate(const Rate& a, const NameTable& aNames, const Rate& b, const NameTable& bNames) {
  return a.nominal == b.nominal && a.value == b.value && (!a.hasId || !b.hasId || a.id == b.id) &&
         (&aNames == &bNames ? a.name == b.name : aNames[a.name] == bNames[b.name]);
}

errors::Error Records::Add(const model::Valute& record, uint32_t line,
                           std::string_view nominalAsWritten) {
  if (full()) return TooManyRecords(line);
  if (errors::Error err = CheckRecord(record, nominalAsWritten)) {
    return LineError(line, err.Text());
  }
  entries_.push_back({Compact(record, names_), line, member_});
  return {};
}

std::string SourceEntries::Place(const Entry& entry) const {
  return members.empty() ? label : label + ":" + members[entry.member];
}

errors::Error TooManyRecords(uint32_t line) {
  return LineError(line, "more than " + std::to_string(kMaxRecords) +
                             " rates in one run; import the input in parts");
}

}  // namespace importer
