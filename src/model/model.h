// The vocabulary of currency lookups: the rate record, a lookup's list of
// records, the lookup criteria, the repository contract, and the rule for
// reading the request ID out of a lookup context.
//
// Thread-safety: records, lists and filters are plain values; repository
// implementations must allow concurrent `Find` calls.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/writer.h"
#include "lookup/context.h"
#include "text/copy.h"

namespace model {

// One exchange-rate record. JSON keys, in order: id, name, char_code,
// nominal, date, value; BSON keys the same but "_id" for ID. A `Valute` holds
// its texts; a `ValuteView`, as a lookup hands it over, views them in the
// storage of the list that holds it.
template <class Text>
struct ValuteRecord {
  Text ID;
  Text Name;
  Text CharCode;
  double Nominal = 0;
  int64_t Date = 0;
  double Value = 0;
};
using Valute = ValuteRecord<std::string>;
using ValuteView = ValuteRecord<std::string_view>;

void ToJson(json::Writer& w, const Valute& v);
void ToJson(json::Writer& w, const ValuteView& v);

// The records of one lookup, in storage order. Their texts are copied into
// blocks that the list owns and never moves, so that a record costs no
// allocation of its own and a view stays valid as long as the list (moved
// or not); a copy of the list copies the texts into blocks of its own.
class Valutes {
 public:
  Valutes() = default;
  // Copies of `records`.
  Valutes(std::initializer_list<Valute> records);
  Valutes(const Valutes& other);
  Valutes& operator=(const Valutes& other);
  Valutes(Valutes&& other) noexcept;
  Valutes& operator=(Valutes&& other) noexcept;

  // Adds a record with every field zero, for the caller to fill in (its
  // texts through `Keep`). The reference is good until the next `Add`.
  ValuteView& Add() { return records_.emplace_back(); }
  // A copy of `text` that lives as long as the list. Inline: a lookup keeps
  // three texts of each of its thousands of records.
  std::string_view Keep(std::string_view text) {
    if (text.empty()) return {};
    if (left_ < text.size()) NewBlock(text.size());
    char* kept = free_;
    text::CopyBytes(kept, text.data(), text.size());
    free_ += text.size();
    left_ -= text.size();
    return {kept, text.size()};
  }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const ValuteView& operator[](size_t i) const { return records_[i]; }
  std::vector<ValuteView>::const_iterator begin() const { return records_.begin(); }
  std::vector<ValuteView>::const_iterator end() const { return records_.end(); }

 private:
  void Append(const ValuteView& record);
  // Starts a block with room for at least `bytes`.
  void NewBlock(size_t bytes);

  std::vector<ValuteView> records_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the last block
  size_t left_ = 0;
  size_t lastBlock_ = 0;
};

// Written as a JSON array of the records.
void ToJson(json::Writer& w, const Valutes& list);

// Lookup criteria; a zero field means the criterion is not given.
struct ValuteFilter {
  int64_t Date = 0;
  std::string CharCode;
};

// A lookup's records: absent (nothing matched) and present-but-empty
// (cancelled) are different results, written null and [].
using ValuteList = std::optional<Valutes>;

class ValuteRepository {
 public:
  virtual ~ValuteRepository() = default;
  // The records matching every given criterion, in storage order. A
  // coroutine taking references: callers await it at once (coroutine rules:
  // web/request_context.h).
  virtual boost::asio::awaitable<errors::Result<ValuteList>> Find(const lookup::Context& ctx,
                                                                  const ValuteFilter& filter) = 0;
  // Saves one record.
  virtual errors::Error Store(const Valute& v) = 0;
};

// The key under which a lookup context carries the request ID.
inline constexpr const char* kRequestIDKey = "req-id";

// The request ID held in `value` (what is stored under "req-id"): its text,
// or "none" when there is no value or it is not a text. The view lives as
// long as `value`.
std::string_view RequestID(const std::any* value);

// The request ID of a lookup context, by the same rule. The view lives as
// long as `ctx` (or any copy of it).
inline std::string_view RequestID(const lookup::Context& ctx) {
  return RequestID(ctx.Value(kRequestIDKey));
}

}  // namespace model
