// A checked record as the importer holds it between reading and writing: 40
// bytes instead of a model::Valute's 120 and three strings, as a run holds up
// to kMaxRecords of them and as many stored ones.
//
// Thread-safety: plain values; a NameTable or Records is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "model/model.h"

namespace importer {

// The most records one run reads, all sources together: over twice the ECB's
// whole history (222,166 rates), and few enough that a run's records and the
// stored ones it compares them with stay within 256 MB.
inline constexpr size_t kMaxRecords = 500'000;

// Each distinct name once, by index.
class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable& other);  // the copy's index points into its own names
  NameTable& operator=(const NameTable& other);
  NameTable(NameTable&&) = default;  // moving a deque keeps its strings in place
  NameTable& operator=(NameTable&&) = default;

  uint32_t Intern(std::string_view name);
  const std::string& operator[](uint32_t index) const { return names_[index]; }

 private:
  std::deque<std::string> names_;  // a deque keeps the strings in place for the views below
  std::unordered_map<std::string_view, uint32_t> indices_;
};

// The code and the date packed, the id as its 12 bytes, and the name as an
// index into a NameTable, which holds each distinct name once (a currency's
// name repeats on every day).
struct Rate {
  double nominal = 0;
  double value = 0;
  uint32_t date = 0;  // YYYYMMDD
  uint32_t name = 0;  // index into the NameTable the rate was made with
  std::array<char, 3> code{};
  bool hasId = false;
  std::array<uint8_t, 12> id{};  // the ObjectId's bytes, when hasId

  // (char_code, date) as one number, ordered as the pair.
  uint64_t Key() const;
  std::string_view Code() const { return {code.data(), code.size()}; }
  std::string_view IdBytes() const { return {reinterpret_cast<const char*>(id.data()), id.size()}; }
  double PerUnit() const { return value / nominal; }
};

// (char_code, date) as one number, ordered as the pair; `code` has three bytes.
uint64_t RateKey(std::string_view code, uint32_t date);
// The date of a key.
inline uint32_t DateOf(uint64_t key) { return static_cast<uint32_t>(key); }

// `record` must have passed the check (check.h).
Rate Compact(const model::Valute& record, NameTable& names);
model::Valute Expand(const Rate& rate, const NameTable& names);

// Whether two rates of one key say the same (the ids count only where both give one).
bool SameRate(const Rate& a, const NameTable& aNames, const Rate& b, const NameTable& bNames);

// One record read, with the line (of the source, or of its archive member) it
// was read on.
struct Entry {
  Rate rate;
  uint32_t line = 0;
  uint32_t member = 0;  // index into SourceEntries::members, for archives
};

// The entries of one source and the names they use: each record passes the
// one check (check.h) and counts against the run's limit as it is added.
class Records {
 public:
  // At most `limit` records; one more is a fault (TooManyRecords).
  Records() = default;
  explicit Records(size_t limit) : limit_(limit) {}

  // Checks `record` and adds it as read on `line` of the member `member`;
  // the fault is "LINE: what". `nominalAsWritten` as for CheckRecord.
  errors::Error Add(const model::Valute& record, uint32_t line,
                    std::string_view nominalAsWritten = {});

  // The member that added records come from.
  void SetMember(uint32_t member) { member_ = member; }

  const std::vector<Entry>& entries() const { return entries_; }
  const NameTable& names() const { return names_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool full() const { return entries_.size() == limit_; }
  model::Valute Record(size_t index) const { return Expand(entries_[index].rate, names_); }

 private:
  size_t limit_ = kMaxRecords;
  uint32_t member_ = 0;
  std::vector<Entry> entries_;
  NameTable names_;
};

// One source's records, each checked (check.h), and the names of the archive
// members they came from.
struct SourceEntries {
  std::string label;                 // the source's name in reports
  std::vector<std::string> members;  // empty unless the source is an archive
  Records records;

  const std::vector<Entry>& entries() const { return records.entries(); }
  // Where `entry` was read: "label" or "label:member".
  std::string Place(const Entry& entry) const;
};

// "LINE: more than kMaxRecords rates in one run; import the input in parts".
errors::Error TooManyRecords(uint32_t line);

}  // namespace importer
