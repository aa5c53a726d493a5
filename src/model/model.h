// The vocabulary of currency lookups: the rate record, the lookup criteria,
// the repository contract, and the rule for reading the request ID out of a
// lookup context.
//
// Thread-safety: records and filters are plain values; repository
// implementations must allow concurrent `Find` calls.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "json/writer.h"
#include "lookup/context.h"

namespace model {

// One exchange-rate record. JSON keys, in order: id, name, char_code,
// nominal, date, value; BSON keys the same but "_id" for ID.
struct Valute {
  std::string ID;
  std::string Name;
  std::string CharCode;
  double Nominal = 0;
  int64_t Date = 0;
  double Value = 0;
};

void ToJson(json::Writer& w, const Valute& v);

// Lookup criteria; a zero field means the criterion is not given.
struct ValuteFilter {
  int64_t Date = 0;
  std::string CharCode;
};

// A lookup's records: absent (nothing matched) and present-but-empty
// (cancelled) are different results, written null and [].
using ValuteList = std::optional<std::vector<Valute>>;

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
