// Fuzzes the XML body reader alone: it binds or fails with a 400 status
// error, and never yields more text than the body holds (no entity is ever
// expanded).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "controllers/internal/body.h"
#include "text/echo.h"
#include "web/status_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  controllers::GetCurrencyResponse out;
  if (const errors::Error err = controllers::DecodeXmlBody(body, out)) {
    const auto* status = err.As<web::StatusError>();
    FUZZ_CHECK(status != nullptr && status->code() == 400);
    // A bad Date is quoted twice (message and inner error), each showing at
    // most text::kEchoLimit bytes at up to four characters a byte.
    FUZZ_CHECK(err.Text().size() <= 8 * text::kEchoLimit + 512);
    return 0;
  }
  FUZZ_CHECK(out.CharCode.size() <= size);
  return 0;
}
