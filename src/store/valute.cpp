#include "store/valute.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace store {
namespace {

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// A timestamp's value is its 64-bit word: seconds in the high half, the
// increment in the low half.
uint64_t timestampValue(const bson_iter_t& it) {
  uint32_t seconds = 0, increment = 0;
  bson_iter_timestamp(&it, &seconds, &increment);
  return (static_cast<uint64_t>(seconds) << 32) | increment;
}

// The bytes of a text-like value: a string or symbol, an ObjectId's twelve
// bytes, the data of a generic binary value; empty for null. Other types
// (and binary values of other subtypes) give none and leave the field as it is.
std::optional<std::string_view> textOf(const bson_iter_t& it) {
  uint32_t len = 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      const char* text = bson_iter_utf8(&it, &len);
      return std::string_view(text, len);
    }
    case BSON_TYPE_SYMBOL: {
      const char* text = bson_iter_symbol(&it, &len);
      return std::string_view(text, len);
    }
    case BSON_TYPE_OID:
      return std::string_view(reinterpret_cast<const char*>(bson_iter_oid(&it)->bytes),
                              sizeof(bson_oid_t));
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      const uint8_t* data = nullptr;
      // For the old binary subtype libbson hands out the bytes after its
      // redundant inner length.
      bson_iter_binary(&it, &subtype, &len, &data);
      if (subtype == BSON_SUBTYPE_BINARY || subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {
        return std::string_view(reinterpret_cast<const char*>(data), len);
      }
      return std::nullopt;
    }
    case BSON_TYPE_NULL:
      return std::string_view();
    default:
      return std::nullopt;
  }
}

// Truncates toward zero; NaN and values outside the int64 range give its
// smallest value rather than undefined behaviour.
int64_t truncateToInt64(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value) || value >= kLimit || value < -kLimit) return kMinInt64;
  return static_cast<int64_t>(value);
}

// A number field (double or int64) from any numeric-like BSON value; other
// types leave it as it is.
template <class T>
void decodeNumber(const bson_iter_t& it, T& field) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      if constexpr (std::is_same_v<T, double>) {
        field = bson_iter_double(&it);
      } else {
        field = truncateToInt64(bson_iter_double(&it));
      }
      break;
    case BSON_TYPE_INT32:
      field = bson_iter_int32(&it);
      break;
    case BSON_TYPE_INT64:
      field = static_cast<T>(bson_iter_int64(&it));
      break;
    case BSON_TYPE_TIMESTAMP:
      field = static_cast<T>(timestampValue(it));
      break;
    case BSON_TYPE_BOOL:
      field = bson_iter_bool(&it) ? 1 : 0;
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
void decodeFields(const bson_t& doc, Record& v, KeepText keepText) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return;
  const auto decodeText = [&it, &keepText](auto& field) {
    if (const std::optional<std::string_view> bytes = textOf(it)) keepText(field, *bytes);
  };
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == kId) {
      decodeText(v.ID);
    } else if (key == kName) {
      decodeText(v.Name);
    } else if (key == kCharCode) {
      decodeText(v.CharCode);
    } else if (key == kNominal) {
      decodeNumber(it, v.Nominal);
    } else if (key == kDate) {
      decodeNumber(it, v.Date);
    } else if (key == kValue) {
      decodeNumber(it, v.Value);
    }
  }
}

}  // namespace

void DecodeBson(const bson_t& doc, model::Valute& v) {
  v = model::Valute{};
  decodeFields(doc, v, [](std::string& field, std::string_view bytes) {
    if (bytes.empty()) {
      field.clear();
    } else {
      field.assign(bytes);
    }
  });
}

void DecodeInto(const bson_t& doc, model::Valutes& list) {
  model::ValuteView& v = list.Add();
  decodeFields(doc, v, [&list](std::string_view& field, std::string_view bytes) {
    field = list.Keep(bytes);
  });
}

namespace {

void appendText(bson_t* doc, std::string_view key, const std::string& text) {
  bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), text.data(),
                   static_cast<int>(text.size()));
}

void appendRate(bson_t* doc, const model::Valute& v) {
  appendText(doc, kName, v.Name);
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
  appendText(doc, kName, v.Name);
  appendText(doc, kCharCode, v.CharCode);
  BSON_APPEND_DOUBLE(doc, kNominal, v.Nominal);
  BSON_APPEND_INT64(doc, kDate, v.Date);
  BSON_APPEND_DOUBLE(doc, kValue, v.Value);
}

void EncodeUpdate(const model::Valute& v, bson_t* selector, bson_t* update) {
  appendText(selector, kCharCode, v.CharCode);
  BSON_APPEND_INT64(selector, kDate, v.Date);
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update, "$set", &set);
  appendRate(&set, v);
  bson_append_document_end(update, &set);
}

}  // namespace store
