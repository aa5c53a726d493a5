#include "model/model.h"

#include <algorithm>
#include <any>
#include <utility>

namespace model {
namespace {

// Text blocks start small (a lookup of one record needs one) and double up
// to a size that keeps the unused end of the last one small beside the rest.
constexpr size_t kFirstBlock = 512;
constexpr size_t kLargestBlock = 64 * 1024;

// The most bytes that a record's JSON takes besides its texts: the keys and
// their punctuation (63 bytes with the comma before the next record), two
// doubles of at most 25 characters and an integer of at most 20.
constexpr size_t kRecordJsonBytes = 63 + 25 + 20 + 25;

using Object = json::Writer::Object;

// The most bytes of a record's number members.
constexpr size_t kNumberMemberBytes = Object::MemberBytes("nominal", Object::kNumberBytes) +
                                      Object::MemberBytes("date", Object::kNumberBytes) +
                                      Object::MemberBytes("value", Object::kNumberBytes);

ValuteView ViewOf(const Valute& v) {
  return {v.ID, v.Name, v.CharCode, v.Nominal, v.Date, v.Value};
}

}  // namespace

void ToJson(json::Writer& w, const Valute& v) { ToJson(w, ViewOf(v)); }

// Under one room check: the answer's thousands of records are written here.
void ToJson(json::Writer& w, const ValuteView& v) {
  Object o(w, 6,
           Object::MemberBytes("id", Object::StringBytes(v.ID)) +
               Object::MemberBytes("name", Object::StringBytes(v.Name)) +
               Object::MemberBytes("char_code", Object::StringBytes(v.CharCode)) +
               kNumberMemberBytes);
  o.String("id", v.ID);
  o.String("name", v.Name);
  o.String("char_code", v.CharCode);
  o.Double("nominal", v.Nominal);
  o.Int("date", v.Date);
  o.Double("value", v.Value);
}

Valutes::Valutes(std::initializer_list<Valute> records) {
  records_.reserve(records.size());
  for (const Valute& v : records) Append(ViewOf(v));
}

Valutes::Valutes(const Valutes& other) {
  records_.reserve(other.size());
  for (const ValuteView& v : other) Append(v);
}

Valutes& Valutes::operator=(const Valutes& other) {
  if (this != &other) *this = Valutes(other);
  return *this;
}

// The moved-from list keeps no hold on the blocks it gave away.
Valutes::Valutes(Valutes&& other) noexcept
    : records_(std::exchange(other.records_, {})),
      blocks_(std::exchange(other.blocks_, {})),
      free_(std::exchange(other.free_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      lastBlock_(std::exchange(other.lastBlock_, 0)) {}

Valutes& Valutes::operator=(Valutes&& other) noexcept {
  if (this != &other) {
    records_ = std::exchange(other.records_, {});
    blocks_ = std::exchange(other.blocks_, {});
    free_ = std::exchange(other.free_, nullptr);
    left_ = std::exchange(other.left_, 0);
    lastBlock_ = std::exchange(other.lastBlock_, 0);
  }
  return *this;
}

void Valutes::NewBlock(size_t bytes) {
  lastBlock_ = std::max(bytes, std::clamp(2 * lastBlock_, kFirstBlock, kLargestBlock));
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(lastBlock_));
  free_ = blocks_.back().get();
  left_ = lastBlock_;
}

void Valutes::Append(const ValuteView& record) {
  ValuteView& copy = Add();
  copy = record;
  copy.ID = Keep(record.ID);
  copy.Name = Keep(record.Name);
  copy.CharCode = Keep(record.CharCode);
}

void ToJson(json::Writer& w, const Valutes& list) {
  // The answer's buffer grows once to hold the whole list, unless its texts
  // need escapes or are long (each record asks for room for the most bytes
  // its texts can take).
  size_t bytes = 2;
  for (const ValuteView& v : list) {
    bytes += kRecordJsonBytes + v.ID.size() + v.Name.size() + v.CharCode.size();
  }
  w.Reserve(bytes);
  w.BeginArray();
  for (const ValuteView& v : list) ToJson(w, v);
  w.EndArray();
}

std::string_view RequestID(const std::any* value) {
  if (value != nullptr) {
    if (const auto* text = std::any_cast<std::string>(value)) return *text;
  }
  return "none";
}

}  // namespace model
