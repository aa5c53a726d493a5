// The shape of the collection of rate records, in one place for the service
// that reads it and the importer that writes it: its name, its keys, a
// record's document both ways, and its indexes.
//
// A stored record: {_id: ObjectId, name: string, char_code: string,
// nominal: double, date: int64 YYYYMMDD, value: double}, one per
// (char_code, date), which the unique index kIndexes[0] guarantees.
//
// Thread-safety: constants and pure functions; documents belong to the caller.
#pragma once

#include <bson/bson.h>

#include <array>
#include <string_view>

#include "model/model.h"

namespace store {

inline constexpr const char* kCollection = "valute";

inline constexpr const char* kId = "_id";
inline constexpr const char* kName = "name";
inline constexpr const char* kCharCode = "char_code";
inline constexpr const char* kNominal = "nominal";
inline constexpr const char* kDate = "date";
inline constexpr const char* kValue = "value";

// An index over one or two keys, ascending (`keys[1]` null for one key).
struct Index {
  const char* name;
  std::array<const char*, 2> keys;
  bool unique;
};
inline constexpr std::array<Index, 2> kIndexes = {{
    {"char_code_1_date_1", {kCharCode, kDate}, true},
    {"date_1", {kDate, nullptr}, false},
}};

// Decodes one document into a record by the keys above, converting other
// BSON types as the service always has.
void DecodeBson(const bson_t& doc, model::Valute& v);

// Decodes one document, as DecodeBson does, into a record added to `list`,
// which keeps its texts (used by mongo::DB::FindWithQueryAll).
void DecodeInto(const bson_t& doc, model::Valutes& list);

// Appends the record's fields to `doc`: _id only when `v.ID` holds an
// ObjectId's 24 hex digits.
void EncodeBson(const model::Valute& v, bson_t* doc);

// The record's key into `selector` and {$set: {name, nominal, value}} into `update`.
void EncodeUpdate(const model::Valute& v, bson_t* selector, bson_t* update);

}  // namespace store
