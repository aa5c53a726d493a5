/*
 * Builds the filter document from whichever criteria are set, joining the two under "$and" when
 * both are.
 */
#include "store/internal/query.h"

namespace store::internal {
namespace {

// The explicit length keeps a zero byte inside the code; -1 has libbson measure the key.
void AppendCharCode(bson_t* doc, const std::string& code) {
  bson_append_utf8(doc, "char_code", -1, code.data(), static_cast<int>(code.size()));
}

void AppendDate(bson_t* doc, int64_t date) { bson_append_int64(doc, "date", -1, date); }

}  // namespace

errors::Result<Document> prepareQuery(const model::ValuteFilter& filter) {
  Document doc(bson_new());
  // Zero means no date: Date 0 with code "USD" gives {"char_code": "USD"}.
  const bool hasDate = filter.Date != 0;
  const bool hasCode = !filter.CharCode.empty();
  if (hasDate && hasCode) {
    // Children write into the parent's buffer, so each must be ended before its parent is appended
    // to again.
    bson_t all, first, second;
    bson_append_array_begin(doc.get(), "$and", -1, &all);
    bson_append_document_begin(&all, "0", -1, &first);
    AppendCharCode(&first, filter.CharCode);
    bson_append_document_end(&all, &first);
    bson_append_document_begin(&all, "1", -1, &second);
    AppendDate(&second, filter.Date);
    bson_append_document_end(&all, &second);
    bson_append_array_end(doc.get(), &all);
  } else if (hasDate) {
    AppendDate(doc.get(), filter.Date);
  } else if (hasCode) {
    AppendCharCode(doc.get(), filter.CharCode);
  } else {
    return errors::Error::New("all filter param empty");
  }
  return doc;
}

}  // namespace store::internal
