/*
 * Turns a finished run into a BSON document, stores it, and later reads such documents back as a
 * text table. `RecordRun` builds the document through `RunDocument` and inserts it; `History`
 * queries the same collection and passes what it finds through `TextAt`, `NumberAt` and
 * `SourcesOf` into `Row`. The two halves share nothing but the field names, so a name changed in
 * `RunDocument` must change in `History` and `SourcesOf` too. The readers put an empty text or 0
 * in place of a missing field, so an incomplete document still gives a row.
 */
#include "importer/write/provenance.h"

#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "importer/failure.h"
#include "importer/text.h"

namespace importer {
namespace {

using mongo::Document;

int64_t Millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// BSON has no unsigned 64-bit integer, so counts are stored as signed ones; `History` casts them
// back before grouping their digits.
void AppendCount(bson_t* doc, const char* key, uint64_t n) {
  BSON_APPEND_INT64(doc, key, static_cast<int64_t>(n));
}

Document RunDocument(const Run& run) {
  Document doc(bson_new());
  BSON_APPEND_DATE_TIME(doc.get(), "started", Millis(run.started));
  BSON_APPEND_DATE_TIME(doc.get(), "ended", Millis(run.ended));
  BSON_APPEND_UTF8(doc.get(), "outcome", run.status == kExitDone ? "done" : "failed");
  BSON_APPEND_INT32(doc.get(), "status", run.status);
  if (!run.error.empty()) BSON_APPEND_UTF8(doc.get(), "error", run.error.c_str());
  if (!run.refused.empty()) {
    bson_t refused;
    // The array grows inside the parent's own buffer, so nothing may be appended to `doc` until
    // the matching end call. The same holds for every nested begin and end below: the child closes
    // before its parent is used again.
    BSON_APPEND_ARRAY_BEGIN(doc.get(), "refused", &refused);
    for (size_t i = 0; i < run.refused.size() && i < kMaxRefusedListed; ++i) {
      // A BSON array is a document whose keys are the decimal positions "0", "1" and so on, so the
      // index is passed as text.
      const std::string index = std::to_string(i);
      const RefusedRecord& r = run.refused[i];
      bson_t record;
      BSON_APPEND_DOCUMENT_BEGIN(&refused, index.c_str(), &record);
      BSON_APPEND_UTF8(&record, "char_code", r.charCode.c_str());
      BSON_APPEND_INT64(&record, "date", r.date);
      BSON_APPEND_UTF8(&record, "source", r.source.c_str());
      // Widened to 64 bits because an unsigned 32-bit line number may not fit BSON's signed int32.
      BSON_APPEND_INT64(&record, "line", r.line);
      bson_append_document_end(&refused, &record);
    }
    bson_append_array_end(doc.get(), &refused);
  }
  bson_t sources;
  BSON_APPEND_ARRAY_BEGIN(doc.get(), "sources", &sources);
  for (size_t i = 0; i < run.sources.size(); ++i) {
    const std::string index = std::to_string(i);
    bson_t source;
    BSON_APPEND_DOCUMENT_BEGIN(&sources, index.c_str(), &source);
    BSON_APPEND_UTF8(&source, "name", run.sources[i].name.c_str());
    BSON_APPEND_UTF8(&source, "sha256", run.sources[i].sha256.c_str());
    AppendCount(&source, "records", run.sources[i].records);
    bson_append_document_end(&sources, &source);
  }
  bson_append_array_end(doc.get(), &sources);
  bson_t counts;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "counts", &counts);
  AppendCount(&counts, "inserted", run.counts.inserted);
  AppendCount(&counts, "updated", run.counts.updated);
  AppendCount(&counts, "unchanged", run.counts.unchanged);
  bson_append_document_end(doc.get(), &counts);
  return doc;
}

// Follows a dotted path such as "counts.inserted" from the top of the document. A missing field or
// one that is not a string gives an empty text.
std::string TextAt(const bson_t& doc, const char* path) {
  bson_iter_t it;
  bson_iter_t found;
  uint32_t length = 0;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, path, &found) ||
      !BSON_ITER_HOLDS_UTF8(&found)) {
    return "";
  }
  const char* text = bson_iter_utf8(&found, &length);
  return std::string(text, length);
}

