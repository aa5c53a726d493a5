#include "store/valute.h"

#include <cmath>
#include <cstdint>
#include <limits>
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

void assignBytes(std::string& field, const void* data, size_t len) {
  if (len == 0) {
    field.clear();
  } else {
    field.assign(static_cast<const char*>(data), len);
  }
}

void decodeText(const bson_iter_t& it, std::string& field) {
  uint32_t len = 0;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      const char* text = bson_iter_utf8(&it, &len);
      assignBytes(field, text, len);
      break;
    }
    case BSON_TYPE_SYMBOL: {
      const char* text = bson_iter_symbol(&it, &len);
      assignBytes(field, text, len);
      break;
    }
    case BSON_TYPE_OID:
      assignBytes(field, bson_iter_oid(&it)->bytes, sizeof(bson_oid_t));
      break;
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      const uint8_t* data = nullptr;
      // For the old binary subtype libbson hands out the bytes after its
      // redundant inner length.
      bson_iter_binary(&it, &subtype, &len, &data);
      if (subtype == BSON_SUBTYPE_BINARY || subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {
        assignBytes(field, data, len);
      }
      break;
    }
    case BSON_TYPE_NULL:
      field.clear();
      break;
    default:
      break;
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

}  // namespace

void DecodeBson(const bson_t& doc, model::Valute& v) {
  v = model::Valute{};
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) return;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    if (key == kId) {
      decodeText(it, v.ID);
    } else if (key == kName) {
      decodeText(it, v.Name);
    } else if (key == kCharCode) {
      decodeText(it, v.CharCode);
    } else if (key == kNominal) {
      decodeNumber(it, v.Nominal);
    } else if (key == kDate) {
      decodeNumber(it, v.Date);
    } else if (key == kValue) {
      decodeNumber(it, v.Value);
    }
  }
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
