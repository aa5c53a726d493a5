#include "store/valute.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "bson/walk.h"

namespace store {
namespace {

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

using bson::Element;

// The bytes of a text-like value: a string or symbol, an ObjectId's twelve
// bytes, the data of a generic binary value (of the old subtype, the bytes
// after its inner length); empty for null. Other types (and binary values
// of other subtypes) give none and leave the field as it is. Inline in the
// walk over every element, as DecodeNumber is.
[[gnu::always_inline]] inline std::optional<std::string_view> TextOf(const Element& e) {
  const auto* bytes = reinterpret_cast<const char*>(e.value);
  // Strings, the most common, first.
  if (e.type == BSON_TYPE_UTF8 || e.type == BSON_TYPE_SYMBOL) {
    return std::string_view(bytes + 4, e.size - 5);
  }
  switch (e.type) {
    case BSON_TYPE_OID:
      return std::string_view(bytes, e.size);
    case BSON_TYPE_BINARY:
      if (e.value[4] == BSON_SUBTYPE_BINARY) return std::string_view(bytes + 5, e.size - 5);
      if (e.value[4] == BSON_SUBTYPE_BINARY_DEPRECATED) {
        return std::string_view(bytes + 9, e.size - 9);
      }
      return std::nullopt;
    case BSON_TYPE_NULL:
      return std::string_view();
    default:
      return std::nullopt;
  }
}

double DoubleOf(const Element& e) {
  const uint64_t bits = bson::ReadLe64(e.value);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Truncates toward zero; NaN and values outside the int64 range give its
// smallest value rather than undefined behaviour.
int64_t TruncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value) || value >= kLimit || value < -kLimit) return kMinInt64;
  return static_cast<int64_t>(value);
}

// A number field (double or int64) from any numeric-like BSON value; other
// types leave it as it is.
template <class T>
[[gnu::always_inline]] inline void DecodeNumber(const Element& e, T& field) {
  // Doubles, the most common, first.
  if (e.type == BSON_TYPE_DOUBLE) {
    if constexpr (std::is_same_v<T, double>) {
      field = DoubleOf(e);
    } else {
      field = TruncateToInt64(DoubleOf(e));
    }
    return;
  }
  switch (e.type) {
    case BSON_TYPE_INT32:
      field = static_cast<int32_t>(bson::ReadLe32(e.value));
      break;
    case BSON_TYPE_INT64:
      field = static_cast<T>(static_cast<int64_t>(bson::ReadLe64(e.value)));
      break;
    case BSON_TYPE_TIMESTAMP:
      // Its value is its 64-bit word: seconds in the high half, the
      // increment in the low half.
      field = static_cast<T>(bson::ReadLe64(e.value));
      break;
    case BSON_TYPE_BOOL:
      field = e.value[0] != 0 ? 1 : 0;
      break;
    case BSON_TYPE_NULL:
      field = 0;
      break;
    case BSON_TYPE_MINKEY:
      field = static_cast<T>(kMinInt64);
      break;
    case BSON_TYPE_MAXKEY:
      field = static_cast<T>(kMaxInt64);
      break;
    default:
      break;
  }
}

// Reads the fields of `v` from `doc` by their keys; `keepText(field, bytes)`
// stores a text field.
template <class Record, class KeepText>
void DecodeFields(const bson_t& doc, Record& v, KeepText keepText) {
  const auto decodeText = [&keepText](const Element& e, auto& field) {
    if (const std::optional<std::string_view> bytes = TextOf(e)) keepText(field, *bytes);
  };
  // A document that the check of the replies let through reads to its end;
  // any other keeps the fields read before the element that does not fit.
  (void)bson::Walk<bson::Reach::kTop>(bson_get_data(&doc), doc.len, [&](const Element& e) {
    if (e.key == kId) {
      decodeText(e, v.ID);
    } else if (e.key == kName) {
      decodeText(e, v.Name);
    } else if (e.key == kCharCode) {
      decodeText(e, v.CharCode);
    } else if (e.key == kNominal) {
      DecodeNumber(e, v.Nominal);
    } else if (e.key == kDate) {
      DecodeNumber(e, v.Date);
    } else if (e.key == kValue) {
      DecodeNumber(e, v.Value);
    }
  });
}

}  // namespace

void DecodeBson(const bson_t& doc, model::Valute& v) {
  v = model::Valute{};
  DecodeFields(doc, v, [](std::string& field, std::string_view bytes) {
    if (bytes.empty()) {
      field.clear();
    } else {
      field.assign(bytes);
    }
  });
}

void DecodeInto(const bson_t& doc, model::Valutes& list) {
  model::ValuteView& v = list.Add();
  DecodeFields(doc, v, [&list](std::string_view& field, std::string_view bytes) {
    field = list.Keep(bytes);
  });
}

namespace {

void AppendText(bson_t* doc, std::string_view key, const std::string& text) {
  bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), text.data(),
                   static_cast<int>(text.size()));
}

void AppendRate(bson_t* doc, const model::Valute& v) {
  AppendText(doc, kName, v.Name);
  BSON_APPEND_DOUBLE(doc, kNominal, v.Nominal);
  BSON_APPEND_DOUBLE(doc, kValue, v.Value);
}

}  // namespace

void EncodeBson(const model::Valute& v, bson_t* doc) {
  bson_oid_t oid;
  if (v.ID.size() == 24 && bson_oid_is_valid(v.ID.data(), v.ID.size())) {
    bson_oid_init_from_string(&oid, v.ID.c_str());
    BSON_APPEND_OID(doc, kId, &oid);
  }
  AppendText(doc, kName, v.Name);
  AppendText(doc, kCharCode, v.CharCode);
  BSON_APPEND_DOUBLE(doc, kNominal, v.Nominal);
  BSON_APPEND_INT64(doc, kDate, v.Date);
  BSON_APPEND_DOUBLE(doc, kValue, v.Value);
}

void EncodeUpdate(const model::Valute& v, bson_t* selector, bson_t* update) {
  AppendText(selector, kCharCode, v.CharCode);
  BSON_APPEND_INT64(selector, kDate, v.Date);
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update, "$set", &set);
  AppendRate(&set, v);
  bson_append_document_end(update, &set);
}

}  // namespace store