// Dates are read apart because `bson_iter_as_int64` converts numbers and booleans and gives 0 for
// other types. A date comes back as milliseconds since 1970, a missing field as 0.
int64_t NumberAt(const bson_t& doc, const char* path) {
  bson_iter_t it;
  bson_iter_t found;
  if (!bson_iter_init(&it, &doc) || !bson_iter_find_descendant(&it, path, &found)) return 0;
  return BSON_ITER_HOLDS_DATE_TIME(&found) ? bson_iter_date_time(&found)
                                           : bson_iter_as_int64(&found);
}

// Drops the milliseconds: 1500 becomes "1970-01-01 00:00:01". The result is 19 characters long for
// four-digit years, which is the width `Row` gives the two time columns.
std::string UtcTime(int64_t millis) {
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

// "name (N records, sha256 0123456789ab), ..."
std::string SourcesOf(const bson_t& doc) {
  std::string list;
  bson_iter_t it;
  bson_iter_t item;
  if (!bson_iter_init_find(&it, &doc, "sources") || !bson_iter_recurse(&it, &item)) return list;
  while (bson_iter_next(&item)) {
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    // An element of another type is passed over, so one odd entry does not hide the other sources.
    if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
    bson_iter_document(&item, &length, &data);
    bson_t source;
    // `source` is a view of the bytes inside `doc`, not a copy, so it needs no `bson_destroy` and
    // must not outlive `doc`.
    if (!bson_init_static(&source, data, length)) continue;
    list += (list.empty() ? "" : ", ") + TextAt(source, "name") + " (" +
            Grouped(static_cast<uint64_t>(NumberAt(source, "records"))) + " records, sha256 " +
            TextAt(source, "sha256").substr(0, 12) + ")";
  }
  return list;
}

// Lays out the header and the data rows alike, which keeps the columns aligned. The widths and
// gaps add up to 92 characters, within the 160 of `line`; a longer value pushes the later columns
// right. The sources have no fixed length, so they are appended outside the buffer.
std::string Row(const std::string& started, const std::string& ended, const std::string& outcome,
                const std::string& status, const std::string& inserted, const std::string& updated,
                const std::string& unchanged, const std::string& sources) {
  char line[160];
  std::snprintf(line, sizeof line, "%-19s  %-19s  %-7s  %6s  %9s  %9s  %9s  ", started.c_str(),
                ended.c_str(), outcome.c_str(), status.c_str(), inserted.c_str(), updated.c_str(),
                unchanged.c_str());
  return line + sources + "\n";
}

}  // namespace

std::string Sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first: byte 0xab gives "ab".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

errors::Error RecordRun(const mongo::BlockingDatabase& db, const Run& run) {
  const mongo::BlockingClient client(db);
  const Document doc = RunDocument(run);
  if (errors::Error err = client.InsertOne(kImportsCollection, *doc)) {
    return UnavailableError(err.Text());
  }
  return {};
}

errors::Result<std::string> History(const mongo::BlockingDatabase& db, int64_t count) {
  const mongo::BlockingClient client(db);
  const Document filter(bson_new());
  // Newest first is what makes the limit keep the latest runs; the loop over `rows` at the end
  // turns them round so that the oldest of them is printed first.
  const Document opts(
      BCON_NEW("sort", "{", "started", BCON_INT32(-1), "}", "limit", BCON_INT64(count)));
  std::vector<std::string> rows;
  const errors::Error err =
      client.Find(kImportsCollection, *filter, opts.get(), [&rows](const bson_t& doc) {
        rows.push_back(Row(UtcTime(NumberAt(doc, "started")), UtcTime(NumberAt(doc, "ended")),
                           TextAt(doc, "outcome"), std::to_string(NumberAt(doc, "status")),
                           Grouped(static_cast<uint64_t>(NumberAt(doc, "counts.inserted"))),
                           Grouped(static_cast<uint64_t>(NumberAt(doc, "counts.updated"))),
                           Grouped(static_cast<uint64_t>(NumberAt(doc, "counts.unchanged"))),
                           SourcesOf(doc)));
        return errors::Error();
      });
  if (err) return UnavailableError(err.Text());
  std::string table = Row("started (UTC)", "ended (UTC)", "outcome", "status", "inserted",
                          "updated", "unchanged", "sources");
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) table += *row;
  return table;
}

}  // namespace importer
