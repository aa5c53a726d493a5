#include "importer/records/plan.h"

#include <algorithm>

#include "importer/records/fields.h"

namespace importer {

StoredRecords::StoredRecords(const std::vector<Planned>& plan) : plan_(&plan) {
  planned_.reserve(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    planned_.emplace_back(plan[i].rate().Key(), static_cast<uint32_t>(i));
  }
  std::sort(planned_.begin(), planned_.end());
}

errors::Error StoredRecords::Add(const model::Valute& record, std::string_view coll) {
  if (!IsCurrencyCode(record.CharCode) || !IsCalendarDay(record.Date)) return {};
  if (rates_.size() == kMaxStored) {
    return errors::Error::New(std::string(coll) + " holds more than " + std::to_string(kMaxStored) +
                              " records within the dates of the input; import the input in parts");
  }
  const uint64_t key = RateKey(record.CharCode, static_cast<uint32_t>(record.Date));
  const auto planned =
      std::lower_bound(planned_.begin(), planned_.end(), std::pair<uint64_t, uint32_t>(key, 0));
  const bool sameName = planned != planned_.end() && planned->first == key &&
                        (*plan_)[planned->second].name() == record.Name;
  rates_.push_back({key, record.Nominal, record.Value, sameName});
  return {};
}

void StoredRecords::Finish() {
  std::sort(rates_.begin(), rates_.end(),
            [](const StoredRate& a, const StoredRate& b) { return a.key < b.key; });
}

const StoredRate* StoredRecords::Find(uint64_t key) const {
  const auto it = std::lower_bound(rates_.begin(), rates_.end(), key,
                                   [](const StoredRate& rate, uint64_t k) { return rate.key < k; });
  return it != rates_.end() && it->key == key ? &*it : nullptr;
}

}  // namespace importer
